// The keyboard focus mark: one square accent frame over every kind of
// control the keyboard reaches, none for a click.

#include "common/accessibility.h"
#include "common/focus_frame.h"
#include "common/theme.h"
#include "common/widgets.h"
#include "voice/voice_panel.h"
#include "voice/volume_slider.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <functional>

namespace velmarth::screens {
namespace {

// A list row as the sidebars make them: a label covers the whole row.
QWidget* listRow()
{
    // The label fills the row edge to edge and paints its own background, so the grabbed image
    // shows whether the focus mark still appears above a child that covers the whole control.
    auto* row = new QFrame;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* label = plainLabel(QStringLiteral("# general"), 13, palette::text);
    label->setAutoFillBackground(true);
    layout->addWidget(label);
    row->setFixedHeight(30);
    makeKeyboardItem(row, ItemAccess{QAccessible::ListItem, [] {}, {}, nullptr, false});
    return row;
}

// Each test instance builds its control fresh from make, because the layout in SetUp reparents it
// into that instance's window, which deletes it when the fixture ends.
struct Kind {
    const char* name;
    std::function<QWidget*()> make;
};
// Lets gtest print the kind's name, not raw bytes, when it reports a failing parameter.
void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

const Kind kKinds[] = {
    {"text field", [] { return new QLineEdit(QStringLiteral("ann")); }},
    {"multi-line field",
     [] {
         auto* field = new QPlainTextEdit(QStringLiteral("hello"));
         // Without this, Tab would insert a tab character, and the Shift+Tab step could not move
         // focus back to the field before it.
         field->setTabChangesFocus(true);
         return field;
     }},
    {"drop-down",
     [] {
         auto* combo = new QComboBox;
         combo->addItems({QStringLiteral("No category"), QStringLiteral("games")});
         return combo;
     }},
    {"filled button", [] { return filledButton(QStringLiteral("Create")); }},
    {"text button", [] { return textButton(QStringLiteral("need an account? create one"), true); }},
    {"check box", [] { return new QCheckBox(QStringLiteral("I agree to the terms of use")); }},
    {"icon button",
     [] {
         auto* button = new QToolButton;
         button->setText(QStringLiteral("+"));
         // StrongFocus lets the button take focus both from Tab and from a click, the two paths
         // these tests use.
         button->setFocusPolicy(Qt::StrongFocus);
         return button;
     }},
    {"list row", listRow},
    {"voice toggle",
     [] {
         auto* toggle = new voice::Toggle;
         toggle->sync(
             QStringLiteral("hang up"), [] {}, false, true);
         return toggle;
     }},
    {"volume slider", [] { return new VolumeSlider(1.0); }},
};

class FocusFrameTest : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override
    {
        // The layout reparents before_ and control_ into window_, so they are deleted with the
        // fixture and the raw pointers below own nothing.
        auto* column = new QVBoxLayout(&window_);
        before_ = new QLineEdit;
        column->addWidget(before_);
        control_ = GetParam().make();
        column->addWidget(control_);
        // The stretch keeps both controls at their natural heights at the top, so the grabbed
        // image is the control's own size.
        column->addStretch();
        // A known background under the controls, so an accent pixel in the grab comes from the
        // control or its frame, not from whatever is behind it.
        window_.setStyleSheet(QStringLiteral("background: %1;").arg(css(palette::panel)));
        window_.resize(360, 240);
        window_.show();
        // Key clicks and focus changes only take effect in the active window; waiting makes sure
        // the platform has activated it before the first Tab.
        QApplication::setActiveWindow(&window_);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window_));
        // Focus starts on the field before the control, with a mouse reason, so no frame is
        // showing yet and the Tab in each test is what moves focus onto the control.
        before_->setFocus(Qt::MouseFocusReason);
    }

    // The control as drawn, with what covers it.
    QImage drawn() const { return control_->grab().toImage(); }
    // QColor::rgb() always reports alpha as opaque, so only the red, green and blue channels are
    // compared.
    static bool accentAt(const QImage& image, int x, int y)
    {
        return image.pixelColor(x, y).rgb() == QColor::fromRgb(palette::accent).rgb();
    }
    // Accent on the outer two pixels at each corner and mid-edge.
    static bool framed(const QImage& image)
    {
        // r and b are the last column and row. For a 100×30 grab the points checked are the four
        // corners and the pixels one step diagonally inside them, plus (49,0), (49,29), (0,14) and
        // (99,14); together these demand a frame at least two pixels deep on all four edges.
        const int r = image.width() - 1;
        const int b = image.height() - 1;
        for (const auto& [x, y] : {std::pair{0, 0},
                                   {1, 1},
                                   {r, 0},
                                   {r - 1, 1},
                                   {0, b},
                                   {1, b - 1},
                                   {r, b},
                                   {r - 1, b - 1},
                                   {r / 2, 0},
                                   {r / 2, b},
                                   {0, b / 2},
                                   {r, b / 2}})
            if (!accentAt(image, x, y)) return false;
        return true;
    }

    QWidget window_;
    QLineEdit* before_ = nullptr;
    QWidget* control_ = nullptr;
};

// Runs once for every entry in kKinds, with control_ built by that entry's make.
TEST_P(FocusFrameTest, TabShowsASquareAccentFrameAndLeavingTakesItAway)
{
    QTest::keyClick(before_, Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), control_) << "Tab does not reach it";
    EXPECT_TRUE(shownFocusFrame(control_));
    const QImage image = drawn();
    // On failure, prints the corner pixel in hex to show which colour was drawn instead.
    EXPECT_TRUE(framed(image)) << "corner pixel #" << std::hex << image.pixelColor(0, 0).rgb();
    // A dark line just inside, so the frame shows on an accent-filled button
    // as well.
    if (image.width() > 2 * kFocusFrameWidth + 2 && image.height() > 2 * kFocusFrameWidth + 2) {
        // The first column inside the frame, at mid-height, must be ink. Controls no wider or
        // taller than 2 × kFocusFrameWidth + 2 skip this check, since the frame could cover that
        // point.
        EXPECT_EQ(image.pixelColor(kFocusFrameWidth, image.height() / 2).rgb(), QColor::fromRgb(palette::ink).rgb());
    }

    // Shift+Tab is keyboard focus too, so the frame moves onto before_ rather than simply
    // disappearing.
    QTest::keyClick(control_, Qt::Key_Tab, Qt::ShiftModifier);
    ASSERT_EQ(QApplication::focusWidget(), before_);
    EXPECT_FALSE(shownFocusFrame(control_));
    EXPECT_TRUE(shownFocusFrame(before_));
}

TEST_P(FocusFrameTest, AClickFocusesWithoutTheFrame)
{
    // Focus given with a mouse reason counts as a click.
    control_->setFocus(Qt::MouseFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), control_);
    EXPECT_FALSE(shownFocusFrame(control_));
    // A field's own one-pixel border turns accent; nothing more.
    EXPECT_FALSE(accentAt(drawn(), 1, 1));
}

TEST_P(FocusFrameTest, BackInTheWindowTheFrameIsAsItWas)
{
    // Another program's window comes in front, then this one again.
    auto switchAway = [&] {
        QApplication::setActiveWindow(nullptr);
        ASSERT_FALSE(shownFocusFrame(control_));
        QApplication::setActiveWindow(&window_);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window_));
    };
    QTest::keyClick(before_, Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), control_);
    switchAway();
    ASSERT_EQ(QApplication::focusWidget(), control_);
    EXPECT_TRUE(shownFocusFrame(control_)) << "came back from the keyboard";

    // Clearing focus first makes the next setFocus a real focus change, so the reason recorded is
    // the mouse one and not the earlier Tab.
    control_->clearFocus();
    control_->setFocus(Qt::MouseFocusReason);
    switchAway();
    ASSERT_EQ(QApplication::focusWidget(), control_);
    EXPECT_FALSE(shownFocusFrame(control_)) << "came back from a click";
}

// gtest accepts only letters, digits and underscores in parameter names, so "multi-line field"
// becomes multi_line_field.
INSTANTIATE_TEST_SUITE_P(EveryKind, FocusFrameTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (c == ' ' || c == '-') c = '_';
                             return name;
                         });

}  // namespace
}  // namespace velmarth::screens
