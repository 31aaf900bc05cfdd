#pragma once
// Time for the service: a replaceable clock (tests move it forward) and the
// ISO-8601 UTC text the clients read.
#include <chrono>
#include <functional>
#include <string>

namespace velmarth::devserver {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
using Clock = std::function<TimePoint()>;

TimePoint systemNow();

// yyyy-MM-ddTHH:mm:ss.mmm, three more digits only when the microseconds are
// not zero, then "Z".
std::string isoTime(TimePoint t);

}  // namespace velmarth::devserver
