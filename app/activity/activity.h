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

    friend bool operator==(const Activity &, const Activity &) = default;
};

// Presence of one device of the open server, as received.
struct PresenceEntry {
    std::optional<Activity> activity;   // none: plays nothing, or the blob did not open
    UtcTime at;                         // when it was received
    QString userId;
};

// How long received presence counts.
inline constexpr int kPresenceLifetimeSeconds = 180;

// The own activity: a typed text wins; else, while detection is on, the
// detected game.  No since means "starting now".
std::optional<Activity> ownActivity(const std::optional<QString> &manual, bool detectGames,
                                    const std::optional<QString> &detected, std::optional<UtcTime> since,
                                    UtcTime now);

// Activities by user id: presence received within the lifetime; of several
// devices of one user the activity started last wins; the own activity, when
// there is one, overrides what the user's devices reported.
std::map<QString, Activity> activitiesFrom(const std::map<QString, PresenceEntry> &presence, UtcTime now,
                                           const std::optional<QString> &ownUserId,
                                           const std::optional<Activity> &mine);

}  // namespace velmarth
