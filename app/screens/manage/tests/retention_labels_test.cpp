// The short and long labels of a disappearing-message period, and which
// periods show at all.

#include "manage/retention_labels.h"

#include <gtest/gtest.h>

namespace velmarth::screens {
namespace {

TEST(RetentionLabels, ShortAndLong)
{
    struct Case {
        int64_t seconds;
        const char* shortLabel;
        const char* longLabel;
    };
    const Case cases[] = {
        {3600, "1h", "1 hour"},        {86400, "1d", "1 day"},      {604800, "7d", "1 week"},
        {2592000, "30d", "1 month"},   {1800, "30m", "30 minutes"}, {900, "15m", "15 minutes"},
        {300, "5m", "5 minutes"},      {90, "1m", "1 minutes"},  // whole minutes, the rest dropped
        {7200, "120m", "120 minutes"},                           // only the four named periods get units
        {30, "30s", "30 seconds"},                               // under a minute: never "0m"
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(retentionShort(c.seconds), c.shortLabel);
        EXPECT_EQ(retentionLabel(c.seconds), c.longLabel);
    }
    EXPECT_EQ(retentionLabel(0), "never (keep forever)");
}

TEST(RetentionLabels, OnlyAPositivePeriodShows)
{
    EXPECT_EQ(shownRetention(std::nullopt), std::nullopt);
    EXPECT_EQ(shownRetention(int64_t{0}), std::nullopt);
    EXPECT_EQ(shownRetention(int64_t{-5}), std::nullopt);
    EXPECT_EQ(shownRetention(int64_t{300}), std::optional<int64_t>(300));
}

}  // namespace
}  // namespace velmarth::screens
