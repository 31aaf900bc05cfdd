/*
 * Checks UtcTime against fixed microsecond counts: which ISO-8601 texts parse and to what, which
 * are rejected, how times are written, that a written time parses back equal, and how it converts
 * to and from QDateTime. Cases without a zone are compared with QDateTime local time, so they pass
 * in any machine time zone. Most expected values are one base instant plus a microsecond offset.
 */
#include "utc_time.h"

#include <QDateTime>
#include <gtest/gtest.h>

namespace velmarth {
namespace {

// Every offset added to this value below is in microseconds: +123000 is .123 s, -5000000 is five
// seconds earlier.
constexpr int64_t k20240501T123005 = 1714566605000000;  // 2024-05-01T12:30:05Z

struct ParseCase {
    const char* text;
    int64_t micros;
};

class UtcTimeParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UtcTimeParse, ReadsMicrosSinceEpoch)
{
    const auto t = UtcTime::parse(GetParam().text);
    ASSERT_TRUE(t.has_value()) << GetParam().text;
    EXPECT_EQ(t->micros(), GetParam().micros) << GetParam().text;
}

// Offsets are subtracted to reach UTC, so 14:30:05+02:00 and 07:00:05.123-05:30 both land on
// 12:30:05Z; missing seconds read as zero, hence 12:30Z is five seconds before the base.
INSTANTIATE_TEST_SUITE_P(Texts, UtcTimeParse,
                         ::testing::Values(ParseCase{"2024-05-01T12:30:05Z", k20240501T123005},
                                           ParseCase{"2024-05-01T12:30:05.123456Z", k20240501T123005 + 123456},
                                           ParseCase{"2024-05-01T12:30:05.1Z", k20240501T123005 + 100000},
                                           ParseCase{"2024-05-01T12:30:05.123Z", k20240501T123005 + 123000},
                                           // digits past the microsecond are cut, not rounded
                                           ParseCase{"2024-05-01T12:30:05.1234569Z", k20240501T123005 + 123456},
                                           ParseCase{"2024-05-01t12:30:05z", k20240501T123005},
                                           ParseCase{"2024-05-01 12:30:05Z", k20240501T123005},
                                           ParseCase{"2024-05-01T12:30Z", k20240501T123005 - 5000000},
                                           ParseCase{"2024-05-01T14:30:05+02:00", k20240501T123005},
                                           ParseCase{"2024-05-01T14:30:05+0200", k20240501T123005},
                                           ParseCase{"2024-05-01T14:30:05+02", k20240501T123005},
                                           ParseCase{"2024-05-01T07:00:05.123-05:30", k20240501T123005 + 123000},
                                           ParseCase{"2024-02-29T00:00:00Z", 1709164800000000},
                                           ParseCase{"1969-12-31T23:59:59.999999Z", -1},
                                           ParseCase{"0001-01-01T00:00:00Z", -62135596800000000},
                                           ParseCase{"9999-12-31T23:59:59.999999Z", 253402300799999999}));

// Each text breaks one rule: a one-digit month, text after the zone, month 13, Feb 29 in a
// non-leap year, hour 24, minute 60, second 61, a dot without digits, a one-digit offset hour, an
// hour without minutes, a wrong separator, a leading space.
TEST(UtcTimeParse, RejectsMalformedTexts)
{
    for (const char* text : {"", "yesterday", "2024-5-01T12:30:05Z", "2024-05-01T12:30:05ZZ", "2024-13-01T00:00:00Z",
                             "2023-02-29T00:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T12:60:00Z",
                             "2024-05-01T12:30:61Z", "2024-05-01T12:30:05.Z", "2024-05-01T12:30:05+2:00",
                             "2024-05-01T12Z", "2024-05-01X12:30:05Z", " 2024-05-01T12:30:05Z"})
        EXPECT_FALSE(UtcTime::parse(text).has_value()) << text;
}

TEST(UtcTimeParse, TextWithoutZoneIsLocalTime)
{
    const QDateTime local(QDate(2024, 5, 1), QTime(12, 30, 5), Qt::LocalTime);
    const auto t = UtcTime::parse("2024-05-01T12:30:05.000007");
    ASSERT_TRUE(t.has_value());
    // QDateTime holds only milliseconds, so the seven microseconds are added to its result by
    // hand.
    EXPECT_EQ(t->micros(), local.toMSecsSinceEpoch() * 1000 + 7);

    const auto date = UtcTime::parse("2024-05-01");
    ASSERT_TRUE(date.has_value());
    EXPECT_EQ(date->micros(), QDateTime(QDate(2024, 5, 1), QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch() * 1000);
}

TEST(UtcTimeWrite, MillisecondsAlwaysMicrosecondsOnlyWhenNotZero)
{
    struct Case {
        int64_t micros;
        const char* text;
    };
    // The -1 case shows the writer flooring into the previous second rather than printing a
    // negative fraction.
    for (const Case& c : {Case{k20240501T123005, "2024-05-01T12:30:05.000Z"},
                          Case{k20240501T123005 + 123000, "2024-05-01T12:30:05.123Z"},
                          Case{k20240501T123005 + 123456, "2024-05-01T12:30:05.123456Z"},
                          Case{k20240501T123005 + 7, "2024-05-01T12:30:05.000007Z"},
                          Case{0, "1970-01-01T00:00:00.000Z"}, Case{-1, "1969-12-31T23:59:59.999999Z"}})
        EXPECT_EQ(UtcTime::fromMicros(c.micros).toIso8601().toStdString(), c.text);
}

TEST(UtcTimeWrite, ReadsBackEqual)
{
    // Covers zero, just before the epoch, the last microsecond of a second and the last
    // microsecond of year 9999.
    for (int64_t micros : {int64_t(0), int64_t(-1), k20240501T123005 + 999999, int64_t(253402300799999999)}) {
        const UtcTime t = UtcTime::fromMicros(micros);
        EXPECT_EQ(UtcTime::parse(t.toIso8601().toStdString()), t);
    }
}

TEST(UtcTime, ConvertsToQDateTimeInUtc)
{
    const QDateTime dt = UtcTime::fromMicros(k20240501T123005 + 123456).toDateTime();
    EXPECT_EQ(dt.timeSpec(), Qt::UTC);
    EXPECT_EQ(dt.toString(Qt::ISODateWithMs), "2024-05-01T12:30:05.123Z");
    // Going through QDateTime loses the 456 microseconds, leaving only the milliseconds.
    EXPECT_EQ(UtcTime::fromDateTime(dt).micros(), k20240501T123005 + 123000);
}

}  // namespace
}  // namespace velmarth
