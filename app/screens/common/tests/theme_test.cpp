// The per-user colours, avatar initials and the theme's fixed choices.

#include "common/avatar.h"
#include "common/theme.h"
#include "common/widgets.h"
#include "testing/screens_fixture.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QAccessible>
#include <QPushButton>

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>

namespace velmarth::screens {
namespace {

struct ColourCase {
    const char* id;
    QRgb colour;
};

// FNV-1a 32 of the UTF-8 bytes, mod 6. Pinned: a seeded or signed hash would
// give other colours on another run or for the ids whose top bit is set
// ("a", "42" and "user-7" hash above 2^31).
TEST(UserColor, FixedPerIdAndInsideTheUserPalette)
{
    const ColourCase cases[] = {
        {"", 0xFFF0B43C},        {"a", 0xFFE3936B},      {"u1", 0xFFD98BE3},
        {"42", 0xFF8FA8F0},      {"user-7", 0xFF16FB7B}, {"ann", 0xFF6FC3D3},
        {"ünïcødé", 0xFF6FC3D3}, {"😀", 0xFF6FC3D3},      {"0f8fad5b-d9cb-469f-a165-70867728950e", 0xFF8FA8F0},
    };
    for (const auto& c : cases) {
        const QString id = QString::fromUtf8(c.id);
        EXPECT_EQ(AppColors::userColor(id).rgba(), c.colour) << c.id;
        EXPECT_EQ(AppColors::userColor(id), AppColors::userColor(QString(id))) << c.id;
    }
}

TEST(UserColor, EveryIdMapsToOneOfTheSixColours)
{
    const QRgb palette[] = {0xFF16FB7B, 0xFFF0B43C, 0xFF6FC3D3, 0xFFD98BE3, 0xFFE3936B, 0xFF8FA8F0};
    std::set<QRgb> seen;
    for (int i = 0; i < 600; ++i) {
        const QRgb c = AppColors::userColor(QStringLiteral("user-%1").arg(i)).rgba();
        EXPECT_NE(std::find(std::begin(palette), std::end(palette), c), std::end(palette)) << i;
        seen.insert(c);
    }
    EXPECT_EQ(seen.size(), 6u);
}

TEST(AvatarInitial, FirstUserPerceivedCharacterUpperCased)
{
    const struct {
        const char* name;
        const char* initial;
    } cases[] = {
        {"ann", "A"},
        {"", ""},
        {"ßig", "SS"},                         // upper case of ß is two letters
        {"e\xCC\x81mile", "E\xCC\x81"},        // e + combining acute
        {"\xC3\xA9mile", "\xC3\x89"},          // precomposed é
        {"👍🏽 thumbs", "👍🏽"},       // emoji with a skin-tone modifier
        {"👩‍💻 coder", "👩‍💻"},  // zero-width-joiner sequence
        {"🇩🇪 berlin", "🇩🇪"},                   // a flag: two regional indicators
        {"ü", "Ü"},
        {" space", " "},
        {"<b>x</b>", "<"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(avatarInitial(QString::fromUtf8(c.name)), QString::fromUtf8(c.initial)) << c.name;
}

TEST(UserAvatar, PaintsTheUserColourAndTheInitial)
{
    UserAvatar avatar(QStringLiteral("ann"), QStringLiteral("ann"), 24);
    EXPECT_EQ(avatar.size(), QSize(24, 24));
    EXPECT_EQ(avatar.initial(), "A");
    EXPECT_EQ(avatar.accessibleName(), "ann");
    const QImage image = avatar.grab().toImage();
    // Over the window colour: the fill at alpha 0.14, on the edge the border
    // at alpha 0.6 on top of it.
    const QColor user = AppColors::userColor(QStringLiteral("ann"));
    const QColor under = avatar.palette().color(QPalette::Window);
    auto over = [](int top, int bottom, double alpha) { return top * alpha + bottom * (1 - alpha); };
    for (const auto& [point, border] : {std::pair{QPoint(0, 0), true}, std::pair{QPoint(3, 3), false}}) {
        const QColor seen = image.pixelColor(point);
        const int channels[3][2] = {
            {user.red(), under.red()}, {user.green(), under.green()}, {user.blue(), under.blue()}};
        const int got[3] = {seen.red(), seen.green(), seen.blue()};
        for (int i = 0; i < 3; ++i) {
            double expected = over(channels[i][0], channels[i][1], 0.14);
            if (border) expected = over(channels[i][0], expected, 0.6);
            EXPECT_NEAR(got[i], expected, 3) << "channel " << i << (border ? " of the border" : " of the fill");
        }
    }

    UserAvatar empty(QStringLiteral("x"), QString(), 22);
    EXPECT_EQ(empty.initial(), "");
    EXPECT_FALSE(empty.grab().isNull());
}

// For the eye: initials of letters, combining marks and emoji need fonts
// that carry them.
TEST(UserAvatar, Snapshot)
{
    QWidget row;
    auto* layout = new QHBoxLayout(&row);
    const char* names[] = {"ann", "bob", "e\xCC\x81mile", "👍🏽 thumbs", "👩‍💻 coder", "🇩🇪 berlin",
                           "ßig", "",    "<b>x</b>"};
    int i = 0;
    for (int size : {22, 24, 48}) {
        for (const char* name : names)
            layout->addWidget(new UserAvatar(QStringLiteral("user-%1").arg(i++), QString::fromUtf8(name), size));
    }
    row.setAutoFillBackground(true);
    testing::saveSnapshot(&row, "common", "avatars", 800, 80);

    // What the picture shows: every avatar whole at its size, left to right,
    // none over another, each with its initial drawn in it.
    const QList<UserAvatar*> avatars = row.findChildren<UserAvatar*>();
    ASSERT_EQ(avatars.size(), 3 * qsizetype(std::size(names)));
    int k = 0;
    int previousRight = -1;
    for (int size : {22, 24, 48}) {
        for (const char* name : names) {
            SCOPED_TRACE(::testing::Message() << name << " at " << size);
            const UserAvatar* avatar = avatars[k++];
            EXPECT_EQ(avatar->size(), QSize(size, size));
            EXPECT_TRUE(row.rect().contains(avatar->geometry()));
            EXPECT_GT(avatar->x(), previousRight);
            previousRight = avatar->geometry().right();
            EXPECT_EQ(avatar->initial(), avatarInitial(QString::fromUtf8(name)));
            if (avatar->initial().isEmpty()) continue;
            // Ink inside the border: pixels unlike the fill.
            const QImage image = const_cast<UserAvatar*>(avatar)->grab().toImage();
            const QColor fill = image.pixelColor(3, 3);
            int ink = 0;
            for (int y = 3; y < size - 3; ++y)
                for (int x = 3; x < size - 3; ++x) {
                    const QColor c = image.pixelColor(x, y);
                    if (std::abs(c.red() - fill.red()) + std::abs(c.green() - fill.green())
                            + std::abs(c.blue() - fill.blue())
                        > 60)
                        ++ink;
                }
            EXPECT_GT(ink, 3);
        }
    }
}

TEST(Theme, PaletteAndFontFollowTheRoles)
{
    const Theme theme = buildTheme();
    EXPECT_EQ(theme.palette.color(QPalette::Window).rgba(), palette::surface);
    EXPECT_EQ(theme.palette.color(QPalette::Text).rgba(), palette::text);
    EXPECT_EQ(theme.palette.color(QPalette::Base).rgba(), palette::raised);
    EXPECT_EQ(theme.palette.color(QPalette::PlaceholderText).rgba(), palette::faint);
    EXPECT_NEAR(theme.palette.color(QPalette::Highlight).alphaF(), 0.28, 0.01);
    EXPECT_TRUE(theme.font.families().contains("CascadiaMono"));
    EXPECT_TRUE(theme.font.families().contains("DejaVu Sans Mono"));
    EXPECT_EQ(theme.font.styleHint(), QFont::TypeWriter);
    // Without the named face the monospace fallback is what draws.
    EXPECT_TRUE(QFontInfo(monoFont(13)).fixedPitch());
    // No role name is left unreplaced in the style sheet.
    EXPECT_FALSE(theme.styleSheet.contains('@'));
    EXPECT_EQ(css(palette::accent), "#16fb7b");
}

TEST(Theme, EmblemAndLiteralTexts)
{
    EXPECT_EQ(emblem(44).deviceIndependentSize().toSize(), QSize(44, 44));
    EXPECT_EQ(emblem(72).deviceIndependentSize().toSize(), QSize(72, 72));
    EXPECT_EQ(literalLabel("Tom & Jerry"), "Tom && Jerry");
    const QString tip = plainToolTip("<img src=x> & co");
    EXPECT_TRUE(tip.contains("&lt;img src=x&gt; &amp; co"));
    EXPECT_FALSE(tip.contains("<img"));

    // What a screen reader meets is the text itself, not the tooltip's markup.
    QPushButton button;
    setPlainToolTip(&button, "Sign out");
    EXPECT_TRUE(button.toolTip().contains("Sign out"));
    QAccessibleInterface* seen = QAccessible::queryAccessibleInterface(&button);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->text(QAccessible::Description), "Sign out");
    setPlainToolTip(&button, QString());
    EXPECT_EQ(button.toolTip(), "");
}

// The style-sheet style puts back, at every later polish, the palette a
// widget had when it was polished: a colour changed after that (a composer
// prompt turning from faint to accent) must survive what repolishes it.
TEST(LabelColour, AChangeAfterPolishSurvivesARepolish)
{
    const struct {
        const char* what;
        std::function<void(QWidget& window, QLabel* label)> repolish;
    } cases[] = {
        {"moved to another parent",
         [](QWidget& window, QLabel* label) {
             auto* other = new QWidget(&window);
             label->setParent(other);
             other->show();
             label->show();
         }},
        {"a style sheet set above it",
         [](QWidget& window, QLabel*) { window.setStyleSheet(QStringLiteral("QFrame#x { border: none; }")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QWidget window;
        QLabel* label = plainLabel(QStringLiteral("ann@velmarth/#general ❯ "), 13, palette::faint, true, &window);
        window.show();
        ASSERT_TRUE(label->testAttribute(Qt::WA_WState_Polished));
        setLabelColor(label, palette::accent);
        EXPECT_EQ(label->palette().color(QPalette::WindowText).rgba(), palette::accent);
        c.repolish(window, label);
        EXPECT_EQ(label->palette().color(QPalette::WindowText).rgba(), palette::accent);
        // And back: the newest colour is the one kept.
        setLabelColor(label, palette::faint);
        c.repolish(window, label);
        EXPECT_EQ(label->palette().color(QPalette::WindowText).rgba(), palette::faint);
    }
}

}  // namespace
}  // namespace velmarth::screens
