// The reason field of the report dialog grows from one to three lines and
// only scrolls beyond that.

#include "common/overlay_host.h"
#include "manage/report_dialog.h"
#include "testing/screens_fixture.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <gtest/gtest.h>

namespace velmarth::screens {
namespace {

using testing::find;

// A scroll bar maximum above zero means the text is taller than the field. Up to three lines the
// field grows to fit, so nothing scrolls; the fourth line makes it scroll.
TEST(ReportReasonField, ScrollsOnlyBeyondThreeLines)
{
    OverlayHost host;
    auto* content = new QWidget;
    host.setContent(content);
    host.resize(800, 600);
    host.show();
    Message message;
    message.authorUsername = QStringLiteral("ann");
    message.content = QStringLiteral("hello");
    // The task is kept in a variable so the coroutine stays alive while the test works with the
    // dialog it opened.
    auto task = askReportReason(content, message);
    const auto open = host.dialogs();
    ASSERT_EQ(open.size(), 1u);
    auto* field = find<QPlainTextEdit>(open.back(), "reasonField");
    ASSERT_TRUE(field);
    const struct {
        const char* text;
        bool scrolls;
    } cases[] = {{"", false},
                 {"one", false},
                 {"one\ntwo", false},
                 {"one\ntwo\nthree", false},
                 {"one\ntwo\nthree\nfour", true},
                 {"a reason long enough to wrap once it reaches the right edge of the field, twice", false}};
    for (const auto& c : cases) {
        field->setPlainText(QString::fromUtf8(c.text));
        QApplication::processEvents();
        EXPECT_EQ(field->verticalScrollBar()->maximum() > 0, c.scrolls) << c.text;
    }
    // An invalid result closes the dialog the same way a cancel does.
    open.back()->finish(QVariant());
}

}  // namespace
}  // namespace velmarth::screens
