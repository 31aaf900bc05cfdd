// The inbox and the suggest dialog: times, state colours and the report and
// suggestion lines as tables; suggest → approve or decline → "your
// suggestions", and report → inbox → dealt with, with two real stores against
// a real local service, through the widgets.

#include "common/overlay_host.h"
#include "common/theme.h"
#include "inbox/inbox_dialog.h"
#include "manage/tests/key_presses.h"
#include "testing/accessibility_probe.h"
#include "testing/screens_fixture.h"

#include "async.h"
#include "chat_store.h"
#include "store_fixture.h"
#include "run_task.h"
#include "wait_until.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <gtest/gtest.h>

namespace velmarth::screens {
namespace {

using namespace std::chrono_literals;
using testing::accessibleName;
using testing::accessibleRole;
using testing::accessibleState;
using testing::AccessibleEvents;
using testing::Client;
using testing::find;
using testing::focused;
using testing::focusedName;
using testing::press;
using testing::saveSnapshot;
using testing::waitUntil;
using velmarth::testing::runTask;
using velmarth::testing::settle;

// Parses an ISO-8601 UTC instant and dereferences the result without a check, so every string
// passed here must parse; all the literals below do.
UtcTime at(const char* iso) { return *UtcTime::parse(iso); }

// Each case shifts a UTC instant by a fixed offset and drops the seconds. For example, 07:05:59Z
// at +7200 s becomes 09:05:59, which shows as "09:05". The other cases cross a year forward (23:30
// +2 h), cross a year backward (00:15 −1 h), and show year 999 without padding.
TEST(InboxWhen, LocalDateAndMinuteWithAnUnpaddedYear)
{
    struct Case {
        const char* time;
        // Handed to QTimeZone(int), which gives a zone with that fixed offset from UTC, so the
        // results do not depend on the machine's zone or on daylight saving.
        int offsetSeconds;
        const char* want;
    };
    const Case cases[] = {
        {"2026-03-06T07:05:59Z", 7200, "2026-03-06 09:05"},  {"2026-12-31T23:30:00Z", 7200, "2027-01-01 01:30"},
        {"2026-01-01T00:15:00Z", -3600, "2025-12-31 23:15"}, {"0999-01-02T03:04:00Z", 0, "999-01-02 03:04"},
        {"2026-07-04T12:00:00Z", 0, "2026-07-04 12:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time);
        // SCOPED_TRACE names the input time in any failure, so a failing case is identified
        // without a line number.
        EXPECT_EQ(when(at(c.time), QTimeZone(c.offsetSeconds)), c.want);
    }
}

// The status must match exactly: "Approved" with a capital falls to amber, as the empty status
// does, along with any status other than "approved", "done" and "declined".
TEST(SuggestionState, ColourByState)
{
    const std::pair<const char*, QRgb> cases[] = {
        {"approved", palette::accent}, {"done", palette::accent}, {"declined", palette::error},
        {"open", palette::amber},      {"", palette::amber},      {"Approved", palette::amber},
    };
    for (const auto& [status, color] : cases) {
        SCOPED_TRACE(status);
        EXPECT_EQ(suggestionStateColor(status), color);
    }
}

// What a rich-text line shows, and the colour and weight of each run.
struct Shown {
    // The text the document displays once the markup is rendered, so escaped characters come back
    // as the literal characters the user typed.
    QString text;
    // One entry per text fragment: its text, its foreground colour as ARGB, and whether its weight
    // is at least bold.
    std::vector<std::tuple<QString, QRgb, bool>> runs;
};
// Renders the HTML in a QTextDocument and walks every block and every fragment in it. A fragment
// ends where the character format changes, so the runs show where the colour or the weight changes
// along the line.
Shown shown(const QString& html)
{
    QTextDocument doc;
    doc.setHtml(html);
    Shown out{doc.toPlainText(), {}};
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment f = it.fragment();
            out.runs.emplace_back(f.text(), f.charFormat().foreground().color().rgba(),
                                  f.charFormat().fontWeight() >= QFont::Bold);
        }
    return out;
}

// Every field holds markup-like text. The plain reporter line must show it verbatim, and the rich
// message line must escape it, so that the rendered text equals the input.
TEST(ReportLines, ReporterReasonAndMessageShowLiterally)
{
    Report report{.reporterUsername = "<b>bob</b>",
                  .authorUsername = "<i>ann</i>",
                  .content = "a & <b>x</b>\n  two",
                  .reason = "<u>rude</u>"};
    // With a reason, the name is followed by a colon and the reason in double quotes, and the
    // angle brackets stay literal.
    EXPECT_EQ(reportedByText(report), "reported by <b>bob</b>: \"<u>rude</u>\"");
    const Shown message = shown(reportedMessageHtml(report));
    // The line break and the two leading blanks of the second line survive the rendering, so the
    // message keeps its whitespace rather than collapsing it as plain HTML would.
    EXPECT_EQ(message.text, "<i>ann</i>: a & <b>x</b>\n  two");
    ASSERT_GE(message.runs.size(), 2u);
    // The first run is the author's name plus ": " in the text colour and bold. The content that
    // follows must not be bold.
    EXPECT_EQ(message.runs[0], std::make_tuple(QString("<i>ann</i>: "), palette::text, true));
    EXPECT_FALSE(std::get<2>(message.runs[1]));

    // Without a reason the line ends after the name.
    report.reason.clear();
    EXPECT_EQ(reportedByText(report), "reported by <b>bob</b>");
}

// Each case gives the plain text the line should show and the colour of its first run, the
// "[state] " tag. A note appears after two blanks, inside double quotes.
TEST(OwnSuggestionLine, StateInItsColourTitleAndQuotedNote)
{
    struct Case {
        Suggestion suggestion;
        const char* text;
        QRgb stateColor;
    };
    const Case cases[] = {
        {{.title = "<b>dark</b>", .status = "approved", .adminNote = "<i>soon</i>"},
         "[approved] <b>dark</b>  \"<i>soon</i>\"",
         palette::accent},
        {{.title = "tabs", .status = "declined"}, "[declined] tabs", palette::error},
        {{.title = "x", .status = "open"}, "[open] x", palette::amber},
        {{.title = "y", .status = "done", .adminNote = "shipped"}, "[done] y  \"shipped\"", palette::accent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Shown line = shown(ownSuggestionHtml(c.suggestion));
        EXPECT_EQ(line.text, QString::fromUtf8(c.text));
        ASSERT_FALSE(line.runs.empty());
        // The state colours here are the same ones suggestionStateColor returns for those
        // statuses.
        EXPECT_EQ(std::get<1>(line.runs.front()), c.stateColor);
        // The last run is checked for the muted colour only when a note exists. Without one, the
        // line ends with the title, whose colour is not asserted.
        if (!c.suggestion.adminNote.isEmpty()) {
            EXPECT_EQ(std::get<1>(line.runs.back()), palette::muted);
        }
    }
}

struct DialogWindow : testing::HostWindow {
    // The width defaults to 900, the same width most snapshots are saved at.
    explicit DialogWindow(int width = 900) : HostWindow(nullptr, width) {}
    // Returns null while the named dialog is not open, so callers can poll it inside waitUntil
    // without crashing.
    template <typename T = QWidget>
    T* in(const QString& dialogName, const QString& name) const
    {
        OverlayDialog* d = dialog(dialogName);
        return d ? find<T>(d, name) : nullptr;
    }
    // Rows of a list, in the order shown.
    std::vector<QWidget*> rows(const QString& dialogName, const QString& prefix) const
    {
        std::vector<QWidget*> out;
        OverlayDialog* d = dialog(dialogName);
        if (!d) return out;
        for (QWidget* w : d->findChildren<QWidget*>())
            if (w->objectName().startsWith(prefix) && w->isVisible()) out.push_back(w);
        // Sorting by y puts the rows top to bottom, so index 0 is the first row on screen.
        std::sort(out.begin(), out.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
        return out;
    }
    // Dereferences the found label, so the row must contain a QLabel with that name.
    static QString label(QWidget* row, const QString& name) { return find<QLabel>(row, name)->text(); }
};

// Only the two fields and their counters are checked: the title is capped at 120 characters and
// the details at 4000. A character here is what the user sees as one, even when it takes several
// UTF-16 units.
TEST(SuggestDialog, FieldsKeepTheirLimitsInCharacters)
{
    // A store that reaches no service: its own suggestions never load.
    velmarth::testing::StoreParts parts;
    std::unique_ptr<ChatStore> store = parts.makeStore();
    DialogWindow window;
    const QString suggest = "suggest-dialog";
    unawaited(showSuggestDialog(window.context(), *store));
    ASSERT_TRUE(waitUntil([&] { return window.dialog(suggest) != nullptr; }));
    auto* title = window.in<QLineEdit>(suggest, "suggestionTitleField");
    auto* details = window.in<QPlainTextEdit>(suggest, "suggestionDetailsField");
    auto* titleCount = window.in<QLabel>(suggest, "titleCounter");
    auto* detailsCount = window.in<QLabel>(suggest, "detailsCounter");

    // An emoji, or a letter with its accent, is one character.
    const QString thumbs = QString::fromUtf8("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD");
    // An "e" followed by a combining acute accent: two code units that count as one character.
    const QString accented = QStringLiteral("e\u0301");
    struct Case {
        const char* name;
        QString one;
        int pasted;
        int kept;
    };
    // Pasting 130 copies keeps 120, and 121 accented letters keep 120, so the cut never splits a
    // character. The last case leaves 7 emoji in the field, which the typing step below relies on.
    const Case cases[] = {
        {"letters", "a", 130, 120},
        {"emoji", thumbs, 130, 120},
        {"accented letters", accented, 121, 120},
        {"under the limit", thumbs, 7, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared before each paste so every case starts from an empty field.
        title->clear();
        // insert() goes through the line edit as a paste would, so the limit is applied to the
        // inserted text.
        title->insert(c.one.repeated(c.pasted));
        EXPECT_EQ(title->text(), c.one.repeated(c.kept));
        EXPECT_EQ(titleCount->text(), QString::number(c.kept) + "/120");
    }
    // The field holds 7 multi-unit emoji. One typed letter makes 8 characters, so the counter
    // reads 8/120 however many code units the text takes.
    QTest::keyClicks(title, "x");
    EXPECT_EQ(title->text(), thumbs.repeated(7) + "x");
    EXPECT_EQ(titleCount->text(), "8/120");

    // Of 3999 emoji plus "abc", only the first letter fits: 3999 + 1 = 4000 characters, and "bc"
    // is cut.
    details->setPlainText(thumbs.repeated(3999) + "abc");
    EXPECT_EQ(details->toPlainText(), thumbs.repeated(3999) + "a");
    EXPECT_EQ(detailsCount->text(), "4000/4000");
    // Twelve accented letters are 24 code units but count as 12.
    details->setPlainText(accented.repeated(12));
    EXPECT_EQ(detailsCount->text(), "12/4000");
    // Finishing the dialog closes it, which lets the task started with unawaited complete.
    window.dialog(suggest)->finish(QVariant());
}

// Renders a rich-text label and returns what it displays, so user text containing markup can be
// compared as the literal text a reader sees.
QString plainOf(const QLabel* label)
{
    QTextDocument doc;
    doc.setHtml(label->text());
    return doc.toPlainText();
}

class InboxE2e : public testing::ScreensTest {
protected:
    // Wraps the error text as the "error" member of the JSON body. The tests then look for exactly
    // that text among the snack bar notices.
    static void force(Client& c, const QString& method, const QString& path, int status, const QString& error)
    {
        ScreensTest::force(c, method, path, status, Json{{"error", error.toStdString()}});
    }
    // A report of a message in the reporter's open channel.
    void report(Client& reporter, const Client& author, const QString& text, const QString& reason)
    {
        Message message;
        message.channelId = reporter.store->channel->id;
        message.seq = 1;
        message.authorId = author.store->user->id;
        message.content = text;
        // runTask waits for the report request to finish, so any inbox load that follows sees the
        // report.
        runTask(reporter.store->reportMessage(message, reason));
    }
};

TEST_F(InboxE2e, SuggestThenApproveOrDeclineShowsInYourSuggestions)
{
    auto ann = ready(owner("ann"));
    auto bob = joiner("bob");
    DialogWindow bobWindow;
    const QString suggest = "suggest-dialog";
    unawaited(showSuggestDialog(bobWindow.context(), *bob->store));
    ASSERT_TRUE(waitUntil([&] { return bobWindow.dialog(suggest) != nullptr; }));
    EXPECT_EQ(find<QLabel>(bobWindow.dialog(suggest), "dialogTitle")->text(), "Suggest a feature");
    auto* title = bobWindow.in<QLineEdit>(suggest, "suggestionTitleField");
    auto* details = bobWindow.in<QPlainTextEdit>(suggest, "suggestionDetailsField");
    // The title field takes the focus when the dialog opens.
    EXPECT_TRUE(title->hasFocus());
    EXPECT_TRUE(bobWindow.in(suggest, "noOwnSuggestions")->isVisible());
    EXPECT_EQ(bobWindow.in<QLabel>(suggest, "noOwnSuggestions")->text(), "None yet.");
    EXPECT_EQ(bobWindow.in<QLabel>(suggest, "titleCounter")->text(), "0/120");
    EXPECT_EQ(bobWindow.in<QLabel>(suggest, "detailsCounter")->text(), "0/4000");
    saveSnapshot(bobWindow.host.get(), "suggest", "empty", 900);

    // Blanks only: nothing is sent, nothing shows.
    QTest::keyClicks(title, "   ");
    // The title holds only blanks, so sending must file nothing and show no notice.
    QTest::mouseClick(bobWindow.in<QPushButton>(suggest, "sendButton"), Qt::LeftButton);
    settle();
    EXPECT_TRUE(bobWindow.host->snackBarTexts().isEmpty());
    // Asked only after the click: if the blank title had been filed, this list would contain it.
    EXPECT_TRUE(runTask(bob->store->mySuggestions()).empty());  // asked after: nothing was filed

    // Sent: the fields clear, the thanks show, the list has it.
    title->setText("  <b>dark mode</b> ");
    details->setPlainText("  please\n");
    // The counter counts before trimming: two blanks, six letters and the newline make 9.
    EXPECT_EQ(bobWindow.in<QLabel>(suggest, "detailsCounter")->text(), "9/4000");
    QTest::mouseClick(bobWindow.in<QPushButton>(suggest, "sendButton"), Qt::LeftButton);
    // The new row appears once the send succeeds and the list reloads.
    ASSERT_TRUE(waitUntil([&] { return bobWindow.rows(suggest, "ownSuggestion-").size() == 1u; }));
    EXPECT_TRUE(bobWindow.host->snackBarTexts().contains("Thanks! Your suggestion was sent."));
    EXPECT_TRUE(title->text().isEmpty());
    EXPECT_TRUE(details->toPlainText().isEmpty());
    // Each own-suggestion row is itself a rich-text label. A new suggestion is "open", and the
    // title shows trimmed with its markup literal.
    EXPECT_EQ(plainOf(static_cast<QLabel*>(bobWindow.rows(suggest, "ownSuggestion-")[0])), "[open] <b>dark mode</b>");
    // Two more suggestions are filed straight through the store, so the inbox will hold three.
    runTask(bob->store->suggestFeature("tabs", ""));
    runTask(bob->store->suggestFeature("third", ""));

    // A refused send keeps the fields and shows why.
    force(*bob, "POST", "/api/suggestions", 500, "ideas are closed");
    // The POST is forced to fail before this send.
    title->setText("later");
    QTest::mouseClick(bobWindow.in<QPushButton>(suggest, "sendButton"), Qt::LeftButton);
    // The snack bar shows the error text from the forced response body.
    ASSERT_TRUE(waitUntil([&] { return bobWindow.host->snackBarTexts().contains("ideas are closed"); }));
    // After a failure the fields are kept and the send button is enabled again, so the user can
    // retry.
    EXPECT_EQ(title->text(), "later");
    EXPECT_TRUE(bobWindow.in<QPushButton>(suggest, "sendButton")->isEnabled());
    saveSnapshot(bobWindow.host.get(), "suggest", "sent", 900);
    bobWindow.dialog(suggest)->finish(QVariant());

    // The admin's inbox: counts on the tabs, the suggestions in order.
    DialogWindow annWindow;
    // Tab labels show a count after a middle dot. Bob filed three suggestions and no one has
    // reported anything.
    const QString inbox = "inbox-dialog";
    unawaited(showInboxDialog(annWindow.context(), *ann->store));
    ASSERT_TRUE(waitUntil([&] { return annWindow.dialog(inbox) != nullptr; }));
    auto* reportsTab = annWindow.in<QPushButton>(inbox, "reportsTab");
    auto* suggestionsTab = annWindow.in<QPushButton>(inbox, "suggestionsTab");
    EXPECT_EQ(reportsTab->text(), "reports · 0");
    EXPECT_EQ(suggestionsTab->text(), "suggestions · 3");
    EXPECT_TRUE(annWindow.in(inbox, "noReports")->isVisible());
    EXPECT_EQ(annWindow.in<QLabel>(inbox, "noReports")->text(), "Nothing reported.");
    // Switches to the suggestions tab first, because rows() counts only visible widgets.
    QTest::mouseClick(suggestionsTab, Qt::LeftButton);
    auto rows = annWindow.rows(inbox, "suggestion-");
    ASSERT_EQ(rows.size(), 3u);
    // The rows are in filing order. The title label is plain text, so its markup shows as typed.
    EXPECT_EQ(DialogWindow::label(rows[0], "suggestionTitle"), "<b>dark mode</b>");
    EXPECT_EQ(find<QLabel>(rows[0], "suggestionTitle")->textFormat(), Qt::PlainText);
    // The details "  please\n" show trimmed. A suggestion with no details, such as "tabs", hides
    // its details label.
    EXPECT_EQ(DialogWindow::label(rows[0], "suggestionDetails"), "please");
    EXPECT_FALSE(find<QLabel>(rows[1], "suggestionDetails")->isVisible());
    const Suggestion& first = ann->store->suggestions.front();
    // Row 0 matches the front of the store's list, so the store's order is the order shown.
    EXPECT_EQ(DialogWindow::label(rows[0], "suggestionWho"), "bob · " + when(first.createdAt));
    saveSnapshot(annWindow.host.get(), "inbox", "suggestions", 900);

    // Approve with a note; the row goes and the count follows.
    QTest::mouseClick(find<QPushButton>(rows[0], "approveButton"), Qt::LeftButton);
    // Approving first opens a prompt for an optional note. Deciding waits until that prompt is
    // submitted.
    ASSERT_TRUE(waitUntil([&] { return annWindow.dialog("promptDialog") != nullptr; }));
    OverlayDialog* prompt = annWindow.dialog("promptDialog");
    EXPECT_EQ(find<QLabel>(prompt, "dialogTitle")->text(), "Approve");
    EXPECT_EQ(find<QPushButton>(prompt, "submitButton")->text(), "Approve");
    EXPECT_EQ(find<QWidget>(prompt, "promptField")->accessibleName(), "note for building it (optional)");
    QTest::keyClicks(find<QLineEdit>(prompt, "promptField"), "<i>soon</i>");
    QTest::mouseClick(find<QPushButton>(prompt, "submitButton"), Qt::LeftButton);
    // The decided row leaves the list and the tab count drops from 3 to 2.
    ASSERT_TRUE(waitUntil([&] { return suggestionsTab->text() == "suggestions · 2"; }));
    EXPECT_EQ(annWindow.rows(inbox, "suggestion-").size(), 2u);

    // Cancelling the note decides nothing.
    QWidget* tabsRow = annWindow.rows(inbox, "suggestion-")[0];
    // After the approval, "tabs" is the first row.
    QTest::mouseClick(find<QPushButton>(tabsRow, "declineButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return annWindow.dialog("promptDialog") != nullptr; }));
    prompt = annWindow.dialog("promptDialog");
    EXPECT_EQ(find<QLabel>(prompt, "dialogTitle")->text(), "Decline");
    EXPECT_EQ(find<QWidget>(prompt, "promptField")->accessibleName(), "why not? (optional, they'll see this)");
    QTest::mouseClick(find<QPushButton>(prompt, "cancelButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return annWindow.dialog("promptDialog") == nullptr; }));
    // settle() lets pending work run, so a decision sent by the cancel would have landed before
    // the checks below.
    settle();
    EXPECT_EQ(suggestionsTab->text(), "suggestions · 2");
    // Reloading from the service confirms that two suggestions still wait.
    runTask(ann->store->loadSuggestions());
    EXPECT_EQ(ann->store->suggestions.size(), 2u);
    // The reload changed nothing: the same row widgets.
    EXPECT_EQ(annWindow.rows(inbox, "suggestion-")[0], tabsRow);

    // Decline with an empty note.
    QTest::mouseClick(find<QPushButton>(tabsRow, "declineButton"), Qt::LeftButton);
    // Submitting with an empty field declines with no note.
    ASSERT_TRUE(waitUntil([&] { return annWindow.dialog("promptDialog") != nullptr; }));
    QTest::mouseClick(find<QPushButton>(annWindow.dialog("promptDialog"), "submitButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return suggestionsTab->text() == "suggestions · 1"; }));

    // A suggestion made meanwhile arrives with the store's next reload.
    runTask(bob->store->suggestFeature("fourth", "more"));
    runTask(ann->store->loadSuggestions());
    ASSERT_TRUE(waitUntil([&] { return suggestionsTab->text() == "suggestions · 2"; }));
    EXPECT_EQ(annWindow.rows(inbox, "suggestion-").size(), 2u);

    // Bob's next opening shows each state with its note.
    unawaited(showSuggestDialog(bobWindow.context(), *bob->store));
    // All four of Bob's suggestions are listed in filing order, each with its current state.
    ASSERT_TRUE(waitUntil([&] { return bobWindow.rows(suggest, "ownSuggestion-").size() == 4u; }));
    QStringList lines;
    for (QWidget* row : bobWindow.rows(suggest, "ownSuggestion-")) lines << plainOf(static_cast<QLabel*>(row));
    // A note follows its title after two blanks, in quotes and literal. The declined suggestion
    // had an empty note, so it shows none.
    EXPECT_EQ(lines, (QStringList{"[approved] <b>dark mode</b>  \"<i>soon</i>\"", "[declined] tabs", "[open] third",
                                  "[open] fourth"}));
    saveSnapshot(bobWindow.host.get(), "suggest", "yours", 900);
}

TEST_F(InboxE2e, ReportedMessagesAreDealtWithFromTheInbox)
{
    auto ann = ready(owner("ann"));
    auto bob = joiner("bob");
    // Two reports by Bob of Ann's messages: one with a reason and markup in the text, one plain
    // with no reason.
    report(*bob, *ann, "<b>x</b> hi\nsecond line", "<i>rude</i>");
    report(*bob, *ann, "plain", "");

    DialogWindow annWindow;
    const QString inbox = "inbox-dialog";
    unawaited(showInboxDialog(annWindow.context(), *ann->store));
    ASSERT_TRUE(waitUntil([&] { return annWindow.dialog(inbox) != nullptr; }));
    auto* reportsTab = annWindow.in<QPushButton>(inbox, "reportsTab");
    EXPECT_EQ(reportsTab->text(), "reports · 2");
    EXPECT_EQ(annWindow.in<QPushButton>(inbox, "suggestionsTab")->text(), "suggestions · 0");
    auto rows = annWindow.rows(inbox, "report-");
    ASSERT_EQ(rows.size(), 2u);
    const Report& first = ann->store->reports.front();
    // The where line reads server / #channel · time. The server is Ann's current one and the
    // channel is the one Bob reported in.
    EXPECT_EQ(DialogWindow::label(rows[0], "reportWhere"),
              ann->store->current->summary.name + " / #" + bob->store->channel->name + " · " + when(first.createdAt));
    // The rendered message keeps the author prefix, the literal markup and the line break.
    EXPECT_EQ(plainOf(find<QLabel>(rows[0], "reportMessage")), "ann: <b>x</b> hi\nsecond line");
    EXPECT_EQ(DialogWindow::label(rows[0], "reportedBy"), "reported by bob: \"<i>rude</i>\"");
    // A report with no reason ends its line after the reporter's name.
    EXPECT_EQ(DialogWindow::label(rows[1], "reportedBy"), "reported by bob");
    saveSnapshot(annWindow.host.get(), "inbox", "reports", 900);
    // Saved at a second width so the wider layout is captured too.
    saveSnapshot(annWindow.host.get(), "inbox", "reports", 1280);

    // Dealt with: the row goes, the count follows. A double click while the
    // request is under way sends one: no failure of a second one shows.
    const Json slow{
        {"method", "POST"}, {"path", ("/api/admin/reports/" + first.id + "/resolve").toStdString()}, {"delay_ms", 800}};
    // Asks the local service to hold the answer to this resolve for 800 ms, so the second click
    // lands while the first request is still under way.
    runTask(ann->store->api->post("/test/force", slow));
    auto* resolve = find<QPushButton>(rows[0], "resolveButton");
    QTest::mouseClick(resolve, Qt::LeftButton);
    // The button is disabled as soon as it is clicked, so the second click below sends nothing.
    EXPECT_FALSE(resolve->isEnabled());
    QTest::mouseClick(resolve, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return reportsTab->text() == "reports · 1"; }));
    // This load is answered after any resolve sent before it. A second resolve would already have
    // failed and shown a notice by the time of the check below.
    runTask(ann->store->loadReports());  // answered after anything sent before it
    settle();
    // On failure, every notice is printed, joined with "|".
    EXPECT_TRUE(annWindow.host->snackBarTexts().isEmpty()) << annWindow.host->snackBarTexts().join("|").toStdString();
    rows = annWindow.rows(inbox, "report-");
    ASSERT_EQ(rows.size(), 1u);
    // The remaining row is the plain report.
    EXPECT_EQ(plainOf(find<QLabel>(rows[0], "reportMessage")), "ann: plain");

    // A refused resolve is a notice; the report stays.
    force(*ann, "POST", "/api/admin/reports/" + ann->store->reports.front().id + "/resolve", 500, "not now");
    // This resolve is forced to fail: a notice shows, and the count stays at 1.
    QTest::mouseClick(find<QPushButton>(rows[0], "resolveButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return annWindow.host->snackBarTexts().contains("not now"); }));
    EXPECT_EQ(reportsTab->text(), "reports · 1");
    // A retry on the same row succeeds, which shows the forced failure met only the one request.
    QTest::mouseClick(find<QPushButton>(rows[0], "resolveButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return reportsTab->text() == "reports · 0"; }));
    // With both lists empty, each tab shows its own placeholder text.
    EXPECT_TRUE(annWindow.in(inbox, "noReports")->isVisible());
    QTest::mouseClick(annWindow.in<QPushButton>(inbox, "suggestionsTab"), Qt::LeftButton);
    EXPECT_TRUE(annWindow.in(inbox, "noSuggestions")->isVisible());
    EXPECT_EQ(annWindow.in<QLabel>(inbox, "noSuggestions")->text(), "No suggestions waiting.");
    saveSnapshot(annWindow.host.get(), "inbox", "empty", 900);

    // Resolved reports are gone for good.
    runTask(ann->store->loadReports());
    // A reload from the service comes back empty, so the resolved reports are not merely hidden.
    EXPECT_TRUE(ann->store->reports.empty());
}

TEST_F(InboxE2e, OpensWithWhatTheStoreHeldWhenLoadingFails)
{
    auto ann = ready(owner("ann"));
    auto bob = joiner("bob");
    // Ann's store loads while only this report exists and no suggestions do, so it holds one
    // report and none waiting.
    report(*bob, *ann, "held", "");
    runTask(ann->store->loadReports());
    runTask(ann->store->loadSuggestions());
    // These are filed after Ann's load, so only a fresh load would show them.
    runTask(bob->store->suggestFeature("not yet seen", ""));
    report(*bob, *ann, "not yet seen either", "");

    // The reports fail: a notice, the suggestions are not asked for, and the
    // dialog still opens with the lists held before.
    force(*ann, "GET", "/api/admin/reports", 503, "inbox down");
    // The reports load fails, yet the dialog still opens with the held lists. Reports stay at 1
    // rather than the 2 on the service, and suggestions stay at 0 because they were never asked
    // for.
    DialogWindow annWindow;
    unawaited(showInboxDialog(annWindow.context(), *ann->store));
    ASSERT_TRUE(waitUntil([&] { return annWindow.dialog("inbox-dialog") != nullptr; }));
    EXPECT_TRUE(annWindow.host->snackBarTexts().contains("inbox down"));
    EXPECT_EQ(annWindow.in<QPushButton>("inbox-dialog", "reportsTab")->text(), "reports · 1");
    EXPECT_EQ(annWindow.in<QPushButton>("inbox-dialog", "suggestionsTab")->text(), "suggestions · 0");
    // Closing by the close button removes every dialog from the host.
    annWindow.in<QPushButton>("inbox-dialog", "closeButton")->click();
    ASSERT_TRUE(waitUntil([&] { return annWindow.host->dialogs().empty(); }));

    // The user's own list that cannot load reads "None yet.".
    DialogWindow bobWindow;
    // Bob's own list is forced to fail, and the dialog falls back to its empty placeholder.
    force(*bob, "GET", "/api/suggestions/mine", 500, "mine down");
    unawaited(showSuggestDialog(bobWindow.context(), *bob->store));
    ASSERT_TRUE(waitUntil([&] { return bobWindow.dialog("suggest-dialog") != nullptr; }));
    // The marker: the same list asked for after the dialog's own request,
    // which met the failure (this one gets the list).
    EXPECT_FALSE(runTask(bob->store->mySuggestions()).empty());
    // Lets the dialog's failed request finish being handled before the placeholder is checked.
    settle();
    EXPECT_TRUE(bobWindow.in("suggest-dialog", "noOwnSuggestions")->isVisible());
    EXPECT_TRUE(bobWindow.rows("suggest-dialog", "ownSuggestion-").empty());
    // A failed load of the user's own list shows no notice.
    EXPECT_TRUE(bobWindow.host->snackBarTexts().isEmpty());
}

TEST_F(InboxE2e, DecidedAndDealtWithByKeyboardAlone)
{
    auto ann = ready(owner("ann"));
    auto bob = joiner("bob");
    report(*bob, *ann, "<b>hi</b>", "rude");
    runTask(bob->store->suggestFeature("dark mode", "please"));
    runTask(bob->store->suggestFeature("tabs", ""));

    DialogWindow window;
    const QString inbox = "inbox-dialog";
    unawaited(showInboxDialog(window.context(), *ann->store));
    ASSERT_TRUE(waitUntil([&] { return window.dialog(inbox) != nullptr; }));
    auto* reportsTab = window.in(inbox, "reportsTab");
    auto* suggestionsTab = window.in(inbox, "suggestionsTab");
    // The accessibility probe must report no unusable controls in the dialog.
    EXPECT_EQ(testing::unusableControls(window.dialog(inbox)), QStringList());

    // The tabs: a row of page tabs, the shown one selected.
    EXPECT_EQ(focused(), reportsTab);
    // Each tab is a page tab, named with a comma before the count rather than the visible middle
    // dot.
    EXPECT_EQ(accessibleRole(reportsTab), QAccessible::PageTab);
    EXPECT_EQ(accessibleName(reportsTab), "reports, 1");
    EXPECT_TRUE(accessibleState(reportsTab).selected);
    // The arrow keys move the focus along the tabs without selecting one. Return selects the
    // focused tab.
    press(Qt::Key_Right);
    EXPECT_EQ(focused(), suggestionsTab);
    EXPECT_EQ(accessibleName(suggestionsTab), "suggestions, 2");
    EXPECT_FALSE(accessibleState(suggestionsTab).selected);
    press(Qt::Key_Return);
    EXPECT_TRUE(accessibleState(suggestionsTab).selected);
    EXPECT_FALSE(accessibleState(reportsTab).selected);

    // The rows move with the arrows; each button names its row.
    const auto rows = window.rows(inbox, "suggestion-");
    ASSERT_EQ(rows.size(), 2u);
    // Tab moves the focus from the tab row into the first list row, which is a list item.
    press(Qt::Key_Tab);
    EXPECT_EQ(focused(), rows[0]);
    EXPECT_EQ(accessibleRole(rows[0]), QAccessible::ListItem);
    const QString darkWhen = when(ann->store->suggestions[0].createdAt);
    // A row's name joins the title, "by" the author and the time, followed by ": " and the
    // details.
    EXPECT_EQ(accessibleName(rows[0]), "dark mode, by bob, " + darkWhen + ": please");
    // Down and Up move the focus between rows. Tab from a row then reaches its decline and approve
    // buttons, which name the author and the title.
    press(Qt::Key_Down);
    EXPECT_EQ(focused(), rows[1]);
    EXPECT_TRUE(accessibleName(rows[1]).startsWith("tabs, by bob, "));
    press(Qt::Key_Up);
    press(Qt::Key_Tab);
    EXPECT_EQ(accessibleName(focused()), "Decline bob's suggestion \"dark mode\"");
    press(Qt::Key_Tab);
    EXPECT_EQ(accessibleName(focused()), "Approve bob's suggestion \"dark mode\"");

    // Approved with a note typed in the prompt; the next row takes the focus.
    press(Qt::Key_Return);
    // The prompt opens with the focus on its field, so the note can be typed straight away. Return
    // submits it.
    ASSERT_TRUE(waitUntil([&] { return window.dialog("promptDialog") != nullptr; }));
    EXPECT_EQ(focusedName(), "promptField");
    QTest::keyClicks(focused(), "soon");
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return ann->store->suggestions.size() == 1u; }));
    // Once the approved row leaves, the focus moves to the next row rather than being lost.
    ASSERT_TRUE(waitUntil([&] { return focused() == rows[1]; })) << focusedName().toStdString();

    // Declined through the row's menu, with no note.
    press(Qt::Key_Menu);
    // The menu key opens the row's menu, which takes the focus with "approve" active. Down moves
    // to "decline".
    auto* menu = qobject_cast<QMenu*>(focused());
    ASSERT_TRUE(menu && menu->activeAction());
    EXPECT_EQ(menu->activeAction()->text(), "approve");
    press(Qt::Key_Down);
    EXPECT_EQ(menu->activeAction()->text(), "decline");
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return window.dialog("promptDialog") != nullptr; }));
    EXPECT_EQ(find<QLabel>(window.dialog("promptDialog"), "dialogTitle")->text(), "Decline");
    // Return submits the prompt with an empty note.
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return ann->store->suggestions.empty(); }));
    // With no suggestion rows left, the focus goes back to the suggestions tab.
    ASSERT_TRUE(waitUntil([&] { return focused() == suggestionsTab; })) << focusedName().toStdString();
    // Bob's view confirms both decisions, including the note typed through the prompt.
    const std::vector<Suggestion> mine = runTask(bob->store->mySuggestions());
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0].status, "approved");
    EXPECT_EQ(mine[0].adminNote, "soon");
    EXPECT_EQ(mine[1].status, "declined");

    // The report: its row reads as the message, who reported it and where.
    press(Qt::Key_Left);
    // Left returns to the reports tab, and Space selects it just as Return does.
    press(Qt::Key_Space);
    EXPECT_TRUE(accessibleState(reportsTab).selected);
    press(Qt::Key_Tab);
    const Report& reported = ann->store->reports.front();
    // A report row's name joins the message, the reporter with the reason, the place and the time,
    // separated by commas.
    EXPECT_EQ(accessibleName(focused()), "ann: <b>hi</b>, reported by bob: \"rude\", " + reported.serverName + " / #"
                                             + reported.channelName + ", " + when(reported.createdAt));
    press(Qt::Key_Tab);
    EXPECT_EQ(accessibleName(focused()), "Mark bob's report of ann's message as dealt with");
    press(Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return ann->store->reports.empty(); }));
    // With the last report dealt with, the focus returns to the reports tab and no notice shows.
    ASSERT_TRUE(waitUntil([&] { return focused() == reportsTab; })) << focusedName().toStdString();
    EXPECT_TRUE(window.host->snackBarTexts().isEmpty());
}

}  // namespace
}  // namespace velmarth::screens
