/*
 * Turns a disappearing-message period in seconds into a short mark or a longer label, with fixed
 * words for the usual periods and minutes or seconds for any other value. shownRetention filters
 * out a period that should show no mark.
 */
#include "manage/retention_labels.h"

namespace velmarth::screens {

QString retentionShort(int64_t seconds)
{
    switch (seconds) {
    case 3600:
        return QStringLiteral("1h");
    case 86400:
        return QStringLiteral("1d");
    case 604800:
        return QStringLiteral("7d");
    case 2592000:
        return QStringLiteral("30d");
    default:
        break;
    }
    // Values not in the table: under a minute shows seconds. Otherwise integer division drops
    // leftover seconds, so 90 gives "1m".
    if (seconds > 0 && seconds < 60) return QString::number(seconds) + QStringLiteral("s");
    return QString::number(seconds / 60) + QStringLiteral("m");
}

QString retentionLabel(int64_t seconds)
{
    switch (seconds) {
    case 0:
        return QStringLiteral("never (keep forever)");
    case 3600:
        return QStringLiteral("1 hour");
    case 86400:
        return QStringLiteral("1 day");
    case 604800:
        return QStringLiteral("1 week");
    case 2592000:
        return QStringLiteral("1 month");
    default:
        break;
    }
    if (seconds > 0 && seconds < 60) return QString::number(seconds) + QStringLiteral(" seconds");
    return QString::number(seconds / 60) + QStringLiteral(" minutes");
}

std::optional<int64_t> shownRetention(const std::optional<int64_t>& seconds)
{
    // Only a positive period is passed on; zero and none both come back as none.
    if (seconds && *seconds > 0) return seconds;
    return std::nullopt;
}

}  // namespace velmarth::screens
