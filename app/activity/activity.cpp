/*
 * Picks the user's own activity: typed text first, else the detected game while detection is on,
 * started at since or now.
 */
#include "activity.h"

namespace velmarth {

std::optional<Activity> ownActivity(const std::optional<QString>& manual, bool detectGames,
                                    const std::optional<QString>& detected, std::optional<UtcTime> since, UtcTime now)
{
    std::optional<QString> name = manual;
    if (!name && detectGames) name = detected;
    if (!name) return std::nullopt;
    return Activity{*name, since.value_or(now)};
}

}  // namespace velmarth
