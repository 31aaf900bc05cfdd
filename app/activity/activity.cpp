#include "activity/activity.h"

namespace velmarth {

std::optional<Activity> ownActivity(const std::optional<QString> &manual, bool detectGames,
                                    const std::optional<QString> &detected, std::optional<UtcTime> since,
                                    UtcTime now) {
    std::optional<QString> name = manual;
    if (!name && detectGames) name = detected;
    if (!name) return std::nullopt;
    return Activity{*name, since.value_or(now)};
}

std::map<QString, Activity> activitiesFrom(const std::map<QString, PresenceEntry> &presence, UtcTime now,
                                           const std::optional<QString> &ownUserId,
                                           const std::optional<Activity> &mine) {
    const UtcTime cutoff = UtcTime::fromMicros(now.micros() - int64_t{kPresenceLifetimeSeconds} * 1'000'000);
    std::map<QString, Activity> result;
    for (const auto &[deviceId, entry] : presence) {
        if (!entry.activity || entry.at < cutoff) continue;
        auto held = result.find(entry.userId);
        if (held != result.end() && !(held->second.since < entry.activity->since)) continue;
        result[entry.userId] = *entry.activity;
    }
    if (ownUserId && mine) result[*ownUserId] = *mine;
    return result;
}

}  // namespace velmarth
