#pragma once

#include "utc_time.h"

#include <QString>

#include <map>
#include <optional>

namespace velmarth {

// What a user is playing and since when.
struct Activity {
    QString game;
    UtcTime since;

    friend bool operator==(const Activity&, const Activity&) = default;
};

// How long received presence counts.
inline constexpr int kPresenceLifetimeSeconds = 180;

// The own activity: a typed text wins; else, while detection is on, the
// detected game.  No since means "starting now".
std::optional<Activity> ownActivity(const std::optional<QString>& manual, bool detectGames,
                                    const std::optional<QString>& detected, std::optional<UtcTime> since, UtcTime now);

// Activities by user id from the presence entries of the open server (a
// map of device id to entries with `activity` — empty when the device plays
// nothing —, `at` the time received and `userId`): presence received within
// the lifetime; of several devices of one user the activity started last
// wins; the own activity, when there is one, overrides what the user's
// devices reported.
template <typename PresenceMap>
std::map<QString, Activity> activitiesFrom(const PresenceMap& presence, UtcTime now,
                                           const std::optional<QString>& ownUserId, const std::optional<Activity>& mine)
{
    const UtcTime cutoff = UtcTime::fromMicros(now.micros() - int64_t{kPresenceLifetimeSeconds} * 1'000'000);
    std::map<QString, Activity> result;
    for (const auto& [deviceId, entry] : presence) {
        if (!entry.activity || entry.at < cutoff) continue;
        auto held = result.find(entry.userId);
        if (held != result.end() && !(held->second.since < entry.activity->since)) continue;
        result[entry.userId] = *entry.activity;
    }
    if (ownUserId && mine) result[*ownUserId] = *mine;
    return result;
}

}  // namespace velmarth
