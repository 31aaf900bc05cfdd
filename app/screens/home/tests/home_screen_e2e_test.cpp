// The home screen driven through its widgets: real stores with the real
// encryption library against the local service, in the root window.

#include "home/tests/home_test_support.h"

#include "async.h"

#include "chat/composer.h"
#include "chat/message_list.h"
#include "common/theme.h"
#include "images/image_send.h"
#include "images/image_view.h"
#include "chat_store.h"
#include "updates.h"
#include "voice_call.h"

#include <QLineEdit>

namespace velmarth::screens {
namespace {

using namespace testing;

// An empty subclass, so these flows are grouped under their own fixture name while using
// HomeFixture's helpers.
class HomeFlows : public HomeFixture {};

TEST_F(HomeFlows, TabsFollowTheServersAndCtrlDigitsSelectThem)
{
    auto ann = ready();
    ChatStore& store = *ann->store;
    // The servers exist before the screen opens, so the first tab set should already count four.
    for (const char* name : {"Second", "Third", "Fourth"}) runTask(store.createServer(name));
    HomeScreen& home = open(*ann, 1280);
    ASSERT_TRUE(waitUntil([&] { return tabs(*ann).size() == 4; }));
    // realServers gives the order in which the tabs are expected to appear, and the loop checks
    // number and name against it position by position.
    const std::vector<ServerSummary> servers = store.realServers();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(tabNumber(tabs(*ann)[i]), QString::number(i + 1));
        EXPECT_EQ(tabName(tabs(*ann)[i]), servers[i].name.toLower());
    }

    // Ctrl+2 is one-based and so should select servers[1]; the store's current server changes
    // first, then the tab's "selected" property follows.
    QTest::keyClick(&home, Qt::Key_2, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return store.current && store.current->summary.id == servers[1].id; }));
    ASSERT_TRUE(waitUntil([&] { return tabs(*ann)[1]->property("selected").toBool(); }));
    EXPECT_FALSE(tabs(*ann)[0]->property("selected").toBool());

    // Four servers: Ctrl+5 has nothing to select.
    QTest::keyClick(&home, Qt::Key_5, Qt::ControlModifier);
    // settle lets pending events run, so a wrong switch or a snack bar caused by Ctrl+5 would have
    // time to appear before the checks.
    settle();
    EXPECT_EQ(store.current->summary.id, servers[1].id);
    EXPECT_TRUE(host(*ann).snackBarTexts().isEmpty());

    // A dialog above the screen keeps the keys to itself.
    QTest::mouseClick(shown<QPushButton>(*ann, "join-server-button"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return hasDialog(host(*ann), "join-dialog"); }));
    // The key goes to the dialog's own field, and the current server must not move while the
    // dialog is above the screen.
    QTest::keyClick(host(*ann).dialogs().back()->findChild<QLineEdit*>("join-link"), Qt::Key_3, Qt::ControlModifier);
    settle();
    EXPECT_EQ(store.current->summary.id, servers[1].id);
    // Closing the dialog with an empty result leaves no overlay, so the drawer step starts from a
    // clear screen.
    host(*ann).dialogs().back()->finish(QVariant());
    ASSERT_TRUE(waitUntil([&] { return host(*ann).dialogs().empty(); }));

    // The keys work with focus anywhere on the screen, the drawer included.
    resize(*ann, 799);
    QTest::mouseClick(shown<QAbstractButton>(*ann, "channels-button"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return host(*ann).drawer() != nullptr; }));
    // The shortcut is sent to the drawer widget itself to show that the keys still reach the
    // screen from there.
    QTest::keyClick(host(*ann).drawer(), Qt::Key_1, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return store.current->summary.id == servers[0].id; }));
    resize(*ann, 1280);

    // The tenth tab has no number and no shortcut in its tooltip; the ninth has both.
    for (int i = 5; i <= 10; ++i) runTask(store.createServer(QStringLiteral("Server %1").arg(i)));
    ASSERT_TRUE(waitUntil([&] { return tabs(*ann).size() == 10; }));
    const std::vector<ServerSummary> ten = store.realServers();
    EXPECT_EQ(tabNumber(tabs(*ann)[8]), "9");
    EXPECT_EQ(tabs(*ann)[8]->toolTip(), plainToolTip(ten[8].name + "  (Ctrl+9)"));
    EXPECT_EQ(tabNumber(tabs(*ann)[9]), "");
    EXPECT_EQ(tabName(tabs(*ann)[9]), ten[9].name.toLower());
    EXPECT_EQ(tabs(*ann)[9]->toolTip(), plainToolTip(ten[9].name));

    // Tabs are kept per server: the first is the same widget after all
    // those notifications.
    QPointer<QWidget> first = tabs(*ann)[0];
    runTask(store.selectServer(ten[3].id));
    EXPECT_EQ(tabs(*ann)[0], first.data());
    EXPECT_TRUE(tabs(*ann)[3]->property("selected").toBool());
}

TEST_F(HomeFlows, WhatTheHomeScreenOpenedGoesWithIt)
{
    auto ann = ready();
    ChatStore& store = *ann->store;
    runTask(store.sendMessage("the secret plan"));
    // The image send gets thirty seconds instead of runTask's default wait.
    runTask(store.sendImage(velmarth::testing::testPng(400, 300)), std::chrono::seconds(30));
    open(*ann, 1280);
    auto* list = ann->window()->findChild<MessageListView*>();
    ASSERT_NE(list, nullptr);
    // Three rows are expected; rows 1 and 2 hold the text and the image sent above.
    ASSERT_TRUE(waitUntil([&] { return list->messages()->rowCount() == 3; }));
    const Message text = list->messages()->rowAt(1)->message;
    const MessageImage image = *list->messages()->rowAt(2)->message.image;
    // Everything that shows decrypted content over the screen: the edit
    // prompt, the full picture and the preview of an image to send.
    auto openAll = [&] {
        // The row is found again by the message id instead of reusing the index, so the action
        // gets the list's current copy of the message.
        list->runAction("edit", list->messages()->rowAt(list->messages()->rowOf(text.id))->message);
        ASSERT_TRUE(waitUntil([&] { return hasDialog(host(*ann), "promptDialog"); }));
        QWidget* composer = ann->window()->findChild<Composer*>();
        // unawaited starts each view without waiting for its result, so both stay open over the
        // screen while the test goes on.
        unawaited(showImageView(composer, store, image, true), "image view");
        unawaited(confirmSendImage(composer, velmarth::testing::testPng(300, 200)), "confirm");
        ASSERT_TRUE(
            waitUntil([&] { return shown(ann->window(), "imageView") && shown(ann->window(), "previewImage"); }));
    };
    // Waits for the window to switch kind, lets events settle, then checks that no dialog, no
    // modal and none of the named content widgets remain.
    auto nothingLeft = [&](VelmarthApp::Kind kind) {
        ASSERT_TRUE(waitUntil([&] { return ann->window()->kind() == kind; }));
        settle();
        EXPECT_TRUE(host(*ann).dialogs().empty());
        EXPECT_FALSE(host(*ann).modalOpen());
        for (const char* name : {"imageView", "previewImage", "promptField", "promptDialog"})
            EXPECT_EQ(shown(ann->window(), name), nullptr) << name;
    };

    openAll();
    saveSnapshot(ann->window(), "home", "opened-before-sign-out", 1280);
    runTask(store.logout());
    nothingLeft(VelmarthApp::Kind::SignIn);
    saveSnapshot(ann->window(), "home", "signed-out-nothing-left", 1280);

    // The service asks for an update: the same for the update screen.
    runTask(store.login("ann", "ann-password"), std::chrono::seconds(30));
    ASSERT_TRUE(waitUntil([&] { return ann->window()->kind() == VelmarthApp::Kind::Home; }));
    // Signing in again builds a new home screen, so the old list pointer is replaced by a fresh
    // lookup.
    list = ann->window()->findChild<MessageListView*>();
    ASSERT_TRUE(waitUntil([&] { return list && list->messages()->rowCount() == 3; }));
    openAll();
    // Asking for a newer version switches the window to UpdateRequired, the second path that must
    // take the open views with it.
    ann->updates->mustUpdate(QStringLiteral("9.9.9"));
    nothingLeft(VelmarthApp::Kind::UpdateRequired);
    saveSnapshot(ann->window(), "home", "update-nothing-left", 1280);
}

TEST_F(HomeFlows, AServerCreatedFromThePromptBecomesATab)
{
    auto ann = ready();
    open(*ann, 1280);
    ASSERT_TRUE(waitUntil([&] { return tabs(*ann).size() == 1; }));
    QTest::mouseClick(shown<QPushButton>(*ann, "new-server-button"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return host(*ann).dialogs().size() == 1; }));
    OverlayDialog* prompt = host(*ann).dialogs().back();
    auto* field = prompt->findChild<QLineEdit*>();
    ASSERT_NE(field, nullptr);
    // The surrounding spaces should not reach the store: the server is saved as "Night Owls" and
    // its tab reads "night owls".
    QTest::keyClicks(field, "  Night Owls  ");
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return tabs(*ann).size() == 2; }));
    EXPECT_EQ(tabName(tabs(*ann)[1]), "night owls");
    EXPECT_EQ(ann->store->realServers()[1].name, "Night Owls");
    ASSERT_TRUE(waitUntil([&] { return host(*ann).dialogs().empty(); }));
}

TEST_F(HomeFlows, SignOutFromTheBarAndFromTheMenuReturnsToSignIn)
{
    auto ann = ready();
    open(*ann, 1280);
    auto* signOut = shown<QPushButton>(*ann, "sign-out-button");
    ASSERT_NE(signOut, nullptr);
    EXPECT_EQ(signOut->accessibleName(), "sign out");
    EXPECT_EQ(describedAs(signOut), "Sign out");
    QTest::mouseClick(signOut, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return ann->window()->kind() == VelmarthApp::Kind::SignIn; }));
    EXPECT_FALSE(ann->store->user.has_value());

    // Compact: the menu's last entry; the open drawer goes with the screen.
    runTask(ann->store->login("ann", "ann-password"));
    ASSERT_TRUE(waitUntil([&] { return ann->window()->kind() == VelmarthApp::Kind::Home; }));
    // 700 is narrow, so the sign-out button gives way to the compact menu and the channels button
    // opens a drawer.
    resize(*ann, 700);
    QTest::mouseClick(shown<QAbstractButton>(*ann, "channels-button"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return host(*ann).drawer() != nullptr; }));
    EXPECT_EQ(describedAs(shown<QAbstractButton>(*ann, "more-button")), "More");
    QMenu* menu = openMenu(*ann);
    ASSERT_NE(menu, nullptr);
    // Logout is the menu's last action, the same order as the compact menu rule, and its data
    // carries the entry's value.
    QAction* logout = menu->actions().back();
    EXPECT_EQ(logout->data().toString(), "logout");
    EXPECT_EQ(logout->text(), "sign out");
    logout->trigger();
    ASSERT_TRUE(waitUntil([&] { return ann->window()->kind() == VelmarthApp::Kind::SignIn; }));
    // The drawer that was open must be gone once the screen has switched to sign-in.
    EXPECT_EQ(host(*ann).drawer(), nullptr);
}

TEST_F(HomeFlows, TheInboxIsOnlyForTheGlobalAdminAndCountsWhatWaits)
{
    auto ann = ready();  // the first account of a fresh service is its global admin
    auto bob = memberOf(*ann, "bob");
    ASSERT_TRUE(ann->store->user->isAdmin);
    ASSERT_FALSE(bob->store->user->isAdmin);
    open(*ann, 1280);
    open(*bob, 1280);

    auto* inbox = shown<QPushButton>(*ann, "inbox-button");
    ASSERT_NE(inbox, nullptr);
    EXPECT_EQ(inbox->text(), "inbox 0");
    // The inbox label is bold only while something waits; at "inbox 0" it is not.
    EXPECT_FALSE(inbox->font().bold());
    EXPECT_EQ(shown<QPushButton>(*bob, "inbox-button"), nullptr);
    EXPECT_NE(shown<QPushButton>(*bob, "suggest-button"), nullptr);

    runTask(bob->store->suggestFeature("dark mode", "even darker"));
    // Ann reloads the suggestions so that the count includes the one bob just sent.
    runTask(ann->store->loadSuggestions());
    ASSERT_TRUE(waitUntil([&] { return inbox->text() == "inbox 1"; }));
    EXPECT_TRUE(inbox->font().bold());

    // Compact: the menu face carries the count; the entry is the admin's only.
    resize(*ann, 700);
    resize(*bob, 700);
    auto* annMore = shown<QPushButton>(*ann, "more-button");
    ASSERT_NE(annMore, nullptr);
    // The menu face and its accessible name carry the count only for the admin; bob's face stays
    // the bare "≡".
    EXPECT_EQ(annMore->text(), "≡ 1");
    EXPECT_EQ(annMore->accessibleName(), "More, inbox 1");
    EXPECT_EQ(shown<QPushButton>(*bob, "more-button")->text(), "≡");
    EXPECT_EQ(shown<QPushButton>(*bob, "more-button")->accessibleName(), "More");
    EXPECT_EQ(menuValues(*ann), (QStringList{"new", "join", "suggest", "inbox", "logout"}));
    EXPECT_EQ(menuValues(*bob), (QStringList{"new", "join", "suggest", "logout"}));

    // An entry opens its dialog.
    chooseFromMenu(*ann, "inbox");
    ASSERT_TRUE(waitUntil([&] { return hasDialog(host(*ann), "inbox-dialog"); }));
    chooseFromMenu(*bob, "suggest");
    ASSERT_TRUE(waitUntil([&] { return hasDialog(host(*bob), "suggest-dialog"); }));
}

TEST_F(HomeFlows, WidthDecidesBetweenInlinePanelsAndDrawers)
{
    auto ann = ready();
    HomeScreen& home = open(*ann, 799);
    OverlayHost& overlays = host(*ann);

    // 799: the sidebar is a 300 wide drawer opened from the chat header.
    EXPECT_EQ(shown(*ann, "sidebar"), nullptr);
    EXPECT_EQ(shown(*ann, "wordmark"), nullptr);
    auto* channels = shown<QAbstractButton>(*ann, "channels-button");
    ASSERT_NE(channels, nullptr);
    EXPECT_EQ(channels->accessibleName(), "Channels");
    QTest::mouseClick(channels, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return overlays.drawer() != nullptr; }));
    EXPECT_EQ(overlays.drawer()->objectName(), "sidebar");
    EXPECT_NE(shown(overlays.drawer(), "channel-sidebar"), nullptr);
    // The drawer's width is polled instead of read once, since it may not reach 300 straight away.
    ASSERT_TRUE(waitUntil([&] { return overlays.drawer()->width() == 300; }));

    // 800: inline, 256 wide; the drawer and the channels button are gone.
    resize(*ann, 800);
    QWidget* sidebar = shown(*ann, "sidebar");
    ASSERT_NE(sidebar, nullptr);
    EXPECT_EQ(sidebar->width(), 256);
    EXPECT_EQ(overlays.drawer(), nullptr);
    EXPECT_EQ(shown(*ann, "channels-button"), nullptr);
    EXPECT_NE(shown(*ann, "wordmark"), nullptr);
    // 800 is wide but not veryWide, so the member panel is still not inline.
    EXPECT_FALSE(home.currentLayout().veryWide);

    // 1099: members open as a 260 wide end drawer.
    resize(*ann, 1099);
    EXPECT_EQ(shown(*ann, "member-panel"), nullptr);
    QTest::mouseClick(shown<QAbstractButton>(*ann, "members-button"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return overlays.drawer() != nullptr; }));
    EXPECT_EQ(overlays.drawer()->objectName(), "member-panel");
    ASSERT_TRUE(waitUntil([&] { return overlays.drawer()->width() == 260; }));

    // 1100: inline; the members button hides and shows it.
    resize(*ann, 1100);
    EXPECT_EQ(overlays.drawer(), nullptr);
    QWidget* members = shown(*ann, "member-panel");
    ASSERT_NE(members, nullptr);
    // The inline member panel is 248 wide, narrower than the 260 of the member drawer.
    EXPECT_EQ(members->width(), 248);
    QTest::mouseClick(shown<QAbstractButton>(*ann, "members-button"), Qt::LeftButton);
    settle();
    EXPECT_EQ(shown(*ann, "member-panel"), nullptr);
    // The members button toggles showMembers, which hides the inline panel without any change in
    // width.
    EXPECT_FALSE(home.showMembers());
    QTest::mouseClick(shown<QAbstractButton>(*ann, "members-button"), Qt::LeftButton);
    settle();
    EXPECT_NE(shown(*ann, "member-panel"), nullptr);

    // The DM view has no member list at all, inline or in a drawer: an open
    // member drawer goes when it is shown.
    resize(*ann, 1099);
    QTest::mouseClick(shown<QAbstractButton>(*ann, "members-button"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return overlays.drawer() != nullptr; }));
    // Opening the DM view must close a member drawer that is already open.
    runTask(ann->store->showDms());
    settle();
    EXPECT_EQ(overlays.drawer(), nullptr);
    resize(*ann, 1100);
    settle();
    EXPECT_EQ(shown(*ann, "member-panel"), nullptr);
    EXPECT_EQ(shown(*ann, "members-button"), nullptr);
    EXPECT_NE(shown(*ann, "dm-sidebar"), nullptr);
    EXPECT_EQ(shown(*ann, "channel-sidebar"), nullptr);
    // Narrowing again in the DM view still brings no members button back.
    resize(*ann, 1099);
    EXPECT_EQ(shown(*ann, "members-button"), nullptr);
}

TEST_F(HomeFlows, APendingInviteOpensTheJoinDialogOnceAndIsCleared)
{
    auto ann = ready();
    // The invite is set before the screen opens, so opening the screen is what consumes it.
    ann->store->pendingInvite = QStringLiteral("invite-token-123");
    open(*ann, 1280);
    ASSERT_TRUE(waitUntil([&] { return hasDialog(host(*ann), "join-dialog"); }));
    EXPECT_FALSE(ann->store->pendingInvite.has_value());
    auto* link = host(*ann).dialogs().back()->findChild<QLineEdit*>("join-link");
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->text(), "invite-token-123");

    // Later notifications, resizes and another home screen open nothing more.
    ann->store->notifyListeners();
    resize(*ann, 900);
    std::unique_ptr<OverlayHost> again = openAnother(*ann, 1280);
    settle();
    EXPECT_TRUE(again->dialogs().empty());
    // The first host still holds only the dialog opened at the start.
    EXPECT_EQ(host(*ann).dialogs().size(), 1u);
}

TEST_F(HomeFlows, StoreNoticesBecomeSnackBars)
{
    auto ann = ready();
    auto bob = memberOf(*ann, "bob");
    open(*bob, 1280);
    // The removal reaches bob as an event: his socket must be up to hear it.
    ASSERT_TRUE(waitUntil([&] { return bob->store->online; }));
    const QString serverName = ann->store->current->summary.name;
    // Ann removes bob from the server; bob's screen should turn the store's notice into a snack
    // bar naming that server.
    runTask(ann->store->kick(bob->store->user->id));
    const QString expected = "You were removed from " + serverName + ".";
    ASSERT_TRUE(waitUntil([&] { return host(*bob).snackBarTexts().contains(expected); }))
        << host(*bob).snackBarTexts().join('|').toStdString();
    runTask(bob->store->logout());  // nothing of the service left to wait for
}

TEST_F(HomeFlows, StatusBarShowsConnectionEncryptionVoiceAndSelf)
{
    auto ann = ready();
    ChatStore& store = *ann->store;
    open(*ann, 1280);
    QWidget* window = ann->window();
    ASSERT_TRUE(waitUntil([&] { return labelText(window, "status-connection-label") == "online"; }));
    // The epoch can arrive after the connection reads online, so the test waits for it before
    // checking the encryption label.
    ASSERT_TRUE(waitUntil([&] { return store.currentEpoch().has_value(); }));
    EXPECT_EQ(labelText(window, "status-e2ee-label"), "e2ee: mls · epoch " + QString::number(*store.currentEpoch()));
    EXPECT_EQ(shown(window, "status-voice"), nullptr);
    EXPECT_EQ(shown<QAbstractButton>(window, "status-own")->text(), "ann · set status");

    // A call: the channel's name, then muted and deafened, then "connected"
    // once another server is open.
    runTask(store.createChannel("lounge", "voice", std::nullopt));
    std::optional<Channel> lounge;
    for (const Channel& c : store.current->channels)
        if (c.name == "lounge") lounge = c;
    ASSERT_TRUE(lounge);
    const QString firstServer = store.current->summary.id;
    // Joining voice gets twenty seconds, and the call object appears only after the join.
    runTask(store.joinVoice(*lounge), std::chrono::seconds(20));
    ASSERT_TRUE(waitUntil([&] { return store.call != nullptr; }));
    ASSERT_TRUE(waitUntil([&] { return voiceText(window) == "voice: lounge"; })) << voiceText(window).toStdString();
    runTask(store.call->toggleMute());
    runTask(store.call->toggleDeafen());
    ASSERT_TRUE(waitUntil([&] { return voiceText(window) == "voice: lounge · muted · deafened"; }))
        << voiceText(window).toStdString();
    // Creating a server makes a different server current, so the call's channel can no longer be
    // found there.
    runTask(store.createServer("Elsewhere"));
    ASSERT_TRUE(waitUntil([&] { return store.current->summary.id != firstServer; }));
    ASSERT_TRUE(store.call);
    // The label falls back to "connected" but keeps the muted and deafened suffixes.
    EXPECT_EQ(voiceText(window), "voice: connected · muted · deafened");

    // Compact: no encryption segment, no status hint, no version while current.
    resize(*ann, 799);
    EXPECT_EQ(shown(window, "status-e2ee"), nullptr);
    EXPECT_EQ(shown<QAbstractButton>(window, "status-own")->text(), "ann");
    EXPECT_EQ(shown(window, "status-update"), nullptr);
    // Leaving the call ends the test with no voice session running.
    runTask(store.leaveVoice());
}

TEST_F(HomeFlows, OwnNameOpensTheActivityDialog)
{
    auto ann = ready();
    open(*ann, 1280);
    auto* own = shown<QAbstractButton>(*ann, "status-own");
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->toolTip(), plainToolTip("Set what you're playing"));
    QTest::mouseClick(own, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return hasDialog(host(*ann), "activity-dialog"); }));
}

TEST_F(HomeFlows, AFailedInstallIsTheTooltipAndANoticeOncePerFailure)
{
    auto ann = ready();
    // openAnother gives a separate host owned by the test, whose status bar and snack bars are
    // checked here.
    std::unique_ptr<OverlayHost> window = openAnother(*ann, 1280);
    Updates& updates = *ann->updates;
    auto* update = shown<QPushButton>(window.get(), "status-update");
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->text(), "v1.04");
    EXPECT_EQ(update->toolTip(), plainToolTip("Velmarth Chat v1.04"));

    // Setting a version and emitting changed makes an update available to the status bar.
    updates.version = QStringLiteral("9.1");
    emit updates.changed();
    ASSERT_TRUE(waitUntil([&] { return update->text() == "v9.1 available · [update]"; }));
    EXPECT_EQ(update->accessibleName(), "v9.1 available, update");
    // Clicking tries to install; here that fails with an "Unsupported operation" error recorded in
    // updates.error.
    QTest::mouseClick(update, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return updates.error.has_value(); }));
    const QString error = *updates.error;
    EXPECT_TRUE(error.startsWith("Couldn't update: Unsupported operation")) << error.toStdString();
    EXPECT_EQ(update->toolTip(), plainToolTip(error));
    EXPECT_EQ(update->text(), "v9.1 available · [update]");
    // The error should appear as a snack bar exactly once, while the tooltip now carries the error
    // and the button keeps its action.
    ASSERT_TRUE(waitUntil([&] { return window->snackBarTexts().count(error) == 1; }));

    // Refreshes do not repeat it; a second failure is a second notice.
    ann->store->notifyListeners();
    emit updates.changed();
    settle();
    EXPECT_EQ(window->snackBarTexts().count(error), 1);
    // A second click is a second failure, so the same text is expected a second time.
    QTest::mouseClick(update, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return window->snackBarTexts().count(error) == 2; }));
}

TEST_F(HomeFlows, UserTextShowsLiterally)
{
    auto ann = ready();
    // A server name with markup characters checks that tab, tooltip and chat title show the text
    // as typed.
    runTask(ann->store->createServer("<b>x</b> & co"));
    open(*ann, 1280);
    ASSERT_TRUE(waitUntil([&] { return tabs(*ann).size() == 2; }));
    QWidget* tab = tabs(*ann)[1];
    EXPECT_EQ(tabName(tab), "<b>x</b> & co");
    // Plain-text format is what keeps the label from rendering the name as markup.
    EXPECT_EQ(tab->findChild<QLabel*>("tab-name")->textFormat(), Qt::PlainText);
    EXPECT_EQ(tab->toolTip(), plainToolTip("<b>x</b> & co  (Ctrl+2)"));
    EXPECT_EQ(shown<QLabel>(*ann, "chat-title")->textFormat(), Qt::PlainText);
}

}  // namespace
}  // namespace velmarth::screens
