/*
 * Checks the free function volumeStep and the VolumeSlider built on it. It checks how a volume
 * maps to one of the slider's integer steps, that setVolume moves the slider without calling the
 * change callback while a user action calls it, and that the accessible value interface reports
 * and accepts percent rather than steps. The slider's callback is the only output observed,
 * collected into a vector.
 */
#include "voice/volume_slider.h"

#include "testing/accessibility_probe.h"

#include <QAccessibleValueInterface>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace velmarth::screens {
namespace {

TEST(VolumeSlider, StepsAreTwentiethsClampedToTheRange)
{
    // Each volume maps to twentieths of 1.0, clamped to 0..40. For example, 0.35 × 20 = 7, and 2.5
    // would be 50 but clamps to 40. Negative input and NaN both land on 0.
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
    // The constructor's starting volume is taken as is and does not count as a change.
    EXPECT_DOUBLE_EQ(slider.volume(), 1.0);

    slider.setVolume(0.5);  // a rebuild from the store
    EXPECT_DOUBLE_EQ(slider.volume(), 0.5);
    EXPECT_TRUE(seen.empty());

    // A single step adds one twentieth, so 0.5 becomes 0.5 + 0.05 = 0.55. The callback gets that
    // volume, not the step number 11.
    slider.triggerAction(QAbstractSlider::SliderSingleStepAdd);  // the user
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_DOUBLE_EQ(seen[0], 0.55);
}

// Screen readers read and set the volume in percent, as the views show it,
// not in the slider's steps.
TEST(VolumeSlider, ReadsAndTakesItsValueInPercent)
{
    std::vector<double> seen;
    VolumeSlider slider(1.0, [&](double v) { seen.push_back(v); });
    QAccessibleValueInterface* value = testing::accessibleOf(&slider)->valueInterface();
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(testing::accessibleRole(&slider), QAccessible::Slider);
    EXPECT_EQ(value->minimumValue().toInt(), 0);
    EXPECT_EQ(value->maximumValue().toInt(), 200);
    // One slider step is a twentieth, which is 5 percent.
    EXPECT_EQ(value->minimumStepSize().toInt(), 5);
    const struct {
        double volume;
        int percent;
        const char* text;
    } cases[] = {{1.0, 100, "100%"}, {0.35, 35, "35%"}, {0.0, 0, "0%"}, {2.0, 200, "200%"}, {2.5, 200, "200%"}};
    for (const auto& c : cases) {
        slider.setVolume(c.volume);
        EXPECT_EQ(value->currentValue().toInt(), c.percent) << c.volume;
        EXPECT_EQ(testing::accessibleOf(&slider)->text(QAccessible::Value), QString(c.text)) << c.volume;
    }
    EXPECT_TRUE(seen.empty());

    // A value set by a screen reader is the user's: the action runs.
    value->setCurrentValue(55);
    ASSERT_EQ(seen.size(), 1u);
    // 55 percent goes back to the callback as the volume 0.55.
    EXPECT_DOUBLE_EQ(seen[0], 0.55);
    EXPECT_EQ(value->currentValue().toInt(), 55);
}

}  // namespace
}  // namespace velmarth::screens
