// The report dialog on its own: the quote cut to six lines, the reason's
// limit and counter, and what each way out of the dialog returns.

#include "common/overlay_host.h"
#include "common/theme.h"
#include "common/widgets.h"
#include "manage/report_dialog.h"
#include "testing/accessibility_probe.h"
#include "testing/screens_fixture.h"

#include "async.h"

#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>

namespace velmarth::screens {
namespace {

using testing::find;
using testing::saveSnapshot;
using testing::waitUntil;

// The author name and the content are joined with a colon, with no escaping. An image message
// shows a fixed marker in place of its text.
TEST(ReportQuote, TextOrImageAfterTheAuthor)
{
    Message text;
    text.authorUsername = "<b>x</b>";
    text.content = "hello & <i>you</i>";
    EXPECT_EQ(reportQuote(text), "<b>x</b>: hello & <i>you</i>");
    Message image = text;
    image.image = MessageImage{"att", "key", 10, 10};
    EXPECT_EQ(reportQuote(image), "<b>x</b>: [image]");
}

TEST(ClampLines, AtMostSixLinesTheLastCutWithAnEllipsis)
{
    const QFont font = monoFont(13);
    const int width = 200;
    // In a monospace font every glyph has the same advance, so this is roughly characters per
    // line; if 'm' were 8 px wide, perLine would be 25 and each word 12 characters.
    const int perLine = width / QFontMetrics(font).horizontalAdvance('m');
    const QString word = QString(perLine / 2, 'w');
    QStringList manyWords;
    for (int i = 0; i < 40; ++i) manyWords << word;
    const QString ellipsis(QChar(0x2026));
    struct Case {
        const char* name;
        QString text;
        int lines;  // lines shown
        bool cut;   // the last ends in an ellipsis
    };
    // The last case is six empty lines followed by a word, seven lines in all, so the sixth empty
    // line is the one cut with an ellipsis.
    const Case cases[] = {
        {"one short line", "short", 1, false},
        {"six paragraphs fit", "1\n2\n3\n4\n5\n6", 6, false},
        {"a seventh paragraph", "1\n2\n3\n4\n5\n6\n7", 6, true},
        {"a long paragraph wraps and is cut", manyWords.join(' '), 6, true},
        {"an unbroken run wraps anywhere", QString(perLine * 10, 'x'), 6, true},
        {"empty lines count", "\n\n\n\n\n\nlast", 6, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString shown = clampLines(c.text, font, width, 6);
        const QStringList lines = shown.split('\n');
        EXPECT_EQ(lines.size(), c.lines) << shown.toStdString();
        EXPECT_EQ(lines.last().endsWith(ellipsis), c.cut) << shown.toStdString();
        // Wrapping can leave a trailing space on a line, so only the trimmed text has to fit the
        // width.
        for (const QString& line : lines)
            EXPECT_LE(QFontMetrics(font).horizontalAdvance(line.trimmed()), width) << line.toStdString();
        // Text that fits must come back unchanged, character for character.
        if (!c.cut) {
            EXPECT_EQ(shown, c.text);
        }
    }
}

// Counting goes by user-perceived characters. The emoji is one character though it takes two
// UTF-16 units, and e plus a combining accent is one. So "ab", the accented e and "c" count 4, and
// a limit of 3 keeps the accented e whole.
TEST(ReasonLimit, CountsAndCutsWholeCharacters)
{
    const QString thumbs = QString::fromUtf8("\xF0\x9F\x91\x8D");  // one character, two UTF-16 units
    const QString accented = QString::fromUtf8("e\xCC\x81");       // e + combining acute
    struct Case {
        const char* name;
        QString text;
        int limit;
        int count;
        QString kept;
    };
    const Case cases[] = {
        {"empty", "", 3, 0, ""},
        {"under", "ab", 3, 2, "ab"},
        {"exactly", "abc", 3, 3, "abc"},
        {"over", "abcd", 3, 4, "abc"},
        {"emoji is one", thumbs + thumbs + thumbs + thumbs, 3, 4, thumbs + thumbs + thumbs},
        {"combining mark stays with its letter", "ab" + accented + "c", 3, 4, "ab" + accented},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(characterCount(c.text), c.count);
        EXPECT_EQ(limitCharacters(c.text, c.limit), c.kept);
    }
}

// A bare window whose root is an overlay host, with a context widget inside.
struct DialogWindow : testing::HostWindow {
    DialogWindow() : HostWindow(nullptr, 800, 600) {}
    // The host's topmost dialog, which is the report dialog once ask has started.
    OverlayDialog* dialog() const { return top(); }
};

// Shared between the test and the coroutine. Done turns true only after the dialog returns, and an
// empty optional means the dialog was left without reporting.
struct Asked {
    bool done = false;
    std::optional<QString> reason;
};

// The record comes in by shared pointer so it stays alive for both the test and the coroutine,
// however long the dialog stays open.
QCoro::Task<void> ask(QWidget* context, Message message, std::shared_ptr<Asked> out)
{
    out->reason = co_await askReportReason(context, message);
    out->done = true;
}

Message sample(const QString& text)
{
    Message m;
    m.authorUsername = "<b>ann</b>";
    m.content = text;
    m.seq = 1;
    return m;
}

// The quote comes from nine paragraphs containing tags, so both the six-line cut and the
// plain-text display can be checked.
TEST(ReportDialog, ShowsTheQuoteLiterallyAndLimitsTheReason)
{
    DialogWindow window;
    QStringList paragraphs;
    for (int i = 1; i <= 9; ++i) paragraphs << QString("line %1 <i>not italic</i>").arg(i);
    auto asked = std::make_shared<Asked>();
    // The dialog is expected to open before the task first suspends, which is why it can be looked
    // up on the very next line.
    unawaited(ask(window.context(), sample(paragraphs.join('\n')), asked));
    ASSERT_TRUE(window.dialog());
    OverlayDialog* dialog = window.dialog();
    EXPECT_EQ(dialog->objectName(), "reportDialog");
    EXPECT_EQ(find<QLabel>(dialog, "dialogTitle")->text(), "Report message");
    EXPECT_EQ(dialog->body()->width(), 440);

    auto* quote = find<QLabel>(dialog, "reportQuote");
    ASSERT_TRUE(quote);
    EXPECT_EQ(quote->textFormat(), Qt::PlainText);
    const QStringList lines = quote->text().split('\n');
    ASSERT_EQ(lines.size(), 6);
    EXPECT_EQ(lines.first(), "<b>ann</b>: line 1 <i>not italic</i>");
    EXPECT_TRUE(lines.last().endsWith(QChar(0x2026)));
    // A screen reader reads the whole message, not the lines that fit.
    EXPECT_EQ(testing::accessibleName(quote), "<b>ann</b>: " + paragraphs.join('\n'));
    // An empty list means every control in the dialog passed the accessibility probe.
    EXPECT_EQ(testing::unusableControls(dialog), QStringList());
    EXPECT_EQ(find<QLabel>(dialog, "reportNote")->text(),
              "This sends this one message, and your reason, to the app's admin. Nothing else from the chat is "
              "shared.");
    EXPECT_EQ(find<QPushButton>(dialog, "reportButton")->text(), "Report");
    EXPECT_EQ(find<QPushButton>(dialog, "cancelButton")->text(), "Cancel");

    auto* field = find<QPlainTextEdit>(dialog, "reasonField");
    auto* counter = find<QLabel>(dialog, "reasonCounter");
    ASSERT_TRUE(field && counter);
    EXPECT_EQ(field->accessibleName(), "what's wrong with it? (optional)");
    EXPECT_TRUE(field->hasFocus());
    EXPECT_EQ(counter->text(), "0/1000");
    // The height with one line is the baseline that the growth checks below are measured against.
    const int oneLine = field->height();

    // It grows to three lines and no further.
    QTest::keyClicks(field, "spam");
    EXPECT_EQ(counter->text(), "4/1000");
    EXPECT_EQ(field->height(), oneLine);
    QTest::keyClick(field, Qt::Key_Return);
    QTest::keyClicks(field, "two");
    QApplication::processEvents();
    const int twoLines = field->height();
    EXPECT_GT(twoLines, oneLine);
    for (int i = 0; i < 4; ++i) {
        QTest::keyClick(field, Qt::Key_Return);
        QTest::keyClicks(field, "more");
    }
    QApplication::processEvents();
    // Six lines have been typed by now, but the field stops at three: one line plus two more steps
    // of the single-line increment.
    EXPECT_EQ(field->height(), oneLine + 2 * (twoLines - oneLine));
    saveSnapshot(window.host.get(), "manage", "report-dialog", 800, 600);

    // A paste past the limit keeps the first thousand characters.
    field->clear();
    // A paste of 1500 characters keeps the first 1000. After that, typed characters are dropped
    // rather than pushing text out.
    QApplication::clipboard()->setText(QString(1500, 'r'));
    field->paste();
    EXPECT_EQ(field->toPlainText(), QString(1000, 'r'));
    EXPECT_EQ(counter->text(), "1000/1000");
    QTest::keyClicks(field, "z");
    EXPECT_EQ(field->toPlainText(), QString(1000, 'r'));

    // Surrounding spaces and the newline are trimmed from the returned reason, while the markup
    // inside is kept as typed.
    field->setPlainText("   it is <b>spam</b>\n  ");
    QTest::mouseClick(find<QPushButton>(dialog, "reportButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return asked->done; }));
    EXPECT_EQ(asked->reason, std::optional<QString>("it is <b>spam</b>"));
}

// Reporting returns a string, empty when only blanks were typed. Cancel and a click on the scrim
// return no value even when text was typed.
TEST(ReportDialog, EachWayOut)
{
    struct Case {
        const char* name;
        const char* typed;
        const char* how;  // "report", "cancel", "scrim"
        std::optional<QString> reason;
    };
    const Case cases[] = {
        {"report without a reason", "", "report", QString("")},
        {"report with blanks only", "   ", "report", QString("")},
        {"cancel", "why", "cancel", std::nullopt},
        {"dismissed", "why", "scrim", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DialogWindow window;
        auto asked = std::make_shared<Asked>();
        Message image = sample("never shown");
        image.image = MessageImage{"att", "key", 10, 10};
        unawaited(ask(window.context(), image, asked));
        ASSERT_TRUE(window.dialog());
        EXPECT_EQ(find<QLabel>(window.dialog(), "reportQuote")->text(), "<b>ann</b>: [image]");
        QTest::keyClicks(find<QPlainTextEdit>(window.dialog(), "reasonField"), c.typed);
        const QString how = c.how;
        if (how == "report")
            QTest::mouseClick(find<QPushButton>(window.dialog(), "reportButton"), Qt::LeftButton);
        else if (how == "cancel")
            QTest::mouseClick(find<QPushButton>(window.dialog(), "cancelButton"), Qt::LeftButton);
        else
            QTest::mouseClick(find<QWidget>(window.host.get(), "scrim"), Qt::LeftButton, {}, QPoint(5, 5));
        ASSERT_TRUE(waitUntil([&] { return asked->done; }));
        EXPECT_EQ(asked->reason, c.reason);
        // The first check cannot tell an empty string from a missing one, so this confirms a
        // present reason really is empty.
        if (c.reason) {
            EXPECT_TRUE(asked->reason->isEmpty());
        }
    }
}

}  // namespace
}  // namespace velmarth::screens
