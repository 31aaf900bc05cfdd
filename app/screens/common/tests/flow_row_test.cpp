#include "common/flow_row.h"

#include <QPushButton>
#include <QWidget>
#include <gtest/gtest.h>

namespace velmarth::screens {
namespace {

// Three controls and a trailing one, each 60 wide, with 6 between them.
struct Row {
    QWidget host;
    FlowRow* row = new FlowRow(6, &host);
    std::vector<QPushButton*> buttons;
    QPushButton* trailing = new QPushButton(QStringLiteral("end"));

    Row()
    {
        for (int i = 0; i < 3; ++i) {
            auto* button = new QPushButton(QString::number(i));
            button->setFixedSize(60, 20);
            row->addWidget(button);
            buttons.push_back(button);
        }
        trailing->setFixedSize(60, 20);
        row->setTrailing(trailing);
    }
    void layOut(int width) { row->setGeometry(QRect(0, 0, width, row->heightForWidth(width))); }
};

TEST(FlowRow, WrapsInsteadOfSqueezingAndKeepsTheTrailingControlAtTheRightEnd)
{
    const struct {
        int width;
        int height;       // of the whole row
        int trailingTop;  // line of the trailing control
        int thirdTop;
    } cases[] = {
        {300, 20, 0, 0},    // everything on one line, the gap before "end"
        {258, 20, 0, 0},    // exactly wide enough: 4 × 60 + 3 × 6
        {257, 46, 26, 0},   // one pixel less: "end" moves down, still at the right
        {140, 46, 26, 26},  // two a line
        {50, 98, 78, 52},   // narrower than one: one a line, never cut
    };
    for (const auto& c : cases) {
        Row r;
        EXPECT_EQ(r.row->heightForWidth(c.width), c.height) << c.width;
        r.layOut(c.width);
        EXPECT_EQ(r.trailing->geometry().top(), c.trailingTop) << c.width;
        EXPECT_EQ(r.buttons[2]->geometry().top(), c.thirdTop) << c.width;
        EXPECT_EQ(r.trailing->geometry().width(), 60) << c.width;
        if (c.width >= 60) {
            EXPECT_EQ(r.trailing->geometry().right(), c.width - 1) << c.width;
        }
    }
}

TEST(FlowRow, HiddenControlsTakeNoPlace)
{
    Row r;
    r.buttons[1]->hide();
    r.host.show();
    r.buttons[1]->hide();
    r.layOut(192);  // 3 × 60 + 2 × 6
    EXPECT_EQ(r.row->heightForWidth(192), 20);
    EXPECT_EQ(r.buttons[2]->geometry().left(), 66);
    EXPECT_EQ(r.trailing->geometry().top(), 0);
}

}  // namespace
}  // namespace velmarth::screens
