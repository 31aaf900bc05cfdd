// The options button: no entries take no space; the menu lists the labels
// literally and hands back the chosen value after it has closed.

#include "manage/more_menu.h"
#include "manage/tests/key_presses.h"
#include "testing/screens_fixture.h"
#include "wait_until.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

namespace velmarth::screens {
namespace {

using testing::waitUntil;

// With no entries the button must be hidden and must leave the row exactly as wide as a row
// holding only the label. One entry shows it and widens the row, and setWanted(false) hides it
// again even though it still has entries.
TEST(MoreMenu, NoEntriesShowNothingAndTakeNoSpace)
{
    QWidget row;
    auto* layout = new QHBoxLayout(&row);
    auto* label = new QLabel("name", &row);
    layout->addWidget(label);
    auto* more = new MoreMenu({}, {}, "Channel options", &row);
    layout->addWidget(more);
    row.show();
    QApplication::processEvents();
    EXPECT_FALSE(more->isVisible());
    // The same row built without the button gives the width to compare against, so any margin or
    // spacing the hidden button kept would show up as a difference.
    const int alone = row.sizeHint().width();
    QWidget bare;
    auto* bareLayout = new QHBoxLayout(&bare);
    bareLayout->addWidget(new QLabel("name", &bare));
    EXPECT_EQ(alone, bare.sizeHint().width());

    // Setting entries alone must make the button visible, with no further show call.
    more->setEntries({{"rename", "Rename"}});
    EXPECT_TRUE(more->isVisible());
    EXPECT_GT(row.sizeHint().width(), alone);
    more->setWanted(false);
    EXPECT_FALSE(more->isVisible());
}

// The first label mixes an ampersand with markup, which checks that labels are shown literally
// rather than as mnemonics or rich text.
TEST(MoreMenu, PicksHandBackTheValueDismissingDoesNothing)
{
    QWidget window;
    window.resize(200, 100);
    std::vector<QString> chosen;
    auto* more = new MoreMenu(
        {{"rename", "R&D <b>"}, {"delete", "Delete"}}, [&](const QString& value) { chosen.push_back(value); },
        "Category options", &window);
    window.show();
    QApplication::processEvents();
    EXPECT_EQ(more->accessibleName(), "Category options");

    QTest::mouseClick(more, Qt::LeftButton);
    ASSERT_TRUE(more->openMenu());
    QMenu* menu = more->openMenu();
    ASSERT_EQ(menu->actions().size(), 2);
    // In QAction text a single ampersand marks a shortcut letter, so the literal character has to
    // come back doubled; the markup stays untouched.
    EXPECT_EQ(menu->actions()[0]->text(), "R&&D <b>");
    EXPECT_EQ(menu->actionGeometry(menu->actions()[0]).height(), 48);
    // The callback runs only after the menu has closed, not inside the click, so the test polls
    // until a value arrives.
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(menu->actions()[1]).center());
    ASSERT_TRUE(waitUntil([&] { return !chosen.empty(); }));
    EXPECT_EQ(chosen, std::vector<QString>{"delete"});

    QTest::mouseClick(more, Qt::LeftButton);
    ASSERT_TRUE(more->openMenu());
    // Closing without a pick must not call the callback. Settling first lets any queued delivery
    // run before the count is checked.
    more->openMenu()->close();
    velmarth::testing::settle();  // a choice is handed back from the event loop
    EXPECT_EQ(chosen.size(), 1u);
}

// Tab from the plain button must land on the menu button, and Space must open the menu with its
// first entry already active. Down then Return picks the second entry.
TEST(MoreMenu, FromTheKeyboardItOpensOnItsFirstEntry)
{
    QWidget window;
    window.resize(200, 100);
    std::vector<QString> chosen;
    auto* before = new QPushButton("before", &window);
    auto* more = new MoreMenu(
        {{"rename", "Rename category"}, {"delete", "Delete category"}},
        [&](const QString& value) { chosen.push_back(value); }, "Category options", &window);
    more->move(100, 0);
    window.show();
    QApplication::processEvents();
    before->setFocus();
    testing::press(Qt::Key_Tab);
    ASSERT_EQ(testing::focused(), more);
    testing::press(Qt::Key_Space);
    QMenu* menu = more->openMenu();
    ASSERT_TRUE(menu && menu->activeAction());
    EXPECT_EQ(menu->activeAction()->text(), "Rename category");
    testing::press(Qt::Key_Down);
    testing::press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !chosen.empty(); }));
    EXPECT_EQ(chosen, std::vector<QString>{"delete"});
}

TEST(MoreMenu, MenuStaysInsideTheWindowNearItsEdges)
{
    // A member row's button sits at the window's right edge and a row low in
    // the list near its bottom: the menu must not hang out of the window.
    QWidget window;
    window.setGeometry(20, 20, 400, 300);
    const MenuEntries entries{{"message", "Send a message"}, {"role", "Make admin"}, {"kick", "Kick from server"}};
    struct Case {
        const char* name;
        QPoint at;
    };
    const Case cases[] = {{"top left", {10, 10}}, {"right edge", {380, 10}}, {"bottom right", {380, 280}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* more = new MoreMenu(entries, {}, "Member options", &window);
        more->setGeometry(QRect(c.at, QSize(16, 16)));
        window.show();
        QApplication::processEvents();
        // open() opens the menu without a click, so each position is tested the same way.
        more->open();
        QMenu* menu = more->openMenu();
        ASSERT_TRUE(menu);
        QApplication::processEvents();
        // The menu is a top-level popup whose geometry is in screen coordinates, so the window's
        // rectangle is mapped to the screen before comparing.
        const QRect inside(window.mapToGlobal(QPoint(0, 0)), window.size());
        EXPECT_TRUE(inside.contains(menu->geometry())) << menu->geometry().x() << "," << menu->geometry().y();
        // Near the top left there is room, so the menu must open with its top-left corner on the
        // button's top-left corner. At the right and bottom edges it only has to fit inside the
        // window.
        if (c.at.x() < 100) {
            EXPECT_EQ(menu->geometry().topLeft(), more->mapToGlobal(QPoint(0, 0)));
        }
        menu->close();
        // Each case deletes its button, so the next case starts with a single fresh button and
        // menu.
        delete more;
    }
}

}  // namespace
}  // namespace velmarth::screens
