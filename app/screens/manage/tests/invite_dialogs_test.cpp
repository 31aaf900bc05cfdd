// The invite dialogs: the invite line and the choice tables as tables; the
// create, copy, join and revoke flows with two real stores against a real
// local service, through the widgets; failures kept inside the dialogs.

#include "common/overlay_host.h"
#include "manage/invite_dialogs.h"
#include "manage/tests/key_presses.h"
#include "testing/accessibility_probe.h"
#include "testing/screens_fixture.h"

#include "async.h"
#include "chat_store.h"
#include "run_task.h"
#include "wait_until.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

namespace velmarth::screens {
namespace {

using namespace std::chrono_literals;
using testing::accessibleName;
using testing::accessibleRole;
using testing::AccessibleEvents;
using testing::Client;
using testing::find;
using testing::focused;
using testing::focusedName;
using testing::press;
using testing::saveSnapshot;
using testing::waitUntil;
using velmarth::testing::settle;
using velmarth::testing::runTask;
using velmarth::testing::settle;

// One minute in microseconds, the unit UtcTime::fromMicros uses.
constexpr int64_t kMinute = 60'000'000;

TEST(InviteLine, UsesAndTimeLeftInWholeUnits)
{
    // A fixed "now", so each expiry is an exact offset from it and the expected text cannot depend
    // on the clock.
    const UtcTime now = UtcTime::fromMicros(1'800'000'000'000'000);
    auto at = [&](int64_t micros) { return std::optional<UtcTime>(UtcTime::fromMicros(now.micros() + micros)); };
    struct Case {
        const char* name;
        InviteInfo invite;
        const char* want;
    };
    // The expectations pin the rounding: time left is shown in the largest whole unit, rounded
    // down (26 hours is "1d", a second short of an hour is "59m"). Anything under a minute, even a
    // past expiry, still reads "1m". Uses read "N of M uses" only with a limit.
    const Case cases[] = {
        {"limited, 26 hours",
         {.expiresAt = at(26 * 60 * kMinute), .maxUses = 5, .uses = 2},
         "2 of 5 uses · expires in 1d"},
        {"no limit, no expiry", {.uses = 3}, "3 uses · never expires"},
        {"limit, no expiry", {.maxUses = 1}, "0 of 1 uses · never expires"},
        {"30 seconds", {.expiresAt = at(kMinute / 2), .uses = 0}, "0 uses · expires in 1m"},
        {"expired", {.expiresAt = at(-5 * kMinute), .uses = 4}, "4 uses · expires in 1m"},
        {"90 minutes", {.expiresAt = at(90 * kMinute), .maxUses = 10}, "0 of 10 uses · expires in 1h"},
        {"exactly an hour", {.expiresAt = at(60 * kMinute)}, "0 uses · expires in 1h"},
        {"a second short of an hour", {.expiresAt = at(60 * kMinute - 1'000'000)}, "0 uses · expires in 59m"},
        {"a second short of a day", {.expiresAt = at(24 * 60 * kMinute - 1'000'000)}, "0 uses · expires in 23h"},
        {"exactly a day", {.expiresAt = at(24 * 60 * kMinute)}, "0 uses · expires in 1d"},
        {"seven days less a minute", {.expiresAt = at(7 * 24 * 60 * kMinute - kMinute)}, "0 uses · expires in 6d"},
        {"a year", {.expiresAt = at(365 * 24 * 60 * kMinute)}, "0 uses · expires in 365d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(c.invite, now), QString::fromUtf8(c.want));
    }
}

TEST(InviteChoices, InTheirOrderWithNoneLast)
{
    auto labels = [](const std::vector<InviteChoice>& choices) {
        QStringList out;
        for (const auto& [value, label] : choices) out << label + "=" + (value ? QString::number(*value) : "none");
        return out;
    };
    // The values are minutes (1440 is 24 × 60, 10080 is 7 × 1440), and the unlimited choice has no
    // value and comes last.
    EXPECT_EQ(labels(inviteExpiryChoices()),
              (QStringList{"30 minutes=30", "1 hour=60", "1 day=1440", "7 days=10080", "Never=none"}));
    EXPECT_EQ(labels(inviteUseChoices()),
              (QStringList{"1 use=1", "5 uses=5", "10 uses=10", "25 uses=25", "No limit=none"}));
}

TEST(InvitePreviewLine, CountsOrSaysAlreadyAMember)
{
    struct Case {
        InvitePreview preview;
        const char* want;
    };
    const Case cases[] = {
        {{.memberCount = 1}, "1 member"},
        {{.memberCount = 0}, "0 members"},
        {{.memberCount = 12}, "12 members"},
        {{.memberCount = 1, .alreadyMember = true}, "You're already a member."},
    };
    // One member is singular, zero and twelve are plural, and being a member already replaces the
    // count.
    for (const Case& c : cases) EXPECT_EQ(previewMembersText(c.preview), c.want);
}

// A bare window with an overlay host, for a dialog on one store.
struct DialogWindow : testing::HostWindow {
    explicit DialogWindow(int width = 800) : HostWindow(nullptr, width) {}
    // The topmost dialog of the host, or null; in() and the helpers below then return null or
    // false, so waits can poll before a dialog appears.
    OverlayDialog* dialog() const { return top(); }
    template <typename T = QWidget>
    T* in(const QString& name) const
    {
        return dialog() ? find<T>(dialog(), name) : nullptr;
    }
    bool shown(const QString& name) const
    {
        QWidget* w = in(name);
        return w && w->isVisible();
    }
    QString text(const QString& name) const
    {
        auto* label = in<QLabel>(name);
        return label ? label->text() : QString();
    }
    void click(const QString& name) const
    {
        auto* button = in<QPushButton>(name);
        // An ASSERT inside a helper returns only from the helper, so a missing button fails the
        // test without stopping it here.
        ASSERT_TRUE(button) << name.toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
    }
    // The rows of the invite list, in the order shown.
    std::vector<QWidget*> inviteRows() const
    {
        std::vector<QWidget*> rows;
        QWidget* list = in("invitesList");
        if (!list || !list->isVisible()) return rows;
        // Only direct, visible children named "invite-…" are rows. They are sorted by y because
        // the order findChildren returns need not match the order on screen.
        for (QWidget* w : list->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            if (w->objectName().startsWith("invite-") && w->isVisible()) rows.push_back(w);
        std::sort(rows.begin(), rows.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
        return rows;
    }
    static QString rowLine(QWidget* row) { return find<QLabel>(row, "inviteLine")->text(); }
};

class InviteE2e : public testing::ScreensTest {
protected:
    // Started as main starts it, so that its window shows the home screen.
    std::unique_ptr<Client> joiner(const QString& name) { return ScreensTest::joiner(name, started()); }
    // The first account with a second server of its own, open.
    std::unique_ptr<Client> ownerOf(const QString& serverName)
    {
        // Creating the server is expected to make it current, so the wait ends when the store's
        // current server carries the new name.
        auto c = ready(owner("ann"));
        runTask(c->store->createServer(serverName), 30s);
        EXPECT_TRUE(waitUntil([&] { return c->store->current && c->store->current->summary.name == serverName; }));
        return c;
    }
    static void force(Client& c, const QString& method, const QString& path, int status, Json body, int delayMs = 0)
    {
        // With no delay the status and body are forced as the base fixture does. With a delay only
        // the method, path and delay are posted to the test hook, so the request is held back, not
        // failed.
        if (delayMs <= 0) return ScreensTest::force(c, method, path, status, std::move(body));
        const Json hook{{"method", method.toStdString()}, {"path", path.toStdString()}, {"delay_ms", delayMs}};
        runTask(c.store->api->post("/test/force", hook));
    }
    // Built from whichever server is current, so it must be called while the server under test is
    // open.
    static QString invitesPath(Client& c) { return "/api/servers/" + c.store->current->summary.id + "/invites"; }
};

TEST_F(InviteE2e, CreateCopyJoinAndRevoke)
{
    // Markup in the server name checks that it is shown literally in titles and previews (see the
    // PlainText check for Bob).
    auto ann = ownerOf("<b>x</b>");
    auto bob = joiner("bob");
    DialogWindow annWindow;
    // The dialog's task runs on its own; the test drives it through the widgets and reads the
    // results from them.
    unawaited(showInviteDialog(annWindow.context(), *ann->store));
    ASSERT_TRUE(waitUntil([&] { return annWindow.shown("invitesEmpty"); }));
    EXPECT_EQ(annWindow.text("dialogTitle"), "Invite friends to <b>x</b>");
    EXPECT_EQ(annWindow.text("invitesEmpty"), "No active invites.");
    EXPECT_EQ(annWindow.in<QComboBox>("expiryBox")->currentText(), "1 day");
    EXPECT_EQ(annWindow.in<QComboBox>("usesBox")->currentText(), "5 uses");
    EXPECT_FALSE(annWindow.shown("inviteLink"));
    EXPECT_EQ(annWindow.in<QPushButton>("createInviteButton")->text(), "Create invite link");
    saveSnapshot(annWindow.host.get(), "invites", "empty", 800);

    // A link with the defaults, shown once, copied.
    annWindow.click("createInviteButton");
    // The new row and the shown link arrive separately, so both are awaited before reading the
    // link.
    ASSERT_TRUE(waitUntil([&] { return annWindow.inviteRows().size() == 1u && annWindow.shown("inviteLink"); }));
    const QString first = annWindow.text("inviteLink");
    EXPECT_TRUE(first.startsWith(origin() + "/#/invite/")) << first.toStdString();
    EXPECT_EQ(annWindow.in<QPushButton>("createInviteButton")->text(), "Create another link");
    EXPECT_TRUE(annWindow.in<QPushButton>("createInviteButton")->isEnabled());
    EXPECT_EQ(find<QLabel>(annWindow.inviteRows()[0], "inviteCreator")->text(), "Created by ann");
    EXPECT_TRUE(DialogWindow::rowLine(annWindow.inviteRows()[0]).startsWith("0 of 5 uses · expires in "));
    EXPECT_EQ(annWindow.in<QPushButton>("copyButton")->text(), "Copy");
    annWindow.click("copyButton");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), first);
    EXPECT_EQ(annWindow.in<QPushButton>("copyButton")->text(), "Copied");
    saveSnapshot(annWindow.host.get(), "invites", "link", 800);

    // "Never" and "No limit" send none for both; a new link turns "Copied" back.
    auto* expiry = annWindow.in<QComboBox>("expiryBox");
    auto* uses = annWindow.in<QComboBox>("usesBox");
    // The last entry of each box is the unlimited choice, matching the order fixed by
    // InviteChoices.
    expiry->setCurrentIndex(expiry->count() - 1);
    uses->setCurrentIndex(uses->count() - 1);
    EXPECT_EQ(expiry->currentText(), "Never");
    EXPECT_EQ(uses->currentText(), "No limit");
    annWindow.click("createInviteButton");
    ASSERT_TRUE(waitUntil([&] { return annWindow.inviteRows().size() == 2u; }));
    const QString second = annWindow.text("inviteLink");
    EXPECT_NE(second, first);
    EXPECT_EQ(annWindow.in<QPushButton>("copyButton")->text(), "Copy");
    QStringList lines;
    for (QWidget* row : annWindow.inviteRows()) lines << DialogWindow::rowLine(row);
    // Checked by content rather than position, since only the set of two rows is known here.
    EXPECT_TRUE(lines.contains("0 uses · never expires")) << lines.join(" | ").toStdString();
    saveSnapshot(annWindow.host.get(), "invites", "list", 800);
    saveSnapshot(annWindow.host.get(), "invites", "list", 1280);

    // Bob pastes the first link, previews and joins.
    DialogWindow bobWindow;
    unawaited(showJoinServerDialog(bobWindow.context(), *bob->store));
    ASSERT_TRUE(waitUntil([&] { return bobWindow.dialog() != nullptr; }));
    auto* field = bobWindow.in<QLineEdit>("join-link");
    EXPECT_TRUE(field->hasFocus());
    EXPECT_EQ(field->placeholderText(), "Paste the link a friend sent you");
    EXPECT_EQ(bobWindow.in<QPushButton>("joinButton")->text(), "Continue");
    saveSnapshot(bobWindow.host.get(), "join", "empty", 800);
    // Bob pastes the full link Ann was shown, typed key by key into the focused field.
    QTest::keyClicks(field, first);
    bobWindow.click("joinButton");
    ASSERT_TRUE(waitUntil([&] { return bobWindow.shown("previewServerName"); }));
    EXPECT_EQ(bobWindow.text("previewServerName"), "<b>x</b>");
    EXPECT_EQ(bobWindow.in<QLabel>("previewServerName")->textFormat(), Qt::PlainText);
    EXPECT_EQ(bobWindow.text("previewMembers"), "1 member");
    EXPECT_FALSE(field->isVisible());
    EXPECT_EQ(bobWindow.in<QPushButton>("joinButton")->text(), "Join server");
    saveSnapshot(bobWindow.host.get(), "join", "preview", 800);
    // The field went with the preview: Enter now joins, it doesn't cancel.
    EXPECT_TRUE(bobWindow.in<QPushButton>("joinButton")->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    // Joining loads the server for Bob, so the wait gets a longer timeout.
    ASSERT_TRUE(waitUntil([&] { return bobWindow.dialog() == nullptr; }, 30s));
    ASSERT_TRUE(bob->store->current);
    EXPECT_EQ(bob->store->current->summary.name, "<b>x</b>");
    const QString serverId = bob->store->current->summary.id;
    EXPECT_TRUE(std::any_of(bob->store->servers.begin(), bob->store->servers.end(),
                            [&](const ServerSummary& s) { return s.id == serverId; }));

    // Ann revokes the first invite: its row goes.
    std::vector<InviteInfo> invites = runTask(ann->store->listInvites());
    // Only the first invite had a use limit (5 uses by default), and Bob's join counts as its one
    // use.
    const auto limited = std::find_if(invites.begin(), invites.end(), [](const InviteInfo& i) { return i.maxUses; });
    ASSERT_NE(limited, invites.end());
    EXPECT_EQ(limited->uses, 1);
    // Rows are named "invite-" plus the invite's id, which is how the test finds the exact row to
    // revoke.
    QWidget* row = annWindow.in("invite-" + limited->id);
    ASSERT_TRUE(row);
    QTest::mouseClick(find<QPushButton>(row, "revokeButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return annWindow.inviteRows().size() == 1u; }));
    EXPECT_EQ(DialogWindow::rowLine(annWindow.inviteRows()[0]), "0 uses · never expires");
    EXPECT_FALSE(annWindow.shown("inviteError"));

    // The revoked link now fails inside the join dialog, which stays open.
    DialogWindow carlWindow;
    auto carl = joiner("carl");
    unawaited(showJoinServerDialog(carlWindow.context(), *carl->store));
    ASSERT_TRUE(waitUntil([&] { return carlWindow.dialog() != nullptr; }));
    QTest::keyClicks(carlWindow.in<QLineEdit>("join-link"), first);
    QTest::keyClick(carlWindow.in<QLineEdit>("join-link"), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return carlWindow.shown("joinError"); }));
    EXPECT_FALSE(carlWindow.text("joinError").isEmpty());
    // After a failed look-up the field stays and the button stays enabled, so Carl can paste
    // another link.
    EXPECT_TRUE(carlWindow.shown("join-link"));
    EXPECT_TRUE(carlWindow.in<QPushButton>("joinButton")->isEnabled());
    saveSnapshot(carlWindow.host.get(), "join", "error", 800);

    // A look-up that works clears the error; an accept the service then
    // refuses shows its text in the dialog.
    auto* carlField = carlWindow.in<QLineEdit>("join-link");
    carlField->clear();
    QTest::keyClicks(carlField, second);
    carlWindow.click("joinButton");
    ASSERT_TRUE(waitUntil([&] { return carlWindow.shown("previewServerName"); }));
    EXPECT_FALSE(carlWindow.shown("joinError"));
    EXPECT_EQ(carlWindow.text("previewMembers"), "2 members");
    // Forced only for the accept call, after a preview that worked. The markup in the error checks
    // that the service's text is shown literally.
    force(*carl, "POST", "/api/invites/accept", 410, Json{{"error", "This invite has <i>expired</i>."}});
    carlWindow.click("joinButton");
    ASSERT_TRUE(waitUntil([&] { return carlWindow.shown("joinError"); }));
    EXPECT_EQ(carlWindow.text("joinError"), "This invite has <i>expired</i>.");
    EXPECT_EQ(carlWindow.in<QLabel>("joinError")->textFormat(), Qt::PlainText);
    EXPECT_TRUE(carlWindow.dialog());
    EXPECT_EQ(carlWindow.in<QPushButton>("joinButton")->text(), "Join server");
    EXPECT_TRUE(carlWindow.in<QPushButton>("joinButton")->hasFocus());
    // The refused accept must not leave Carl on Ann's server.
    EXPECT_FALSE(carl->store->current && carl->store->current->summary.id == serverId);
    carlWindow.click("cancelButton");
    ASSERT_TRUE(waitUntil([&] { return carlWindow.dialog() == nullptr; }));
}

TEST_F(InviteE2e, TheDialogActsOnItsServerOnlyAndRevokesOnce)
{
    auto ann = ownerOf("Second");
    ChatStore& store = *ann->store;
    // Index 0 of realServers, which the test switches to later while the dialog stays on "Second".
    const QString first = store.realServers()[0].id;
    DialogWindow window;
    unawaited(showInviteDialog(window.context(), store));
    ASSERT_TRUE(waitUntil([&] { return window.shown("invitesEmpty"); }));
    window.click("createInviteButton");
    ASSERT_TRUE(waitUntil([&] { return window.inviteRows().size() == 1u; }));

    // A double click on "Revoke" while the first request is under way sends
    // one request: no failure of a second one shows.
    const QString path = invitesPath(*ann) + "/" + window.inviteRows()[0]->objectName().mid(7);
    // The revoke is held back 800 ms, so the second click lands while the first request is still
    // pending.
    force(*ann, "DELETE", path, 0, {}, 800);
    auto* revoke = find<QPushButton>(window.inviteRows()[0], "revokeButton");
    QTest::mouseClick(revoke, Qt::LeftButton);
    // The button is disabled as soon as the first click is handled, so the second click sends
    // nothing.
    EXPECT_FALSE(revoke->isEnabled());
    QTest::mouseClick(revoke, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return window.shown("invitesEmpty"); }));
    // A later request through the same service has its answer after any
    // earlier one.
    window.click("createInviteButton");
    ASSERT_TRUE(waitUntil([&] { return window.inviteRows().size() == 1u; }));
    EXPECT_FALSE(window.shown("inviteError")) << window.text("inviteError").toStdString();

    // Another server opens while the dialog is up: the dialog changes nothing
    // there and says why.
    runTask(store.selectServer(first));
    // The first server's invite count before the dialog's attempts, compared after them.
    const size_t firstInvites = runTask(store.listInvites()).size();
    window.click("createInviteButton");
    ASSERT_TRUE(waitUntil([&] { return window.shown("inviteError"); }));
    EXPECT_EQ(window.text("inviteError"), "This server is no longer open.");
    QTest::mouseClick(find<QPushButton>(window.inviteRows()[0], "revokeButton"), Qt::LeftButton);
    // Lets any work started by the refused revoke finish before the error and counts are checked.
    settle();
    EXPECT_EQ(window.text("inviteError"), "This server is no longer open.");
    EXPECT_EQ(window.text("dialogTitle"), "Invite friends to Second");
    // Neither the create nor the revoke reached the first server, and the row of "Second" stays.
    EXPECT_EQ(runTask(store.listInvites()).size(), firstInvites);
    EXPECT_EQ(window.inviteRows().size(), 1u);
    saveSnapshot(window.host.get(), "invites", "server-not-open", 800);
}

TEST_F(InviteE2e, JoinRefusesWhatIsNotALinkWithoutAsking)
{
    auto ann = ready(owner("ann"));
    DialogWindow window;
    unawaited(showJoinServerDialog(window.context(), *ann->store));
    ASSERT_TRUE(waitUntil([&] { return window.dialog() != nullptr; }));
    auto* field = window.in<QLineEdit>("join-link");
    // The token is the part after the last '/'. At least 20 characters are needed so that left(19)
    // is a real, too-short prefix.
    const QString token = server->inviteLink().section('/', -1);
    ASSERT_GE(token.size(), 20);
    // Refused before any request: the service would fail every one.
    force(*ann, "POST", "/api/invites/preview", 500, Json{{"error", "asked anyway"}});
    // Plain words, a link with a short token, a 19-character token prefix and an empty field: each
    // is refused locally.
    const QString refused[] = {"hello there", "https://example.com/#/invite/short", token.left(19), ""};
    for (const QString& text : refused) {
        SCOPED_TRACE(text.toStdString());
        field->setText(text);
        window.click("joinButton");
        ASSERT_TRUE(waitUntil([&] { return window.shown("joinError"); }));
        EXPECT_EQ(window.text("joinError"), "That doesn't look like an invite link.");
        EXPECT_TRUE(field->isVisible());
    }
    saveSnapshot(window.host.get(), "join", "not-a-link", 800);
    // The forced failure was left for this one: a bare token is asked about.
    field->setText(token);
    window.click("joinButton");
    // The bare token reaches the service and meets the forced failure. The next click gets a real
    // preview, so the forced answer applied to one request.
    ASSERT_TRUE(waitUntil([&] { return window.text("joinError") == "asked anyway"; }));

    // A member's own server offers "Open server", which joins through the
    // same call and closes the dialog.
    window.click("joinButton");
    ASSERT_TRUE(waitUntil([&] { return window.shown("previewServerName"); }));
    // Ann owns the server behind this link, so the preview reports her as a member.
    EXPECT_EQ(window.text("previewMembers"), "You're already a member.");
    EXPECT_EQ(window.in<QPushButton>("joinButton")->text(), "Open server");
    saveSnapshot(window.host.get(), "join", "already-member", 800);
    window.click("joinButton");
    ASSERT_TRUE(waitUntil([&] { return window.dialog() == nullptr; }, 30s));
}

TEST_F(InviteE2e, AStartTokenOpensThePreviewOnTheHomeScreen)
{
    auto ann = ownerOf("north");
    const CreatedInvite created = runTask(ann->store->createInvite(60, 1));
    auto bob = joiner("bob");
    const QString token = created.link.section('/', -1);
    // Setting the pending token is what starts the flow. The home screen opens the join dialog,
    // clears the token, fills the field and loads the preview without any input.
    bob->store->pendingInvite = token;
    OverlayHost& host = bob->window()->overlays();
    OverlayDialog* dialog = nullptr;
    // The assignment inside the predicate keeps the last dialog the host shows once one appears.
    ASSERT_TRUE(waitUntil([&] { return (dialog = host.dialogs().empty() ? nullptr : host.dialogs().back()); }));
    EXPECT_EQ(dialog->objectName(), "join-dialog");
    EXPECT_FALSE(bob->store->pendingInvite);
    EXPECT_EQ(find<QLineEdit>(dialog, "join-link")->text(), token);
    ASSERT_TRUE(waitUntil([&] { return find<QLabel>(dialog, "previewServerName")->isVisible(); }));
    EXPECT_EQ(find<QLabel>(dialog, "previewServerName")->text(), "north");
    QTest::mouseClick(find<QPushButton>(dialog, "joinButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil(
        [&] { return host.dialogs().empty() && bob->store->current && bob->store->current->summary.name == "north"; },
        30s));
}

TEST_F(InviteE2e, FailuresStayInsideAndLateRepliesChangeNothing)
{
    auto ann = ownerOf("south");
    const QString path = invitesPath(*ann);

    // A list that cannot load: the error, read out, and the spinner stays.
    force(*ann, "GET", path, 500, Json{{"error", "list down"}});
    // Listening starts before the dialog opens, so the alert for the first failure is recorded.
    AccessibleEvents heard;
    DialogWindow window;
    unawaited(showInviteDialog(window.context(), *ann->store));
    ASSERT_TRUE(waitUntil([&] { return window.shown("inviteError"); }));
    EXPECT_EQ(window.text("inviteError"), "list down");
    EXPECT_EQ(heard.alerts(), QStringList{"list down"});
    // The list never loaded, so its loading indicator stays next to the error.
    EXPECT_TRUE(window.shown("invitesLoading"));

    // A refused creation: its text, no link, the button usable again.
    force(*ann, "POST", path, 403, Json{{"error", "No invites for <b>you</b>"}});
    window.click("createInviteButton");
    ASSERT_TRUE(waitUntil([&] { return window.text("inviteError") == "No invites for <b>you</b>"; }));
    EXPECT_FALSE(window.shown("inviteLink"));
    EXPECT_TRUE(window.in<QPushButton>("createInviteButton")->isEnabled());
    EXPECT_EQ(heard.alerts().last(), "No invites for <b>you</b>");
    // After the refusal, focus is back on the create button for another try.
    EXPECT_EQ(focused(), window.in("createInviteButton"));
    EXPECT_TRUE(window.dialog());

    // A creation that works clears the error and loads the list.
    window.click("createInviteButton");
    // The earlier forced failure is not repeated, so this creation goes through and the error
    // clears.
    ASSERT_TRUE(waitUntil([&] { return window.inviteRows().size() == 1u; }));
    EXPECT_FALSE(window.shown("inviteError"));

    // A refused revoke keeps the row and shows why.
    const std::vector<InviteInfo> invites = runTask(ann->store->listInvites());
    ASSERT_EQ(invites.size(), 1u);
    force(*ann, "DELETE", path + "/" + invites[0].id, 500, Json{{"error", "revoke down"}});
    QTest::mouseClick(find<QPushButton>(window.inviteRows()[0], "revokeButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return window.text("inviteError") == "revoke down"; }));
    EXPECT_EQ(heard.alerts().last(), "revoke down");
    EXPECT_EQ(window.inviteRows().size(), 1u);
    saveSnapshot(window.host.get(), "invites", "error", 800);
    // A revoke that works leaves the earlier error where it was.
    QTest::mouseClick(find<QPushButton>(window.inviteRows()[0], "revokeButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return window.shown("invitesEmpty"); }));
    // The error text is left as it was, even though the later revoke worked.
    EXPECT_EQ(window.text("inviteError"), "revoke down");

    // A creation whose reply comes after "Done": nothing shows anywhere.
    force(*ann, "POST", path, 0, Json(), 600);
    window.click("createInviteButton");
    EXPECT_FALSE(window.in<QPushButton>("createInviteButton")->isEnabled());
    window.click("doneButton");
    ASSERT_TRUE(waitUntil([&] { return window.dialog() == nullptr; }));
    // The marker: the same request through the store, which the service
    // answers after the one held back.
    force(*ann, "POST", path, 0, Json(), 700);
    runTask(ann->store->createInvite(std::nullopt, std::nullopt));
    settle();
    EXPECT_TRUE(window.host->dialogs().empty());
    EXPECT_TRUE(window.host->snackBarTexts().isEmpty());
    // Both creations reached the service, yet the closed dialog showed nothing for the first.
    EXPECT_EQ(runTask(ann->store->listInvites()).size(), 2u);

    // Reopened: no link, the list as the service has it.
    unawaited(showInviteDialog(window.context(), *ann->store));
    // A reopened dialog loads the list again and does not show a link from the earlier dialog.
    ASSERT_TRUE(waitUntil([&] { return window.inviteRows().size() == 2u; }));
    EXPECT_FALSE(window.shown("inviteLink"));
    EXPECT_FALSE(window.shown("inviteError"));
    EXPECT_EQ(window.in<QPushButton>("createInviteButton")->text(), "Create invite link");

    // A join dialog closed while its look-up waits stays closed.
    DialogWindow joinWindow;
    force(*ann, "POST", "/api/invites/preview", 0, Json(), 600);
    // Opened with a token, the dialog starts the look-up at once, and its button stays disabled
    // while the look-up waits.
    unawaited(showJoinServerDialog(joinWindow.context(), *ann->store, server->inviteLink().section('/', -1)));
    ASSERT_TRUE(waitUntil([&] { return joinWindow.dialog() != nullptr; }));
    EXPECT_FALSE(joinWindow.in<QPushButton>("joinButton")->isEnabled());
    joinWindow.click("cancelButton");
    ASSERT_TRUE(waitUntil([&] { return joinWindow.dialog() == nullptr; }));
    force(*ann, "POST", "/api/invites/preview", 0, Json(), 700);  // the marker, answered after
    // The marker look-up, answered after the held one, so settle below covers the closed dialog's
    // late reply.
    runTask(ann->store->previewInvite(server->inviteLink().section('/', -1)));
    settle();
    EXPECT_TRUE(joinWindow.host->dialogs().empty());
    EXPECT_TRUE(joinWindow.host->snackBarTexts().isEmpty());
}

TEST_F(InviteE2e, CreateReadCopyAndRevokeByKeyboardAlone)
{
    auto ann = ownerOf("north");
    DialogWindow window;
    AccessibleEvents heard;
    unawaited(showInviteDialog(window.context(), *ann->store));
    ASSERT_TRUE(waitUntil([&] { return window.shown("invitesEmpty"); }));
    // The dialog opens with focus on the first drop-down.
    EXPECT_EQ(focusedName(), "expiryBox");
    // The drop-downs read their choice, labelled by their caption.
    for (const auto& [box, caption, choice] :
         {std::tuple{"expiryBox", "Expire after", "1 day"}, std::tuple{"usesBox", "Max uses", "5 uses"}}) {
        // Each box reports its current choice as its value and names its caption through a Label
        // relation.
        QAccessibleInterface* a = testing::accessibleOf(window.in(box));
        EXPECT_EQ(a->text(QAccessible::Value), choice);
        QStringList labels;
        for (const auto& [other, relation] : a->relations(QAccessible::Label)) labels << other->text(QAccessible::Name);
        EXPECT_EQ(labels, QStringList{caption});
    }

    // Two links, made from the keyboard; each new link takes the focus and
    // reads as itself.
    for (int made = 1; made <= 2; ++made) {
        while (focusedName() != "createInviteButton") press(Qt::Key_Tab);
        // Return on the create button makes a link; the focus then moves to the link label.
        press(Qt::Key_Return);
        ASSERT_TRUE(waitUntil([&] { return window.inviteRows().size() == size_t(made); }));
        ASSERT_TRUE(waitUntil([&] { return focusedName() == "inviteLink"; })) << focusedName().toStdString();
        const QString link = window.text("inviteLink");
        EXPECT_TRUE(link.startsWith(origin() + "/#/invite/")) << link.toStdString();
        EXPECT_EQ(accessibleName(focused()), link);
        // The focused link reads as the link itself, with "Invite link" as its description.
        EXPECT_EQ(testing::accessibleOf(focused())->text(QAccessible::Description), "Invite link");
    }
    // The copy button follows the link. Space copies, and its name changes to say so and is
    // announced.
    press(Qt::Key_Tab);
    EXPECT_EQ(accessibleName(focused()), "Copy invite link");
    press(Qt::Key_Space);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), window.text("inviteLink"));
    EXPECT_EQ(accessibleName(focused()), "Invite link copied");
    EXPECT_TRUE(heard.announcements().contains("Invite link copied"));
    // Every control in the dialog is expected to be reachable and named.
    EXPECT_EQ(testing::unusableControls(window.dialog()), QStringList());

    // Tab goes through every control once, the rows and their buttons in
    // order, and leaves the list for "Done".
    const std::vector<QWidget*> rows = window.inviteRows();
    ASSERT_EQ(rows.size(), 2u);
    QStringList visited;
    // Bounded at 12 presses, so a broken Tab order fails the comparison instead of looping
    // forever.
    for (int i = 0; i < 12 && focusedName() != "doneButton"; ++i) {
        press(Qt::Key_Tab);
        visited << focusedName();
    }
    // Each row comes before its own revoke button, and the list ends before "Done".
    EXPECT_EQ(visited, (QStringList{"expiryBox", "usesBox", "createInviteButton", rows[0]->objectName(), "revokeButton",
                                    rows[1]->objectName(), "revokeButton", "doneButton"}));

    // Each row and its button say which invite they are.
    for (QWidget* row : rows) {
        const QString line = DialogWindow::rowLine(row);
        EXPECT_EQ(accessibleRole(row), QAccessible::ListItem);
        // The row's name leads with its creator and adds its line, and the revoke button's name
        // repeats both so it can be told apart.
        EXPECT_EQ(accessibleName(row), "Created by ann, " + line);
        EXPECT_EQ(accessibleName(find<QPushButton>(row, "revokeButton")), "Revoke invite created by ann, " + line);
    }

    // Back from "Done" to the last "Revoke", pressed: the row goes and its
    // neighbour takes the focus.
    press(Qt::Key_Tab, Qt::ShiftModifier);
    // Shift+Tab from "Done" reaches the second row's revoke button.
    EXPECT_EQ(focused(), find<QPushButton>(rows[1], "revokeButton"));
    const QString gone = rows[1]->objectName();
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return window.inviteRows().size() == 1u; }));
    EXPECT_EQ(window.inviteRows()[0], rows[0]);
    // The revoked row was the second of two. The focus goes to the row left in the list, not back
    // to the top of the dialog.
    EXPECT_EQ(focused(), rows[0]);

    // The row's menu offers the revoke too; Escape leaves it on the row.
    press(Qt::Key_Menu);
    auto* menu = qobject_cast<QMenu*>(focused());
    ASSERT_TRUE(menu);
    ASSERT_TRUE(menu->activeAction());
    EXPECT_EQ(menu->activeAction()->text(), "Revoke");
    press(Qt::Key_Escape);
    // Escape closes the menu and the focus returns to the row.
    ASSERT_TRUE(waitUntil([&] { return focused() == rows[0]; })) << focusedName().toStdString();
    // Shift+F10 opens the same menu, and Return picks the active "Revoke".
    press(Qt::Key_F10, Qt::ShiftModifier);
    ASSERT_TRUE(qobject_cast<QMenu*>(focused()));
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return window.shown("invitesEmpty"); }));
    // With the list empty, the focus goes to the create button.
    EXPECT_EQ(focusedName(), "createInviteButton");
    EXPECT_TRUE(runTask(ann->store->listInvites()).empty());
    // No alert was raised through the whole keyboard flow.
    EXPECT_TRUE(heard.alerts().isEmpty()) << heard.alerts().join("|").toStdString();
}

TEST_F(InviteE2e, JoinErrorsAreReadAtOnceAndTheFieldTakesTheFocus)
{
    auto ann = ready(owner("ann"));
    DialogWindow window;
    AccessibleEvents heard;
    unawaited(showJoinServerDialog(window.context(), *ann->store));
    ASSERT_TRUE(waitUntil([&] { return window.dialog() != nullptr; }));
    auto* field = window.in<QLineEdit>("join-link");
    // The link field is focused on open and is named for screen readers.
    EXPECT_EQ(focused(), field);
    EXPECT_EQ(accessibleName(field), "Invite link");
    EXPECT_EQ(testing::unusableControls(window.dialog()), QStringList());

    // Not a link, sent from the button: the alert, and the field to fix it.
    QTest::keyClicks(focused(), "hello there");
    while (focusedName() != "joinButton") press(Qt::Key_Tab);
    EXPECT_EQ(accessibleName(focused()), "Continue");
    press(Qt::Key_Space);
    EXPECT_EQ(heard.alerts(), QStringList{"That doesn't look like an invite link."});
    // The shape error is raised as an alert and the focus goes back to the field to fix it.
    EXPECT_EQ(focused(), field);
    EXPECT_EQ(accessibleRole(window.in("joinError")), QAccessible::AlertMessage);

    // A token the service refuses: its answer is read out the same way.
    press(Qt::Key_A, Qt::ControlModifier);
    // 24 characters is longer than the 19 that were refused locally, so the token reaches the
    // service, which refuses it.
    QTest::keyClicks(focused(), QString(24, QLatin1Char('q')));
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return heard.alerts().size() == 2; }));
    EXPECT_EQ(heard.alerts().last(), window.text("joinError"));
    EXPECT_FALSE(window.text("joinError").isEmpty());
    EXPECT_EQ(focused(), field);

    // A preview is read out where the field was; the main button has the focus.
    press(Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(focused(), server->inviteLink());
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return window.shown("previewServerName"); }));
    ASSERT_FALSE(heard.announcements().isEmpty());
    // The preview is announced in one sentence with the server's name and the membership line.
    EXPECT_EQ(heard.announcements().last(),
              "You've been invited to join " + window.text("previewServerName") + ". You're already a member.");
    EXPECT_EQ(focusedName(), "joinButton");
    EXPECT_EQ(accessibleName(focused()), "Open server");
    // The preview is an announcement, not an alert, so the alert count stays at the two errors.
    EXPECT_EQ(heard.alerts().size(), 2);
}

}  // namespace
}  // namespace velmarth::screens
