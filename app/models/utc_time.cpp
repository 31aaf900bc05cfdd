/*
 * Implements UtcTime on a signed count of microseconds since the Unix epoch. The parser walks the
 * text with one position index through the digits and take helpers and checks the calendar date
 * with std::chrono. It then either adds up days, clock time and zone offset itself or, when no
 * zone is given, asks QDateTime for local time. The writer and toDateTime split the count with
 * floor division, so times before 1970 fall into the previous second and day.
 */
#include "utc_time.h"

#include <chrono>
#include <cstdio>

namespace velmarth {
namespace {

using namespace std::chrono;

constexpr int64_t kMicrosPerSecond = 1'000'000;

// Fixed-width run of decimal digits at `pos`; advances `pos`.
bool digits(std::string_view s, size_t& pos, size_t count, int& out)
{
    // On any failure neither pos nor out is changed.
    if (pos + count > s.size()) return false;
    int v = 0;
    for (size_t i = 0; i < count; ++i) {
        const char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    pos += count;
    out = v;
    return true;
}

bool take(std::string_view s, size_t& pos, char c)
{
    if (pos < s.size() && s[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

// Integer division truncates toward zero; this rounds down instead, e.g. floorDiv(-1, 1000000) is
// 0 minus 1, so -1.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

UtcTime UtcTime::now()
{
    return fromMicros(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

UtcTime UtcTime::fromDateTime(const QDateTime& t) { return fromMicros(t.toMSecsSinceEpoch() * 1000); }

// With floor division -1 microsecond becomes -1 ms rather than 0.
QDateTime UtcTime::toDateTime() const { return QDateTime::fromMSecsSinceEpoch(floorDiv(micros_, 1000), Qt::UTC); }

std::optional<UtcTime> UtcTime::parse(std::string_view s)
{
    size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micros = 0;
    if (!digits(s, pos, 4, year) || !take(s, pos, '-') || !digits(s, pos, 2, month) || !take(s, pos, '-')
        || !digits(s, pos, 2, day))
        return std::nullopt;
    const year_month_day date{std::chrono::year(year), std::chrono::month(unsigned(month)),
                              std::chrono::day(unsigned(day))};
    // Rejects month 13, day 0 and Feb 29 outside leap years.
    if (!date.ok()) return std::nullopt;

    bool hasZone = false;
    int64_t offsetSeconds = 0;
    // A date alone leaves the time at zero and no zone, so it becomes local midnight below.
    if (pos < s.size()) {
        if (!(take(s, pos, 'T') || take(s, pos, 't') || take(s, pos, ' '))) return std::nullopt;
        if (!digits(s, pos, 2, hour) || !take(s, pos, ':') || !digits(s, pos, 2, minute)) return std::nullopt;
        if (take(s, pos, ':')) {
            if (!digits(s, pos, 2, second)) return std::nullopt;
            if (take(s, pos, '.') || take(s, pos, ',')) {
                const size_t start = pos;
                // All fraction digits are consumed but only the first six are kept: .1234569 gives
                // 123456.
                while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
                    if (pos - start < 6) micros = micros * 10 + (s[pos] - '0');
                    ++pos;
                }
                if (pos == start) return std::nullopt;
                // Pads short fractions: .1 gives 100000.
                for (size_t n = pos - start; n < 6; ++n) micros *= 10;
            }
        }
        if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
        if (take(s, pos, 'Z') || take(s, pos, 'z')) {
            hasZone = true;
        } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
            const int sign = s[pos++] == '-' ? -1 : 1;
            int oh = 0, om = 0;
            if (!digits(s, pos, 2, oh)) return std::nullopt;
            if (take(s, pos, ':')) {
                if (!digits(s, pos, 2, om)) return std::nullopt;
            } else if (pos < s.size() && !digits(s, pos, 2, om)) {
                return std::nullopt;
            }
            if (oh > 23 || om > 59) return std::nullopt;
            hasZone = true;
            // E.g. -05:30 gives -19800; subtracting it below moves 07:00:05 forward to 12:30:05
            // UTC.
            offsetSeconds = sign * (oh * 3600 + om * 60);
        }
        if (pos != s.size()) return std::nullopt;
    }

    if (!hasZone) {
        // ISO 8601: a time without a zone designator is local time.
        const QDateTime local(QDate(year, month, day), QTime(hour, minute, second), Qt::LocalTime);
        if (!local.isValid()) return std::nullopt;
        // toSecsSinceEpoch has whole seconds only, so the parsed microseconds are added
        // separately.
        return fromMicros(local.toSecsSinceEpoch() * kMicrosPerSecond + micros);
    }
    const int64_t days = sys_days(date).time_since_epoch().count();
    // For 2024-05-01T12:30:05Z: 19844 days times 86400 plus 45005 gives 1714566605 seconds.
    const int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
    return fromMicros(seconds * kMicrosPerSecond + micros);
}

QString UtcTime::toIso8601() const
{
    // For -1: secs is -1 and sub 999999, so the text reads 23:59:59.999999 on the previous day.
    const int64_t secs = floorDiv(micros_, kMicrosPerSecond);
    const int64_t sub = micros_ - secs * kMicrosPerSecond;
    const int64_t days = floorDiv(secs, 86400);
    const int64_t inDay = secs - days * 86400;
    const year_month_day date{sys_days(std::chrono::days(days))};
    const int year = int(date.year());

    char buf[48];
    // Years outside 0000 to 9999 are written with a sign and at least six digits.
    const int n = std::snprintf(buf, sizeof buf,
                                year >= 0 && year <= 9999 ? "%04d-%02u-%02uT%02d:%02d:%02d.%03d"
                                                          : "%+07d-%02u-%02uT%02d:%02d:%02d.%03d",
                                year, unsigned(date.month()), unsigned(date.day()), int(inDay / 3600),
                                int(inDay / 60 % 60), int(inDay % 60), int(sub / 1000));
    QString out = QString::fromLatin1(buf, n);
    // The last three fraction digits are appended only when not zero: 123456 writes .123 then 456.
    if (sub % 1000 != 0) out += QString::asprintf("%03d", int(sub % 1000));
    out += u'Z';
    return out;
}

}  // namespace velmarth
