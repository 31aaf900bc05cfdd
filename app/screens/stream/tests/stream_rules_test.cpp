// The stream views' pure rules: where a frame is painted, the quality labels
// and menu items.
#include "stream/stream_view.h"
#include "stream/video_surface.h"

#include <gtest/gtest.h>

namespace velmarth::screens {
namespace {

// Each case is traced through fitFrame. 1920x1080 into 400x400 scales to 400x225, and (400-225)/2
// rounds down to a top of 87. 1080x1920 into 800x400 scales to 225x400, with a left of (800-225)/2
// = 287.
TEST(StreamRules, FramesFitWholeKeepingTheirAspectRatio)
{
    struct Case {
        const char* name;
        QSize frame;
        QRect area;
        QRect expected;
    };
    // In the offset case, 100x100 into a 200x100 area at (10,20) gets a left of 10 + (200-100)/2 =
    // 60 and keeps the top at 20.
    const Case cases[] = {
        {"wide frame in a tall area: bars above and below", {1920, 1080}, {0, 0, 400, 400}, {0, 87, 400, 225}},
        {"tall frame in a wide area: bars left and right", {1080, 1920}, {0, 0, 800, 400}, {287, 0, 225, 400}},
        {"same shape fills the area", {1280, 720}, {0, 0, 640, 360}, {0, 0, 640, 360}},
        {"small frame is scaled up", {16, 9}, {0, 0, 320, 180}, {0, 0, 320, 180}},
        {"area offset is kept", {100, 100}, {10, 20, 200, 100}, {60, 20, 100, 100}},
        {"empty frame paints nothing", {0, 0}, {0, 0, 100, 100}, {}},
        {"empty area paints nothing", {100, 100}, {0, 0, 0, 50}, {}},
    };
    // The case name is streamed into the failure message, so a failing row can be told apart.
    for (const Case& c : cases) EXPECT_EQ(fitFrame(c.frame, c.area), c.expected) << c.name;
}

// The first menu item pairs a default-constructed StreamQuality with the Auto text, as
// qualityLabel(nullopt) gives auto; the count and order are fixed.
TEST(StreamRules, QualityLabelsAndMenuItems)
{
    EXPECT_EQ(qualityLabel(std::nullopt), "auto");
    EXPECT_EQ(qualityLabel(media::VideoQuality::medium), "max 720p");
    EXPECT_EQ(qualityLabel(media::VideoQuality::low), "max 360p");

    const auto items = qualityMenuItems();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0], std::make_pair(StreamQuality(), QStringLiteral("Auto (best for your connection)")));
    EXPECT_EQ(items[1], std::make_pair(StreamQuality(media::VideoQuality::medium), QStringLiteral("Max 720p")));
    EXPECT_EQ(items[2], std::make_pair(StreamQuality(media::VideoQuality::low), QStringLiteral("Max 360p")));
}

}  // namespace
}  // namespace velmarth::screens
