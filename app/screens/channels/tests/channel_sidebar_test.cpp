// The channel sidebar standalone, with real stores against a real local
// service: menus by role, the tree and its marks, selecting and joining,
// the people in a voice channel, refreshes in place.

#include "channels/channel_rows.h"
#include "channels/channel_sidebar.h"
#include "common/eliding_label.h"
#include "common/overlay_host.h"
#include "common/theme.h"
#include "manage/more_menu.h"
#include "testing/accessibility_probe.h"
#include "testing/screens_fixture.h"
#include "voice/voice_participants.h"

#include "api.h"
#include "chat_store.h"
#include "run_task.h"
#include "wait_until.h"
#include "voice_call.h"

#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QEnterEvent>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <gtest/gtest.h>

namespace velmarth::screens {
namespace {

using namespace std::chrono_literals;
using testing::categoryNamed;
using testing::describedAs;
using testing::channelNamed;
using testing::Client;
using testing::find;
using testing::saveSnapshot;
using testing::accessibleActions;
using testing::accessibleName;
using testing::accessibleState;
using testing::AccessibleEvents;
using testing::waitUntil;
using velmarth::testing::runTask;
using velmarth::testing::settle;

// A null menu gives an empty list, so a comparison with the expected labels fails instead of
// crashing; labels come in the menu's action order.
QStringList menuLabels(const QMenu* menu)
{
    QStringList out;
    if (!menu) return out;
    for (const QAction* action : menu->actions()) out << action->text();
    return out;
}

// The sidebar alone in a window whose root is an overlay host, as the home
// screen would hold it.
struct SidebarWindow : testing::HostWindow {
    ChannelSidebar* sidebar;

    // The height is fixed at 560, the same height every snapshot in this file is saved at.
    SidebarWindow(ChatStore& store, int width)
        : HostWindow(new ChannelSidebar(store), width, 560), sidebar(static_cast<ChannelSidebar*>(context()))
    {}
    // Rows are found by the object names the sidebar gives them; a null result means the row is
    // gone, which the deletion checks wait for.
    ChannelTile* tile(const QString& channelId) const { return find<ChannelTile>(host.get(), "channel-" + channelId); }
    CategoryHeader* header(const QString& categoryId) const
    {
        return find<CategoryHeader>(host.get(), "category-" + categoryId);
    }
    MoreMenu* serverOptions() const { return find<MoreMenu>(host.get(), "serverOptions"); }
};

// Sends the enter event straight to the widget, so its hover state changes without moving a real
// pointer; the point (5, 5) lies inside a row.
void hover(QWidget* widget)
{
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), widget->mapToGlobal(QPointF(5, 5)));
    QApplication::sendEvent(widget, &enter);
}

// A mouse-reason context menu event at (5, 5) takes the same route as a right click, without a
// real pointer.
void rightClick(QWidget* widget)
{
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), widget->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(widget, &event);
}

// Clicks the centre of the matching action's geometry. A missing label is a non-fatal failure, so
// the test's next wait is what stops it.
void pick(QMenu* menu, const QString& label)
{
    for (QAction* action : menu->actions())
        if (action->text() == label) {
            QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
            return;
        }
    ADD_FAILURE() << "no menu item " << label.toStdString();
}

// The snapshot with the open pop-up drawn where it stands, on a canvas wide
// enough to hold it (in the app it opens over the chat pane).
void snapshotWithMenu(QWidget* window, QMenu* menu, const QString& state, int width)
{
    // The base snapshot is written first and its path reused, so with no menu the plain window
    // image stays as saved.
    const QString path = saveSnapshot(window, "sidebar", state, width, 560);
    if (!menu) return;
    const QImage shot(path);
    // The menu is a top-level pop-up, so its global position is mapped into window coordinates to
    // place it on the canvas.
    const QPoint at = window->mapFromGlobal(menu->pos());
    const QPixmap popup = menu->grab();
    // Both sizes are divided by their device pixel ratio to work in logical pixels; a 600×1120
    // shot at ratio 2 becomes 300×560. The union covers the window and the pop-up wherever it
    // hangs out past the window.
    const QRect all = QRect(QPoint(0, 0), shot.size() / shot.devicePixelRatio())
                          .united(QRect(at, popup.size() / popup.devicePixelRatio()));
    QImage canvas(all.size(), QImage::Format_ARGB32);
    // Fills whatever neither image covers with a fixed dark colour.
    canvas.fill(QColor(0x09, 0x0b, 0x09));
    QPainter painter(&canvas);
    painter.drawImage(QPoint(0, 0), shot);
    painter.drawPixmap(at, popup);
    painter.end();
    // Overwrites the base snapshot at the same path with the combined image.
    canvas.save(path);
}

// Where the keyboard's keys go: the open pop-up menu, else the focus.
QWidget* keyTarget()
{
    // An open menu grabs the keyboard, so keys sent to the focus widget would miss it.
    QWidget* popup = QApplication::activePopupWidget();
    return popup ? popup : QApplication::focusWidget();
}

void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QWidget* target = keyTarget();
    // Without a target there is nowhere to send the key, so the helper stops here with a failure.
    ASSERT_TRUE(target) << "nothing has the keyboard";
    QTest::keyClick(target, static_cast<Qt::Key>(key), modifiers);
}

// Picks the menu item labelled `label` with Down and Enter.
void pickByKeys(QMenu* menu, const QString& label)
{
    ASSERT_TRUE(menu);
    // Stops once the active action carries the label, after at most one Down per action. With four
    // entries, none active and "Delete channel" last, four Downs pass Rename, the timer and
    // Protect, then land on Delete. If the label is already active, no key is pressed.
    for (int i = 0; i < menu->actions().size() && (!menu->activeAction() || menu->activeAction()->text() != label); ++i)
        press(Qt::Key_Down);
    // These checks catch a label the loop never reached.
    ASSERT_TRUE(menu->activeAction());
    ASSERT_EQ(menu->activeAction()->text(), label);
    press(Qt::Key_Return);
}

// The offscreen platform hands the activation to a pop-up menu's window and
// leaves it there once the menu has closed (a desktop gives it back): the
// tests give it back themselves.
void activate(QWidget* window)
{
    window->activateWindow();
    // Waits for the activation to arrive, so later key presses land in this window rather than in
    // a closed pop-up's.
    ASSERT_TRUE(waitUntil([&] { return window->isActiveWindow(); }));
}

class ChannelSidebarE2e : public testing::ScreensTest {
protected:
    // "ops" with a text and a voice channel, and an empty category.
    void buildTree(ChatStore& store)
    {
        // Each create returns before this client's store shows the result, hence the waits before
        // any id is read.
        runTask(store.createCategory("ops"));
        runTask(store.createCategory("empty"));
        ASSERT_TRUE(waitUntil([&] { return categoryNamed(store, "ops") && categoryNamed(store, "empty"); }));
        // The channels need ops's id to be placed inside it.
        const QString ops = categoryNamed(store, "ops")->id;
        runTask(store.createChannel("alpha", "text", ops));
        runTask(store.createChannel("lounge", "voice", ops));
        ASSERT_TRUE(waitUntil([&] { return channelNamed(store, "alpha") && channelNamed(store, "lounge"); }));
        // Back to the first channel, as a user who just arrived.
        runTask(store.selectChannel(*channelNamed(store, "general")));
    }
};

TEST_F(ChannelSidebarE2e, MenusByRole)
{
    // ann owns the server; bob and cid join it, and ann makes bob an admin.
    auto ann = ready(owner("ann"));
    buildTree(*ann->store);
    auto bob = joiner("bob");
    auto cid = joiner("cid");
    runTask(ann->store->setRole(bob->store->user->id, "admin"));
    // Each client has its own store, so bob's new role is awaited in bob's store, not ann's.
    ASSERT_TRUE(waitUntil([&] { return bob->store->current->summary.role == "admin"; }));
    // cid's store must hold the tree before the dereferences below read alpha, lounge and ops from
    // it.
    ASSERT_TRUE(waitUntil([&] { return categoryNamed(*cid->store, "ops").has_value(); }));

    struct Case {
        const char* role;
        Client* client;
        QStringList server;
        bool manages;
    };
    // Server menus as serverMenuEntries builds them: the owner lacks leave, an admin has every
    // entry, a member has only leave.
    const Case cases[] = {
        {"owner", ann.get(), {"Invite people", "Create channel", "Create category"}, true},
        {"admin", bob.get(), {"Invite people", "Create channel", "Create category", "Leave server"}, true},
        {"member", cid.get(), {"Leave server"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.role);
        ChatStore& store = *c.client->store;
        const Channel alpha = *channelNamed(store, "alpha");
        const Channel lounge = *channelNamed(store, "lounge");
        const Category ops = *categoryNamed(store, "ops");
        // Each role is checked at two widths; the channel menu's snapshot is saved only at 300.
        for (int width : {256, 300}) {
            SidebarWindow window(store, width);
            MoreMenu* options = window.serverOptions();
            ASSERT_TRUE(options);
            // The menu button shows for every role here, since even a member has the leave entry.
            EXPECT_TRUE(options->isVisible());
            QTest::mouseClick(options, Qt::LeftButton);
            // The menu opens after the click returns, so it is awaited.
            ASSERT_TRUE(waitUntil([&] { return options->openMenu() && options->openMenu()->isVisible(); }));
            EXPECT_EQ(menuLabels(options->openMenu()), c.server);
            snapshotWithMenu(window.host.get(), options->openMenu(), QString(c.role) + "-menu", width);
            // Closed so the pop-up no longer holds the keyboard and mouse for the next steps.
            options->openMenu()->close();

            // Category controls and channel options only for those who manage.
            CategoryHeader* header = window.header(ops.id);
            ASSERT_TRUE(header);
            EXPECT_EQ(header->options()->isVisible(), c.manages);
            EXPECT_EQ(header->createButton()->isVisible(), c.manages);
            ChannelTile* tile = window.tile(alpha.id);
            ASSERT_TRUE(tile);
            // The channel's options button stays hidden until the row is hovered.
            EXPECT_FALSE(tile->options()->isVisible());
            hover(tile);
            EXPECT_TRUE(tile->hovered());
            EXPECT_EQ(tile->options()->isVisible(), c.manages);

            // The long press and the right click open the channel options;
            // for a member they do nothing.
            rightClick(tile);
            EXPECT_EQ(tile->pressMenu() != nullptr, c.manages);
            if (c.manages) {
                // alpha is a text channel that is not protected, so its protect entry offers
                // protection.
                EXPECT_EQ(menuLabels(tile->pressMenu()), (QStringList{"Rename channel", "Disappearing messages…",
                                                                      "Protect channel…", "Delete channel"}));
                if (width == 300)
                    snapshotWithMenu(window.host.get(), tile->pressMenu(), QString(c.role) + "-channel-menu", width);
                tile->pressMenu()->close();
            }
            if (c.manages) {
                ChannelTile* voice = window.tile(lounge.id);
                // A held press: the menu appears only once the long-press timer fires, hence the
                // wait.
                QTest::mousePress(voice, Qt::LeftButton);
                ASSERT_TRUE(waitUntil([&] { return voice->pressMenu() != nullptr; }));
                // lounge is a voice channel, so it gets only rename and delete.
                EXPECT_EQ(menuLabels(voice->pressMenu()), (QStringList{"Rename channel", "Delete channel"}));
                // The release after a long press is not a tap: no call is joined.
                QTest::mouseRelease(voice, Qt::LeftButton);
                settle();
                EXPECT_FALSE(store.joiningVoice.has_value() || store.call);
                voice->pressMenu()->close();
            } else {
                // Holding a voice channel is not a tap: no call is joined.
                ChannelTile* voice = window.tile(lounge.id);
                // For a member the hold timer, found by its object name, still starts and stops,
                // but no menu opens.
                auto* hold = voice->findChild<QTimer*>(QStringLiteral("longPressTimer"));
                ASSERT_TRUE(hold);
                QTest::mousePress(voice, Qt::LeftButton);
                ASSERT_TRUE(hold->isActive());
                // Waits up to two seconds for the hold to expire before checking that nothing
                // opened.
                ASSERT_TRUE(waitUntil([&] { return !hold->isActive(); }, std::chrono::seconds(2)));
                EXPECT_FALSE(voice->pressMenu());
                QTest::mouseRelease(voice, Qt::LeftButton);
                // After the release there must be neither a pending join nor a call.
                EXPECT_FALSE(store.joiningVoice.has_value() || store.call);
            }
        }
    }

    // The owner creates a category from the server menu; it shows in place.
    {
        SidebarWindow window(*ann->store, 300);
        ChannelTile* general = window.tile(channelNamed(*ann->store, "general")->id);
        // Only the owner's server menu has "Create category" among these clients.
        QTest::mouseClick(window.serverOptions(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return window.serverOptions()->openMenu() != nullptr; }));
        pick(window.serverOptions()->openMenu(), "Create category");
        ASSERT_TRUE(waitUntil([&] { return find<QLineEdit>(window.host.get(), "promptField") != nullptr; }));
        // Markup typed as a name checks that it is kept as text, not rendered.
        QTest::keyClicks(find<QLineEdit>(window.host.get(), "promptField"), "<b>x</b>");
        QTest::mouseClick(find<QPushButton>(window.host.get(), "submitButton"), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return categoryNamed(*ann->store, "<b>x</b>").has_value(); }));
        CategoryHeader* made = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (made = window.header(categoryNamed(*ann->store, "<b>x</b>")->id)); }));
        // Category headers show the name upper-cased with a trailing "/", so "<b>x</b>" reads
        // "<B>X</B>/".
        EXPECT_EQ(made->shownName(), "<B>X</B>/");
        EXPECT_EQ(made->findChild<ElidingLabel*>()->textFormat(), Qt::PlainText);
        // The same tile pointer for general shows that the refresh kept the existing row rather
        // than rebuilding it.
        EXPECT_EQ(window.tile(channelNamed(*ann->store, "general")->id), general);

        // The header's "+" creates a channel in its category.
        const Category ops = *categoryNamed(*ann->store, "ops");
        QTest::mouseClick(window.header(ops.id)->createButton(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return find<QComboBox>(window.host.get(), "categoryBox") != nullptr; }));
        // The create dialog opens with the header's category already chosen in its box.
        EXPECT_EQ(find<QComboBox>(window.host.get(), "categoryBox")->currentData().toString(), ops.id);
        QTest::keyClicks(find<QLineEdit>(window.host.get(), "channelNameField"), "beta");
        QTest::mouseClick(find<QPushButton>(window.host.get(), "submitButton"), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return channelNamed(*ann->store, "beta").has_value(); }));
        ChannelTile* beta = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (beta = window.tile(channelNamed(*ann->store, "beta")->id)) != nullptr; }));
        EXPECT_EQ(beta->channel().categoryId, ops.id);
    }
    // A member's leave asks first, naming the server; cancelling keeps it.
    {
        SidebarWindow window(*cid->store, 300);
        QTest::mouseClick(window.serverOptions(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return window.serverOptions()->openMenu() != nullptr; }));
        pick(window.serverOptions()->openMenu(), "Leave server");
        // Picking leave opens a confirmation overlay instead of leaving at once.
        ASSERT_TRUE(waitUntil([&] { return !window.host->dialogs().empty(); }));
        OverlayDialog* dialog = window.host->dialogs().back();
        // The expected title, as leaveTitle builds it for a named server.
        const QString title = "Leave " + cid->store->current->summary.name + "?";
        bool titled = false;
        // Every label in the dialog is scanned, since the title is not looked up by object name.
        for (QLabel* label : dialog->findChildren<QLabel*>()) titled = titled || label->text() == title;
        EXPECT_TRUE(titled) << title.toStdString();
        EXPECT_EQ(find<QLabel>(dialog, "confirmBody")->text(), "You'll need a new invite to come back.");
        QTest::mouseClick(find<QPushButton>(dialog, "cancelButton"), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return window.host->dialogs().empty(); }));
        // The marker: the service, asked after, still lists the server.
        const QString kept = cid->store->current->summary.id;
        bool listed = false;
        // Asks the service directly rather than the store, comparing ids as std strings.
        for (const Json& s : runTask(cid->store->api->get(QStringLiteral("/servers"))))
            listed = listed || s.value("id", "") == kept.toStdString();
        EXPECT_TRUE(listed);
        EXPECT_EQ(cid->store->realServers().size(), 1u);
    }
}

TEST_F(ChannelSidebarE2e, TreeMarksRetentionSelectionAndRefreshInPlace)
{
    auto ann = ready(owner("ann"));
    ChatStore& store = *ann->store;
    buildTree(store);
    // std::nullopt as the category puts the channel outside any category, beside general.
    runTask(store.createChannel("<b>x</b>", "text", std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return channelNamed(store, "<b>x</b>").has_value(); }));
    const Channel general = *channelNamed(store, "general");
    const Channel alpha = *channelNamed(store, "alpha");
    const Channel lounge = *channelNamed(store, "lounge");
    const Channel marked = *channelNamed(store, "<b>x</b>");
    // general gets 0 and alpha an hour; a retention of 0 must show no mark.
    runTask(store.setRetention(general, 0));
    runTask(store.setRetention(alpha, 3600));
    ASSERT_TRUE(waitUntil([&] { return channelNamed(store, "alpha")->retentionSeconds == 3600; }));
    // value_or(0) accepts either an unset retention or an explicit 0.
    ASSERT_EQ(channelNamed(store, "general")->retentionSeconds.value_or(0), 0);
    runTask(store.selectChannel(general));

    SidebarWindow window(store, 300);
    // fullText is compared because an eliding label may show a shortened text; the header shows
    // the server name upper-cased.
    EXPECT_EQ(find<ElidingLabel>(window.host.get(), "serverName")->fullText(), store.current->summary.name.toUpper());

    // Marks: retention 0 shows none, an hour "⏱1h" with its long text.
    EXPECT_EQ(window.tile(general.id)->retentionMark(), "");
    EXPECT_EQ(window.tile(alpha.id)->retentionMark(), "⏱1h");
    EXPECT_EQ(window.tile(alpha.id)->findChild<QLabel*>("retentionMark")->toolTip(),
              plainToolTip("Messages here disappear after 1 hour"));
    // A screen reader meets the texts, not the tooltips' markup.
    EXPECT_EQ(describedAs(window.tile(alpha.id)->findChild<QLabel*>("retentionMark")),
              "Messages here disappear after 1 hour");
    EXPECT_EQ(describedAs(find<QWidget>(window.header(categoryNamed(store, "empty")->id), "createChannelButton")),
              "Create channel");
    EXPECT_EQ(describedAs(find<QWidget>(window.host.get(), "serverOptions")), "Server options");
    // The tree: "├" then "└" inside a category, none outside; an empty
    // category is only its header.
    auto treeOf = [&](const Channel& c) { return window.tile(c.id)->findChildren<QLabel*>().at(0)->text(); };
    EXPECT_EQ(treeOf(alpha), "├─ ");
    // lounge was created after alpha in ops, so it is the category's last row and gets the closing
    // branch.
    EXPECT_EQ(treeOf(lounge), "└─ ");
    EXPECT_EQ(treeOf(general), "");
    ASSERT_TRUE(window.header(categoryNamed(store, "empty")->id));
    EXPECT_EQ(window.header(categoryNamed(store, "empty")->id)->shownName(), "EMPTY/");
    // User text is shown literally.
    ChannelTile* markedTile = window.tile(marked.id);
    // Unlike category headers, channel names are not upper-cased and stay literal.
    EXPECT_EQ(markedTile->shownName(), "<b>x</b>");
    EXPECT_EQ(markedTile->findChild<ElidingLabel*>("channelName")->textFormat(), Qt::PlainText);
    saveSnapshot(window.host.get(), "sidebar", "tree", 300, 560);

    // A click selects the channel in the store; the rows stay the same
    // widgets, hover included.
    ChannelTile* alphaTile = window.tile(alpha.id);
    ChannelTile* generalTile = window.tile(general.id);
    // general was selected just before the window was built.
    EXPECT_TRUE(generalTile->selected());
    hover(alphaTile);
    QTest::mouseClick(alphaTile, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return store.channel && store.channel->id == alpha.id; }));
    EXPECT_TRUE(alphaTile->selected());
    EXPECT_FALSE(generalTile->selected());
    // A retention change makes the store notify, so the sidebar refreshes; 86400 seconds shows as
    // "⏱1d".
    runTask(store.setRetention(*channelNamed(store, "alpha"), 86400));
    ASSERT_TRUE(waitUntil([&] { return alphaTile->retentionMark() == "⏱1d"; }));
    // The same pointers after the refresh, together with the kept hover and its visible options
    // button, show that rows are updated in place.
    EXPECT_EQ(window.tile(alpha.id), alphaTile);
    EXPECT_EQ(window.tile(general.id), generalTile);
    EXPECT_TRUE(alphaTile->hovered());
    EXPECT_TRUE(alphaTile->options()->isVisible());

    // A channel removed elsewhere goes; the others stay.
    runTask(store.deleteChannel(marked));
    ASSERT_TRUE(waitUntil([&] { return window.tile(marked.id) == nullptr; }));
    EXPECT_EQ(window.tile(alpha.id), alphaTile);
}

TEST_F(ChannelSidebarE2e, VoiceParticipantsUnderTheirChannelAndJoining)
{
    auto ann = ready(owner("ann"));
    ChatStore& store = *ann->store;
    // A voice channel outside any category, so its row has no tree prefix.
    runTask(store.createChannel("lounge", "voice", std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return channelNamed(store, "lounge").has_value(); }));
    const Channel lounge = *channelNamed(store, "lounge");
    const Channel general = *channelNamed(store, "general");
    SidebarWindow window(store, 300);
    auto* people = find<VoiceParticipantList>(window.host.get(), "voice-people-" + lounge.id);
    ASSERT_TRUE(people);
    // The people list exists before anyone joins but stays hidden while it is empty.
    EXPECT_FALSE(people->isVisible());

    // The service reports who is in the room; someone on two devices is
    // listed once, and names show literally.
    Json seats = Json::array();
    // Adds one participant entry in the shape the service's test endpoint takes.
    auto seat = [&](const QString& user, const QString& device, const QString& name) {
        seats.push_back(Json{{"user_id", user.toStdString()},
                             {"device_id", device.toStdString()},
                             {"username", name.toStdString()},
                             {"streaming", false}});
    };
    // Three seats: ann on one device and the same user u-x on two, which must collapse to two
    // names.
    seat(store.user->id, "d1", "ann");
    seat("u-x", "d2", "<b>x</b>");
    seat("u-x", "d3", "<b>x</b>");
    // A test endpoint of the local service sets who is in the room, with no real call.
    runTask(store.api->post("/test/voice", Json{{"server_id", lounge.serverId.toStdString()},
                                                {"channel_id", lounge.id.toStdString()},
                                                {"participants", seats}}));
    ASSERT_TRUE(waitUntil([&] { return people->names() == QStringList({"ann", "<b>x</b>"}); }));
    EXPECT_TRUE(people->isVisible());
    // QRect's bottom is top + height − 1, so bottom + 1 is the first pixel under the row: the list
    // sits right under its channel.
    EXPECT_EQ(people->geometry().top(), window.tile(lounge.id)->geometry().bottom() + 1);
    // The people are indented 30 pixels from the left.
    EXPECT_EQ(people->layout()->contentsMargins().left(), 30);
    saveSnapshot(window.host.get(), "sidebar", "voice-people", 300, 560);

    // While the store joins, the row says so.
    ChannelTile* voice = window.tile(lounge.id);
    EXPECT_FALSE(voice->findChild<QLabel*>("connectingMark")->isVisible());
    // Setting joiningVoice by hand and notifying drives the connecting state without starting a
    // join.
    store.joiningVoice = lounge.id;
    store.notifyListeners();
    EXPECT_TRUE(voice->findChild<QLabel*>("connectingMark")->isVisible());
    EXPECT_EQ(voice->findChild<QLabel*>("connectingMark")->text(), "connecting…");
    // Only the joining channel's row shows the mark.
    EXPECT_FALSE(window.tile(general.id)->findChild<QLabel*>("connectingMark")->isVisible());
    saveSnapshot(window.host.get(), "sidebar", "connecting", 300, 560);
    store.joiningVoice.reset();
    store.notifyListeners();

    // A click on the voice channel joins it; the call's row and the open
    // text channel's row are both selected.
    QTest::mouseClick(voice, Qt::LeftButton);
    // Joining a real call can take time, hence the 20 s limit.
    ASSERT_TRUE(waitUntil([&] { return store.call != nullptr; }, 20s));
    EXPECT_EQ(store.call->channelId(), lounge.id);
    ASSERT_TRUE(waitUntil([&] { return voice->selected(); }));
    // The second label, after the empty tree prefix, shows the in-call mark.
    EXPECT_EQ(voice->findChildren<QLabel*>().at(1)->text(), "◉ ");
    // The call's row and the open text channel's row are selected together.
    EXPECT_TRUE(window.tile(general.id)->selected());
    runTask(store.leaveVoice());
    ASSERT_TRUE(waitUntil([&] { return !voice->selected(); }));

    // Gone from the room: the list goes, the row stays.
    runTask(store.api->post("/test/voice", Json{{"server_id", lounge.serverId.toStdString()},
                                                {"channel_id", lounge.id.toStdString()},
                                                {"participants", Json::array()}}));
    ASSERT_TRUE(waitUntil([&] { return people->names().isEmpty() && !people->isVisible(); }));
    EXPECT_EQ(window.tile(lounge.id), voice);
}

TEST_F(ChannelSidebarE2e, KeyboardOpensChannelsAndReadsTheirState)
{
    auto ann = ready(owner("ann"));
    ChatStore& store = *ann->store;
    buildTree(store);
    const Channel general = *channelNamed(store, "general");
    const Channel alpha = *channelNamed(store, "alpha");
    const Channel lounge = *channelNamed(store, "lounge");
    const Category ops = *categoryNamed(store, "ops");
    // alpha is protected with an hour's retention, so its accessible name carries both parts.
    runTask(store.setProtected(alpha, true));
    runTask(store.setRetention(alpha, 3600));
    ASSERT_TRUE(waitUntil([&] {
        const auto a = channelNamed(store, "alpha");
        return a->isProtected && a->retentionSeconds == 3600;
    }));

    SidebarWindow window(store, 300);
    // Key presses go to the focus widget, so the window must be active first.
    activate(window.host.get());
    // The list area itself is no stop; Tab reaches the rows.
    EXPECT_EQ(find<QWidget>(window.host.get(), "channelList")->focusPolicy(), Qt::NoFocus);
    // Tabs up to six times until a channel row takes focus; it lands on general, the selected row.
    for (int i = 0; i < 6 && !qobject_cast<ChannelTile*>(QApplication::focusWidget()); ++i) press(Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), window.tile(general.id));
    EXPECT_EQ(accessibleName(window.tile(general.id)), "channel general");
    EXPECT_TRUE(accessibleState(window.tile(general.id)).selected);
    EXPECT_TRUE(accessibleActions(window.tile(general.id)).contains("Press"));

    // Down passes the server's voice channel and the category header (the
    // owner manages it) to alpha, which reads what its marks show.
    press(Qt::Key_Down);
    // Below general comes the server's voice channel named "voice", then ops's header.
    EXPECT_EQ(accessibleName(QApplication::focusWidget()), "voice channel voice");
    press(Qt::Key_Down);
    // The header is a keyboard stop here because the owner manages the category.
    EXPECT_EQ(QApplication::focusWidget(), window.header(ops.id));
    EXPECT_EQ(accessibleName(window.header(ops.id)), "category ops");
    press(Qt::Key_Down);
    ChannelTile* alphaTile = window.tile(alpha.id);
    ASSERT_EQ(QApplication::focusWidget(), alphaTile);
    EXPECT_EQ(accessibleName(alphaTile), "channel alpha, protected, messages disappear after 1 hour");
    saveSnapshot(window.host.get(), "sidebar", "keyboard-focus", 300, 560);
    EXPECT_FALSE(accessibleState(alphaTile).selected);

    // Enter opens it: the store's channel, and the selected state moves.
    {
        // Records the accessibility events raised while this block runs.
        AccessibleEvents heard;
        press(Qt::Key_Return);
        ASSERT_TRUE(waitUntil([&] { return store.channel && store.channel->id == alpha.id; }));
        ASSERT_TRUE(waitUntil([&] { return accessibleState(alphaTile).selected; }));
        EXPECT_FALSE(accessibleState(window.tile(general.id)).selected);
        bool told = false;
        // A StateChanged event on alpha's tile is what tells a screen reader the selection moved.
        for (const auto& h : heard.heard())
            told = told || (h.type == QAccessible::StateChanged && h.object == alphaTile);
        EXPECT_TRUE(told);
    }
    EXPECT_EQ(QApplication::focusWidget(), alphaTile);

    // The list is one stop of the Tab chain (its rows' buttons aside),
    // entered again at the row last used.
    QWidget* list = find<QWidget>(window.host.get(), "channelList");
    auto isRow = [](QWidget* w) { return qobject_cast<ChannelTile*>(w) || qobject_cast<CategoryHeader*>(w); };
    // Tab leaves the rows: each press inside the list may reach a row's button but never another
    // row, for at most twelve presses.
    for (int i = 0; i < 12 && list->isAncestorOf(QApplication::focusWidget()); ++i) {
        press(Qt::Key_Tab);
        EXPECT_FALSE(isRow(QApplication::focusWidget())) << accessibleName(QApplication::focusWidget()).toStdString();
    }
    EXPECT_FALSE(list->isAncestorOf(QApplication::focusWidget()));
    // Shift+Tab goes back until a row has focus; the list is re-entered at alpha, the row last
    // used.
    for (int i = 0; i < 12 && !isRow(QApplication::focusWidget()); ++i) press(Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), alphaTile);

    // Home and End reach the ends; Up from the top stays.
    press(Qt::Key_Home);
    EXPECT_EQ(QApplication::focusWidget(), window.tile(general.id));
    // Up on the first row keeps the focus there instead of wrapping.
    press(Qt::Key_Up);
    EXPECT_EQ(QApplication::focusWidget(), window.tile(general.id));
    press(Qt::Key_End);
    // The last row is the empty category's header, which has no channels below it.
    EXPECT_EQ(QApplication::focusWidget(), window.header(categoryNamed(store, "empty")->id));

    // A voice channel reads its joining, then joins from Enter as from a click.
    ChannelTile* voice = window.tile(lounge.id);
    store.joiningVoice = lounge.id;
    store.notifyListeners();
    // A pending join shows in the accessible name and as a busy state.
    EXPECT_EQ(accessibleName(voice), "voice channel lounge, connecting");
    EXPECT_TRUE(accessibleState(voice).busy);
    store.joiningVoice.reset();
    store.notifyListeners();
    EXPECT_FALSE(accessibleState(voice).busy);
    // From the empty header, Up reaches lounge, the last row of ops.
    press(Qt::Key_Up);
    ASSERT_EQ(QApplication::focusWidget(), voice);
    // Space on a voice row joins, as a click does.
    press(Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return store.call != nullptr; }, 20s));
    ASSERT_TRUE(waitUntil([&] { return accessibleState(voice).selected; }));
    EXPECT_EQ(accessibleName(voice), "voice channel lounge, in call");
    // alpha stays selected as the open text channel while lounge holds the call.
    EXPECT_TRUE(accessibleState(alphaTile).selected);
    runTask(store.leaveVoice());
    ASSERT_TRUE(waitUntil([&] { return !accessibleState(voice).selected; }));
    // Lists any control that a keyboard or screen reader cannot use; the failure message names
    // them.
    EXPECT_TRUE(testing::unusableControls(window.host.get()).isEmpty())
        << testing::unusableControls(window.host.get()).join("; ").toStdString();
}

TEST_F(ChannelSidebarE2e, MenuKeyOpensTheRowsMenuByRole)
{
    auto ann = ready(owner("ann"));
    buildTree(*ann->store);
    auto cid = joiner("cid");
    ASSERT_TRUE(waitUntil([&] { return categoryNamed(*cid->store, "ops").has_value(); }));
    const QStringList textMenu{"Rename channel", "Disappearing messages…", "Protect channel…", "Delete channel"};

    struct Case {
        const char* role;
        Client* client;
        bool manages;
    };
    // The member first: the owner's part deletes alpha.
    const Case cases[] = {{"member", cid.get(), false}, {"owner", ann.get(), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.role);
        ChatStore& store = *c.client->store;
        const Channel alpha = *channelNamed(store, "alpha");
        const Category ops = *categoryNamed(store, "ops");
        SidebarWindow window(store, 300);
        activate(window.host.get());
        ChannelTile* general = window.tile(channelNamed(store, "general")->id);
        ChannelTile* tile = window.tile(alpha.id);
        // The focus is set straight on general instead of tabbing in.
        general->setFocus(Qt::TabFocusReason);

        // For a member the header is no stop and the rows have no menu.
        press(Qt::Key_Down);
        EXPECT_EQ(accessibleName(QApplication::focusWidget()), "voice channel voice");
        press(Qt::Key_Down);
        if (!c.manages) {
            // The member cannot manage ops, so its header takes no focus and Down goes from the
            // voice channel straight to alpha.
            EXPECT_EQ(window.header(ops.id)->focusPolicy(), Qt::NoFocus);
            ASSERT_EQ(QApplication::focusWidget(), tile);
            EXPECT_FALSE(accessibleActions(tile).contains("ShowMenu"));
            // Both the Menu key and Shift+F10 are tried; neither opens anything for a member.
            for (auto key : {std::pair{Qt::Key_Menu, Qt::NoModifier}, std::pair{Qt::Key_F10, Qt::ShiftModifier}}) {
                press(key.first, key.second);
                EXPECT_FALSE(tile->pressMenu());
                EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
            }
            // The marker that keys still reach the row: Enter opens it.
            press(Qt::Key_Return);
            ASSERT_TRUE(waitUntil([&] { return store.channel && store.channel->id == alpha.id; }));
            EXPECT_TRUE(window.host->dialogs().empty());
            continue;
        }

        // The owner's header opens the category options with the menu key.
        ASSERT_EQ(QApplication::focusWidget(), window.header(ops.id));
        EXPECT_EQ(accessibleName(window.header(ops.id)->options()), "Category options for ops");
        EXPECT_EQ(accessibleName(window.header(ops.id)->createButton()), "Create channel in ops");
        // The Menu key on a focused header opens its options menu.
        press(Qt::Key_Menu);
        ASSERT_TRUE(window.header(ops.id)->options()->openMenu());
        EXPECT_EQ(menuLabels(window.header(ops.id)->options()->openMenu()),
                  (QStringList{"Rename category", "Delete category"}));
        press(Qt::Key_Escape);
        ASSERT_TRUE(waitUntil([&] { return QApplication::activePopupWidget() == nullptr; }));
        // Closing with Escape leaves the focus on the header.
        EXPECT_EQ(QApplication::focusWidget(), window.header(ops.id));

        // The row's menu from either key, at the row; Escape returns.
        press(Qt::Key_Down);
        ASSERT_EQ(QApplication::focusWidget(), tile);
        EXPECT_TRUE(accessibleActions(tile).contains("ShowMenu"));
        EXPECT_EQ(accessibleName(tile->options()), "Channel options for alpha");
        for (auto key : {std::pair{Qt::Key_Menu, Qt::NoModifier}, std::pair{Qt::Key_F10, Qt::ShiftModifier}}) {
            press(key.first, key.second);
            ASSERT_TRUE(tile->pressMenu());
            EXPECT_EQ(menuLabels(tile->pressMenu()), textMenu);
            // The menu opens at the row, not at the pointer: its top-left, moved one pixel up,
            // must lie inside the tile.
            EXPECT_TRUE(tile->rect().contains(tile->mapFromGlobal(tile->pressMenu()->pos()) - QPoint(0, 1)));
            press(Qt::Key_Escape);
            ASSERT_TRUE(waitUntil([&] { return QApplication::activePopupWidget() == nullptr; }));
            EXPECT_EQ(QApplication::focusWidget(), tile);
        }

        // Rename by keys: the dialog opens on its field, closing returns.
        press(Qt::Key_Menu);
        pickByKeys(tile->pressMenu(), "Rename channel");
        ASSERT_TRUE(waitUntil([&] { return window.dialog("promptDialog") != nullptr; }));
        // Reactivated because the offscreen platform leaves the activation with the closed menu's
        // window.
        activate(window.host.get());
        ASSERT_TRUE(
            waitUntil([&] { return QApplication::focusWidget() == find<QWidget>(window.host.get(), "promptField"); }));
        // End puts the caret after the current name, so typing "2" turns alpha into alpha2.
        press(Qt::Key_End);
        QTest::keyClicks(QApplication::focusWidget(), "2");
        press(Qt::Key_Return);
        ASSERT_TRUE(waitUntil([&] { return accessibleName(tile).startsWith("channel alpha2"); }));
        // Closing the dialog gives the focus back to the row.
        ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == tile; }));

        // Delete by keys, on a row made while the list was up: confirmed
        // from the keyboard, the row goes and the focus stays in the list,
        // on the row below.
        runTask(store.createChannel("beta", "text", ops.id));
        ChannelTile* beta = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            const auto made = channelNamed(store, "beta");
            return made && (beta = window.tile(made->id)) && beta->isVisible();
        }));
        // Two Downs from alpha2 pass lounge and reach beta, the newest row in ops.
        press(Qt::Key_Down);
        press(Qt::Key_Down);
        ASSERT_EQ(QApplication::focusWidget(), beta);
        press(Qt::Key_F10, Qt::ShiftModifier);
        pickByKeys(beta->pressMenu(), "Delete channel");
        ASSERT_TRUE(waitUntil([&] { return window.dialog("confirmDialog") != nullptr; }));
        activate(window.host.get());
        // One Tab moves from the dialog's first focus to its confirm button.
        press(Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), find<QWidget>(window.dialog("confirmDialog"), "confirmButton"));
        press(Qt::Key_Space);
        ASSERT_TRUE(waitUntil([&] { return !channelNamed(store, "beta").has_value(); }));
        // With beta gone, the row below it is the empty category's header.
        QWidget* below = window.header(categoryNamed(store, "empty")->id);
        ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == below; }));
    }
}

TEST_F(ChannelSidebarE2e, NoServerShowsTheHint)
{
    auto ann = ready(owner("ann"));
    auto bob = joiner("bob");
    // bob leaves the only server he was in, so his store ends with no current server.
    runTask(bob->store->leaveServer());
    ASSERT_TRUE(waitUntil([&] { return !bob->store->current; }));
    SidebarWindow window(*bob->store, 256);
    // Without a server the header reads "NO SERVER", the menu button is hidden and the hint shows.
    EXPECT_EQ(find<ElidingLabel>(window.host.get(), "serverName")->fullText(), "NO SERVER");
    EXPECT_FALSE(window.serverOptions()->isVisible());
    EXPECT_TRUE(find<QWidget>(window.host.get(), "noServersHint")->isVisible());
    saveSnapshot(window.host.get(), "sidebar", "no-server", 256, 560);
}

}  // namespace
}  // namespace velmarth::screens
