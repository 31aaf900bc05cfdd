#include "screens/voice/volume_slider.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace velmarth::screens {
namespace {

TEST(VolumeSlider, StepsAreTwentiethsClampedToTheRange)
{
    const struct {
        double value;
        int step;
    } cases[] = {
        {0.0, 0},  {1.0, 20}, {0.35, 7}, {1.5, 30},
        {2.0, 40}, {2.5, 40}, {-0.5, 0}, {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(volumeStep(c.value), c.step) << c.value;
}

TEST(VolumeSlider, UserChangesRunTheActionAndUpdatesInPlaceDoNot)
{
    std::vector<double> seen;
    VolumeSlider slider(1.0, [&](double v) { seen.push_back(v); });
    EXPECT_DOUBLE_EQ(slider.volume(), 1.0);

    slider.setVolume(0.5);  // a rebuild from the store
    EXPECT_DOUBLE_EQ(slider.volume(), 0.5);
    EXPECT_TRUE(seen.empty());

    slider.triggerAction(QAbstractSlider::SliderSingleStepAdd);  // the user
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_DOUBLE_EQ(seen[0], 0.55);
}

}  // namespace
}  // namespace velmarth::screens
