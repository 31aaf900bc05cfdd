#pragma once
// A point in time in UTC with microsecond precision. QDateTime keeps only
// milliseconds, but stored message times carry microseconds and must survive
// a write and read back unchanged.

#include <QDateTime>
#include <QString>

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmarth {

class UtcTime {
public:
    constexpr UtcTime() = default;  // the Unix epoch

    static constexpr UtcTime fromMicros(int64_t sinceEpoch) { return UtcTime(sinceEpoch); }
    static UtcTime now();
    static UtcTime fromDateTime(const QDateTime& t);

    // ISO-8601 date and time: "2024-05-01T12:30:05.123456Z", with "T", "t" or a
    // space between date and time, optional seconds and fraction (digits past
    // microseconds are dropped), and "Z", "z" or an offset "+hh:mm", "+hhmm",
    // "+hh". A text without a zone is local time. A date alone is midnight,
    // local time. Years 0000 to 9999.
    static std::optional<UtcTime> parse(std::string_view text);

    // "yyyy-MM-ddTHH:mm:ss.mmm" in UTC, three more digits when the
    // microseconds are not zero, then "Z".
    QString toIso8601() const;

    constexpr int64_t micros() const { return micros_; }
    QDateTime toDateTime() const;  // UTC; drops the microseconds

    friend constexpr auto operator<=>(UtcTime, UtcTime) = default;

private:
    constexpr explicit UtcTime(int64_t micros) : micros_(micros) {}
    int64_t micros_ = 0;
};

}  // namespace velmarth
