#pragma once
// Labels of a channel's disappearing-message period. Only a period above 0
// is a period: 0 and none mean "keep" and show no mark.

#include <QString>

#include <cstdint>
#include <optional>

namespace velmarth::screens {

// "1h", "1d", "7d", "30d", whole minutes + "m", seconds + "s" under a minute.
QString retentionShort(int64_t seconds);
// "never (keep forever)" for 0, "1 hour", "1 day", "1 week", "1 month",
// whole minutes + " minutes", seconds + " seconds" under a minute.
QString retentionLabel(int64_t seconds);
// The period to show for a channel, or none when it keeps messages.
std::optional<int64_t> shownRetention(const std::optional<int64_t>& seconds);

}  // namespace velmarth::screens
