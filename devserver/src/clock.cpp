/*
 * Reads the system clock cut to microseconds and formats such a point as UTC ISO-8601 text.
 */
#include "clock.h"

#include "utc_time.h"

namespace velmarth::devserver {

TimePoint systemNow()
{
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

std::string isoTime(TimePoint t) { return UtcTime::fromMicros(t.time_since_epoch().count()).toIso8601().toStdString(); }

}  // namespace velmarth::devserver
