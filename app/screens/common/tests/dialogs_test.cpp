// Failure texts and the common dialogs, driven through their widgets inside
// an overlay host (no service needed).

#include "common/dialogs.h"
#include "common/overlay_host.h"
#include "common/widgets.h"
#include "testing/accessibility_probe.h"
#include "testing/screens_fixture.h"

#include "api.h"
#include "async.h"
#include "crypto_lib.h"
#include "image_standing.h"
#include "e2ee.h"
#include "http_fixture.h"
#include "run_task.h"

#include <QAccessible>
#include <QCoro/QCoroTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <gtest/gtest.h>

namespace velmarth::screens {
namespace {

using namespace std::chrono_literals;
using testing::find;
using testing::saveSnapshot;
using testing::waitUntil;

// Each kind of failure maps to a text. Service, encryption, image and network failures give their
// message as it is, and the two crypto library failures are wrapped in their type name. Anything
// else, here a thrown int, gives the generic sentence.
TEST(FailureText, AsTheViewsShowIt)
{
    const struct {
        std::exception_ptr failure;
        const char* text;
    } cases[] = {
        {std::make_exception_ptr(ApiException(403, "Only admins can do that")), "Only admins can do that"},
        {std::make_exception_ptr(ApiException(502, "Request failed (502)")), "Request failed (502)"},
        {std::make_exception_ptr(E2eeException("Encryption isn't available on this device")),
         "Encryption isn't available on this device"},
        {std::make_exception_ptr(ImageBlocked("That image can't be sent")), "That image can't be sent"},
        {std::make_exception_ptr(CryptoLibException("MLS error: bad epoch")),
         "CryptoLibException(MLS error: bad epoch)"},
        {std::make_exception_ptr(CryptoLibPanic("broke off")), "CryptoLibPanic(broke off)"},
        {std::make_exception_ptr(NetworkError("Connection refused")), "Connection refused"},
        {std::make_exception_ptr(42), "Something went wrong."},
    };
    // The expected text is attached to each check, so a mismatch names its case.
    for (const auto& c : cases) EXPECT_EQ(failureText(c.failure), QString::fromUtf8(c.text)) << c.text;
}

// A window with an overlay host over a plain content widget.
class Dialogs : public ::testing::Test {
protected:
    OverlayHost host;
    QWidget* content = new QWidget;

    void SetUp() override
    {
        // content is created bare and handed to the host here.
        host.setContent(content);
        host.resize(1280, 720);
        host.show();
        // Processing events lets the shown host lay itself out before the checks read geometry and
        // focus.
        QApplication::processEvents();
    }

    OverlayDialog* topDialog() const
    {
        const auto open = host.dialogs();
        return open.empty() ? nullptr : open.back();
    }

    // Waits for a task from outside a coroutine: a helper coroutine stores the result and sets a
    // shared flag, which the caller polls for up to 5 s. If the wait times out, the result stays
    // empty and the expectation fails.
    template <typename T>
    std::optional<T> finish(QCoro::Task<T>& task)
    {
        std::optional<T> out;
        // The flag is shared, so it stays valid if the helper coroutine is still pending when
        // finish returns.
        auto done = std::make_shared<bool>(false);
        [](QCoro::Task<T>& t, std::optional<T>& o, std::shared_ptr<bool> d) -> QCoro::Task<void> {
            o = co_await t;
            *d = true;
        }(task, out, done);
        EXPECT_TRUE(waitUntil([&] { return *done; }, 5s));
        return out;
    }
};

TEST_F(Dialogs, ConfirmIsTrueOnlyForTheActionButton)
{
    enum class How { Action, Cancel, Scrim, Escape };
    // Each pass opens a fresh confirm and closes it in one of four ways. Only the action button
    // answers true, and every way leaves no dialog open.
    for (const How how : {How::Action, How::Cancel, How::Scrim, How::Escape}) {
        auto task = confirm(content, "Delete channel", "Delete #general? <b>All</b> of it.", "Delete");
        OverlayDialog* dialog = topDialog();
        ASSERT_TRUE(dialog);
        // The body contains markup but must be shown as plain text, so the <b> is shown as typed.
        EXPECT_EQ(find<QLabel>(dialog, "confirmBody")->textFormat(), Qt::PlainText);
        EXPECT_EQ(find<QPushButton>(dialog, "confirmButton")->property("destructive").toBool(), true);
        QAccessibleInterface* access = QAccessible::queryAccessibleInterface(dialog);
        ASSERT_TRUE(access);
        EXPECT_EQ(access->role(), QAccessible::Dialog);
        EXPECT_EQ(access->text(QAccessible::Name), "Delete channel");
        if (how == How::Action) saveSnapshot(&host, "dialogs", "confirm", 1280);
        switch (how) {
        case How::Action:
            QTest::mouseClick(find<QPushButton>(dialog, "confirmButton"), Qt::LeftButton);
            break;
        case How::Cancel:
            QTest::mouseClick(find<QPushButton>(dialog, "cancelButton"), Qt::LeftButton);
            break;
        case How::Scrim:
            // A click at (5,5) on the host hits the scrim rather than the dialog.
            QTest::mouseClick(find<QWidget>(&host, "scrim"), Qt::LeftButton, {}, QPoint(5, 5));
            break;
        case How::Escape:
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
            break;
        }
        // The way of closing is printed as a number, so a failure shows which pass broke.
        EXPECT_EQ(finish(task), std::optional<bool>(how == How::Action)) << int(how);
        EXPECT_TRUE(host.dialogs().empty());
    }
}

TEST_F(Dialogs, ByKeyboardTheyOpenOnTheirFirstControlAndGiveTheFocusBack)
{
    auto* opener = textButton("open", false, content);
    opener->show();
    opener->setFocus();
    ASSERT_TRUE(opener->hasFocus());
    auto focused = [] { return QApplication::focusWidget(); };
    // Listening starts before the confirm opens, so the DialogStart event is heard.
    testing::AccessibleEvents heard;

    // A confirm starts on the safe answer and says its question.
    auto asked = confirm(content, "Delete channel", "Delete #general? All of it.", "Delete");
    OverlayDialog* dialog = topDialog();
    ASSERT_TRUE(dialog);
    ASSERT_FALSE(heard.heard().empty());
    EXPECT_EQ(heard.heard().back().type, QAccessible::DialogStart);
    EXPECT_EQ(heard.heard().back().name, "Delete channel");
    EXPECT_EQ(testing::accessibleOf(dialog)->text(QAccessible::Description), "Delete #general? All of it.");
    // Focus opens on cancelButton, the safe answer, and one Tab reaches the action.
    EXPECT_EQ(focused()->objectName(), "cancelButton");
    QTest::keyClick(focused(), Qt::Key_Tab);
    EXPECT_EQ(focused()->objectName(), "confirmButton");
    EXPECT_EQ(testing::accessibleName(focused()), "Delete");
    QTest::keyClick(focused(), Qt::Key_Return);
    EXPECT_EQ(finish(asked), std::optional<bool>(true));
    // After the dialog closes, focus goes back to the button that had it before.
    EXPECT_EQ(focused(), opener);

    // A prompt starts in its field; the typed answer comes back, and so does the focus.
    auto named = promptForText(content, "Server name", "Create server");
    ASSERT_TRUE(topDialog());
    EXPECT_EQ(focused()->objectName(), "promptField");
    EXPECT_EQ(testing::accessibleName(focused()), "Server name");
    QTest::keyClicks(focused(), "  Den ");
    QTest::keyClick(focused(), Qt::Key_Return);
    // The outer optional says the task finished and the inner one says text was submitted rather
    // than cancelled. The padding around "Den" is trimmed.
    EXPECT_EQ(finish(named), std::optional<std::optional<QString>>(QString("Den")));
    EXPECT_EQ(focused(), opener);
}

TEST_F(Dialogs, PromptTrimsAndKeepsBlankSubmitsOpenUnlessAllowed)
{
    {
        auto task = promptForText(content, "Server name", "Create server");
        OverlayDialog* dialog = topDialog();
        auto* field = find<QLineEdit>(dialog, "promptField");
        ASSERT_TRUE(field);
        EXPECT_TRUE(field->hasFocus());
        EXPECT_EQ(field->accessibleName(), "Server name");
        // With only spaces in the field, neither Return nor a click on submit closes the dialog.
        QTest::keyClicks(field, "   ");
        QTest::keyClick(field, Qt::Key_Return);
        QTest::mouseClick(find<QPushButton>(dialog, "submitButton"), Qt::LeftButton);
        QApplication::processEvents();
        EXPECT_EQ(topDialog(), dialog) << "a blank submit closed the dialog";
        // This is typed after the spaces, so the field holds "   my server  " and the answer trims
        // to "my server".
        QTest::keyClicks(field, "my server  ");
        saveSnapshot(&host, "dialogs", "prompt", 1280);
        QTest::keyClick(field, Qt::Key_Return);
        EXPECT_EQ(finish(task), std::optional<std::optional<QString>>(QString("my server")));
    }
    {
        // allowEmpty lets an initial value of two spaces submit as the empty string.
        auto task = promptForText(content, "Note", "Decide",
                                  {.action = "Save", .allowEmpty = true, .initial = "  ", .maxLines = 1});
        QTest::mouseClick(find<QPushButton>(topDialog(), "submitButton"), Qt::LeftButton);
        EXPECT_EQ(finish(task), std::optional<std::optional<QString>>(QString("")));
    }
    {
        // With maxLines set to 4 the field is a QPlainTextEdit, where Return adds a line break
        // instead of submitting.
        auto task = promptForText(content, "Details", "Suggest",
                                  {.action = "Create", .allowEmpty = false, .initial = "", .maxLines = 4});
        auto* field = find<QPlainTextEdit>(topDialog(), "promptField");
        ASSERT_TRUE(field);
        // Tab leaves the field for the buttons and comes round to it.
        QTest::keyClick(field, Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), find<QPushButton>(topDialog(), "cancelButton"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), field);
        EXPECT_EQ(field->toPlainText(), "");
        QTest::keyClicks(field, "line one");
        QTest::keyClick(field, Qt::Key_Return);
        QTest::keyClicks(field, "line two ");
        QTest::mouseClick(find<QPushButton>(topDialog(), "submitButton"), Qt::LeftButton);
        // Only the ends are trimmed, so the trailing space goes while the newline between the
        // lines stays.
        EXPECT_EQ(finish(task), std::optional<std::optional<QString>>(QString("line one\nline two")));
    }
    {
        auto task = promptForText(content, "Name", "Rename",
                                  {.action = "Create", .allowEmpty = false, .initial = "old", .maxLines = 1});
        EXPECT_EQ(find<QLineEdit>(topDialog(), "promptField")->text(), "old");
        QTest::mouseClick(find<QPushButton>(topDialog(), "cancelButton"), Qt::LeftButton);
        // Cancel gives a finished task whose inner optional is empty, unlike the empty string that
        // an allowed blank submit gives.
        EXPECT_EQ(finish(task), std::optional<std::optional<QString>>(std::in_place, std::nullopt));
    }
}

TEST_F(Dialogs, TabGoesRoundTheDialogAndNeverLeavesIt)
{
    auto task = promptForText(content, "Server name", "Create server");
    OverlayDialog* dialog = topDialog();
    ASSERT_TRUE(dialog);
    QWidget* field = find<QLineEdit>(dialog, "promptField");
    QWidget* cancel = find<QPushButton>(dialog, "cancelButton");
    QWidget* submit = find<QPushButton>(dialog, "submitButton");
    ASSERT_EQ(QApplication::focusWidget(), field);
    // Forwards past the last control comes the first; backwards past the
    // first, the last.
    const struct {
        bool back;
        QWidget* lands;
    } steps[] = {{false, cancel}, {false, submit}, {false, field}, {true, submit}, {true, cancel}, {true, field}};
    for (const auto& step : steps) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, step.back ? Qt::ShiftModifier : Qt::NoModifier);
        EXPECT_EQ(QApplication::focusWidget(), step.lands)
            << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "nothing");
    }
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    // Escape dismisses the prompt, and finish collects the task before the test ends.
    finish(task);
}

TEST_F(Dialogs, ADialogWhoseWindowGoesAnswersDismissed)
{
    auto host2 = std::make_unique<OverlayHost>();
    auto* inner = new QWidget;
    host2->setContent(inner);
    host2->show();
    auto task = confirm(inner, "Leave", "Leave the server?", "Leave");
    // Destroying the window under an open confirm makes it answer false, the same as a dismissal.
    host2.reset();
    EXPECT_EQ(finish(task), std::optional<bool>(false));
}

TEST_F(Dialogs, RunGuardedShowsTheFailureWhileItsViewIsShown)
{
    // The failure comes after a short sleep, so it arrives after runGuarded has returned.
    auto failing = []() -> QCoro::Task<void> {
        co_await QCoro::sleepFor(10ms);
        throw ApiException(409, "<b>taken</b>");
    };
    auto run = runGuarded(content, failing);
    ASSERT_TRUE(waitUntil([&] { return !host.snackBarTexts().isEmpty(); }, 5s));
    // The markup in the message is kept as typed and shown as plain text.
    EXPECT_EQ(host.snackBarTexts(), QStringList{"<b>taken</b>"});
    auto* text = find<QLabel>(&host, "snackBarText");
    EXPECT_EQ(text->textFormat(), Qt::PlainText);
    QAccessibleInterface* access = QAccessible::queryAccessibleInterface(find<QWidget>(&host, "snackBar"));
    EXPECT_EQ(access->role(), QAccessible::AlertMessage);
    saveSnapshot(&host, "dialogs", "snack_bar", 1280);

    // It goes by itself after about four seconds.
    EXPECT_TRUE(waitUntil([&] { return host.snackBarTexts().isEmpty(); }, 6s));

    // A view gone meanwhile (a sign-out) shows nothing.
    auto* doomed = new QWidget(content);
    doomed->show();
    auto later = runGuarded(doomed, failing);
    // The view is deleted before its task fails, so no snack bar appears for that failure.
    delete doomed;
    velmarth::testing::runTask(std::move(later), 5s);  // its failure has come and gone
    EXPECT_TRUE(host.snackBarTexts().isEmpty());

    // A task that succeeds shows nothing.
    auto fine = runGuarded(content, []() -> QCoro::Task<void> { co_return; });
    velmarth::testing::runTask(std::move(fine), 5s);
    EXPECT_TRUE(host.snackBarTexts().isEmpty());
}

// Terms from a loopback service: the text, and the fallback sentence for a
// refused connection, a bad status, a body that is not UTF-8 and an answer
// that trickles in slower than the limit.
class Terms : public Dialogs {
protected:
    // The terms may be shown in a QTextEdit or a QLabel. The "<no dialog>" marker tells a missing
    // dialog apart from empty text.
    QString shownTerms()
    {
        OverlayDialog* dialog = topDialog();
        if (!dialog) return "<no dialog>";
        if (auto* view = find<QTextEdit>(dialog, "termsText")) return view->toPlainText();
        if (auto* label = find<QLabel>(dialog, "termsText")) return label->text();
        return {};
    }
    bool termsShown()
    {
        OverlayDialog* dialog = topDialog();
        // Loading is asynchronous, so callers wait for termsText to exist before reading it.
        return dialog && find<QWidget>(dialog, "termsText");
    }
    void close()
    {
        QTest::mouseClick(find<QPushButton>(topDialog(), "closeButton"), Qt::LeftButton);
        // Processing events lets the close take effect before the check that no dialog is left.
        QApplication::processEvents();
        EXPECT_TRUE(host.dialogs().empty());
    }
};

TEST_F(Terms, ShowsTheServiceTextAsPlainText)
{
    velmarth::testing::HttpFixture service;
    // The body holds markup and non-ASCII letters, and both must come through as plain text.
    service.enqueue(velmarth::testing::HttpReply::text(200, "Be kind.\n<b>No</b> spam.\nünïcødé", "text/plain"));
    auto task = showTermsDialog(content, service.url());
    ASSERT_TRUE(topDialog());
    EXPECT_EQ(topDialog()->accessibleName(), "Terms of use");
    ASSERT_TRUE(waitUntil([&] { return termsShown(); }, 5s));
    EXPECT_EQ(shownTerms(), "Be kind.\n<b>No</b> spam.\nünïcødé");
    ASSERT_EQ(service.requests().size(), 1u);
    // The text is fetched from /terms.txt without an authorization header.
    EXPECT_EQ(service.requests()[0].path(), "/terms.txt");
    EXPECT_FALSE(service.requests()[0].header("authorization"));
    saveSnapshot(&host, "dialogs", "terms", 1280);
    close();
}

TEST_F(Terms, FallsBackToTheAddressWhenNothingUsableComes)
{
    velmarth::testing::HttpFixture service;
    service.enqueue(velmarth::testing::HttpReply::text(404, "not here"));
    // The length is given so the bytes are taken as they are. Replies are served in queue order:
    // the 404 first, then this one.
    service.enqueue(velmarth::testing::HttpReply::text(200, QByteArray("bad \xff\xfe bytes", 13)));
    // The fallback points to /terms.html at the same address.
    const QString fallback = "Couldn't load the terms. Read them at " + service.url() + "/terms.html";
    for (const char* why : {"status", "not UTF-8"}) {
        testing::AccessibleEvents heard;
        auto task = showTermsDialog(content, service.url());
        ASSERT_TRUE(waitUntil([&] { return termsShown(); }, 5s)) << why;
        EXPECT_EQ(shownTerms(), fallback) << why;
        EXPECT_EQ(heard.alerts(), QStringList{fallback}) << why;
        close();
    }
    // Nothing listens on loopback port 1, which covers the refused-connection case.
    auto task = showTermsDialog(content, "http://127.0.0.1:1");
    ASSERT_TRUE(waitUntil([&] { return termsShown(); }, 5s));
    EXPECT_EQ(shownTerms(), "Couldn't load the terms. Read them at http://127.0.0.1:1/terms.html");
    saveSnapshot(&host, "dialogs", "terms_fallback", 1280);
    close();
}

TEST_F(Terms, TheLimitCoversTheWholeExchangeNotJustIdleTime)
{
    // Headers at once, then a byte every 50 ms: never idle, never done.
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    QTimer trickle;
    QList<QTcpSocket*> clients;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        QTcpSocket* socket = server.nextPendingConnection();
        clients << socket;
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
            // Every request gets headers that promise 100000 bytes, which the trickle never
            // delivers.
            socket->readAll();
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\n");
        });
    });
    QObject::connect(&trickle, &QTimer::timeout, [&] {
        for (QTcpSocket* s : clients) s->write("x");
    });
    // A byte every 50 ms keeps the connection from going idle, so only a limit of 600 ms on the
    // whole exchange can end it.
    trickle.start(50);
    const QString url = QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort());
    auto task = showTermsDialog(content, url, 600ms);
    // Right after opening, the terms are still loading.
    EXPECT_FALSE(termsShown());
    ASSERT_TRUE(waitUntil([&] { return termsShown(); }, 5s));
    EXPECT_EQ(shownTerms(), "Couldn't load the terms. Read them at " + url + "/terms.html");
    close();
}

TEST_F(Terms, ClosingEarlyDropsTheLateAnswer)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    // The service never answers; the limit cuts the exchange off, and the
    // client has handed its (empty) answer on before the service sees that.
    bool cutOff = false;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        QTcpSocket* socket = server.nextPendingConnection();
        QObject::connect(socket, &QTcpSocket::disconnected, [&] { cutOff = true; });
    });
    const QString url = QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort());
    // The dialog is closed while the 300 ms limit is still running, and the late empty answer must
    // not bring a dialog back.
    auto task = showTermsDialog(content, url, 300ms);
    saveSnapshot(&host, "dialogs", "terms_loading", 1280);
    ASSERT_TRUE(topDialog());
    close();
    // The wait lasts until the socket is closed, which happens after the late answer, and only
    // then is the host checked for dialogs.
    ASSERT_TRUE(waitUntil([&] { return cutOff; }, 5s));
    EXPECT_TRUE(host.dialogs().empty());
}

TEST_F(Dialogs, DrawerAndScrim)
{
    auto* drawer = new QFrame;
    drawer->setProperty("role", QStringLiteral("drawer"));
    // A drawer 300 wide on the right edge of the 1280 by 720 host starts at x 980 and spans the
    // full height.
    host.openDrawer(drawer, Qt::RightEdge, 300);
    QApplication::processEvents();
    EXPECT_EQ(host.drawer(), drawer);
    EXPECT_EQ(drawer->geometry(), QRect(1280 - 300, 0, 300, 720));
    // A click on the scrim closes the drawer and hides the scrim.
    QTest::mouseClick(find<QWidget>(&host, "scrim"), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_FALSE(host.drawer());
    EXPECT_FALSE(find<QWidget>(&host, "scrim")->isVisible());
}

TEST_F(Dialogs, ADialogFromTheDrawerDimsAndBlocksTheDrawer)
{
    // A confirmation opened from the member drawer (kick) is modal: the
    // drawer under it is dimmed and its buttons can't start another flow.
    auto* drawer = new QFrame;
    auto* kick = new QPushButton("kick", drawer);
    kick->setGeometry(10, 10, 100, 30);
    host.openDrawer(drawer, Qt::RightEdge, 300);
    QApplication::processEvents();
    // Host coordinates of a point on kick, used to check which widget is on top there.
    const QPoint onKick = kick->mapTo(&host, QPoint(5, 5));
    EXPECT_EQ(host.childAt(onKick), kick);

    auto task = confirm(kick, "Kick bob?", "They will lose access to this server.", "Kick");
    ASSERT_TRUE(topDialog());
    QApplication::processEvents();
    // While the confirm is open, the scrim lies above kick, so a click there cannot start another
    // flow; the drawer stays open underneath.
    EXPECT_EQ(host.childAt(onKick), find<QWidget>(&host, "scrim"));
    EXPECT_EQ(host.drawer(), drawer);

    QTest::mouseClick(find<QPushButton>(topDialog(), "cancelButton"), Qt::LeftButton);
    EXPECT_EQ(finish(task), std::optional<bool>(false));
    QApplication::processEvents();
    // After the dialog closes, the drawer is still open and kick can be reached again.
    EXPECT_EQ(host.drawer(), drawer);
    EXPECT_EQ(host.childAt(onKick), kick);
}

}  // namespace
}  // namespace velmarth::screens
