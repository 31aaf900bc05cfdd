/*
 * Turns the service's JSON about image sending into an ImageStanding, and that standing into the
 * reason sending is refused. update copies the current value and overwrites only the fields whose
 * keys carry a value. fromJson is update applied to the defaults.
 */
#include "image_standing.h"

namespace velmarth {

ImageStanding ImageStanding::fromJson(const Json& json) { return ImageStanding{}.update(json); }

ImageStanding ImageStanding::update(const Json& json) const
{
    const JsonReader r(json);
    ImageStanding next = *this;
    next.available = r.booleanOr("available", available);
    next.warnings = r.optNumber("warnings").value_or(warnings);
    next.pauses = r.optNumber("pauses").value_or(pauses);
    // Only a present key touches the pause. A null value clears it, while an absent key keeps the
    // old pause.
    if (json.contains("paused_until")) next.pausedUntil = r.optTime("paused_until");
    next.revoked = r.booleanOr("revoked", revoked);
    next.warningsPerPause = r.optNumber("warnings_per_pause").value_or(warningsPerPause);
    next.pauseDays = r.optNumber("pause_days").value_or(pauseDays);
    next.pausesToRevoke = r.optNumber("pauses_to_revoke").value_or(pausesToRevoke);
    return next;
}

// The comparison is strict, so a pause that ends exactly at now already counts as over.
bool ImageStanding::paused(UtcTime now) const { return pausedUntil && *pausedUntil > now; }

std::optional<QString> ImageStanding::blockedReason(UtcTime now) const
{
    if (!available) return QStringLiteral("Sending images isn't set up on this server yet.");
    if (revoked) return QStringLiteral("You can't send images anymore: too many images broke the rules.");
    // The checks run in this order: unavailable, then revoked, then paused. The first that applies
    // supplies the message.
    if (paused(now)) {
        // Shown in local time as month/day and 24-hour time. For example, 09:05 UTC on 7 March
        // reads "3/7 09:05" when the zone is UTC.
        const QDateTime until = pausedUntil->toDateTime().toLocalTime();
        return QStringLiteral("Sending images is paused for you until %1/%2 %3.")
            .arg(until.date().month())
            .arg(until.date().day())
            .arg(until.toString(QStringLiteral("HH:mm")));
    }
    return std::nullopt;
}

}  // namespace velmarth
