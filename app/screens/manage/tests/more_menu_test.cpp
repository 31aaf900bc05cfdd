// The options button: no entries take no space; the menu lists the labels
// literally and hands back the chosen value after it has closed.

#include "screens/manage/more_menu.h"
#include "screens/testing/screens_fixture.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QTest>
#include <gtest/gtest.h>

namespace velmarth::screens {
namespace {

using testing::waitUntil;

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
    const int alone = row.sizeHint().width();
    QWidget bare;
    auto* bareLayout = new QHBoxLayout(&bare);
    bareLayout->addWidget(new QLabel("name", &bare));
    EXPECT_EQ(alone, bare.sizeHint().width());

    more->setEntries({{"rename", "Rename"}});
    EXPECT_TRUE(more->isVisible());
    EXPECT_GT(row.sizeHint().width(), alone);
    more->setWanted(false);
    EXPECT_FALSE(more->isVisible());
}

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
    EXPECT_EQ(menu->actions()[0]->text(), "R&&D <b>");
    EXPECT_EQ(menu->actionGeometry(menu->actions()[0]).height(), 48);
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(menu->actions()[1]).center());
    ASSERT_TRUE(waitUntil([&] { return !chosen.empty(); }));
    EXPECT_EQ(chosen, std::vector<QString>{"delete"});

    QTest::mouseClick(more, Qt::LeftButton);
    ASSERT_TRUE(more->openMenu());
    more->openMenu()->close();
    QTest::qWait(50);
    EXPECT_EQ(chosen.size(), 1u);
}

}  // namespace
}  // namespace velmarth::screens
