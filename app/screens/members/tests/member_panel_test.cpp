// The member panel: over a store filled by hand (groups, marks, literal
// names, options that reach the store only for a change), and over two real
// stores against a real local service (groups as both see them, a role
// change and a kick made through the panel).

#include "common/overlay_host.h"
#include "common/theme.h"
#include "home/home_screen.h"
#include "manage/more_menu.h"
#include "manage/tests/key_presses.h"
#include "members/member_panel.h"
#include "testing/accessibility_probe.h"
#include "testing/screens_fixture.h"

#include "chat_store.h"
#include "store_fixture.h"
#include "run_task.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

namespace velmarth::screens {
namespace {

using namespace std::chrono_literals;
using testing::accessibleActions;
using testing::accessibleName;
using testing::accessibleRole;
using testing::Client;
using testing::find;
using testing::focused;
using testing::focusedName;
using testing::press;
using testing::saveSnapshot;
using testing::waitUntil;
using velmarth::testing::runTask;

// The panel alone, 248 wide, in a window whose root is an overlay host (for
// its menus, dialogs and notices).
struct PanelWindow : testing::HostWindow {
    MemberPanel* panel;

    explicit PanelWindow(ChatStore& store, int width = 248, int height = 420)
        : HostWindow(new MemberPanel(store), width, height), panel(static_cast<MemberPanel*>(context()))
    {}
    MemberTile* tile(const QString& userId) const { return panel->tile(userId); }
    QStringList notices() const { return host->snackBarTexts(); }
};

QStringList labels(const QMenu* menu)
{
    QStringList out;
    if (menu)
        for (const QAction* action : menu->actions()) out << action->text();
    return out;
}

// Opens the tile's options by a click; the open menu, or null.
QMenu* openOptions(MemberTile* tile)
{
    if (!tile || !tile->options()->isVisible()) return nullptr;
    QTest::mouseClick(tile->options(), Qt::LeftButton);
    if (!waitUntil([&] { return tile->options()->openMenu() && tile->options()->openMenu()->isVisible(); }))
        return nullptr;
    return tile->options()->openMenu();
}

// Picks the item with that value, as a click on it would.
void choose(QPointer<QMenu> menu, const QString& value)
{
    ASSERT_FALSE(menu.isNull());
    for (QAction* action : menu->actions())
        if (action->data().toString() == value) {
            action->trigger();
            menu->close();
            return;
        }
    FAIL() << "no option " << value.toStdString();
}

OverlayDialog* openDialog(OverlayHost& host)
{
    if (!waitUntil([&] { return !host.dialogs().empty(); })) return nullptr;
    return host.dialogs().back();
}

QString dialogTitle(OverlayDialog* dialog)
{
    for (QLabel* label : dialog->findChildren<QLabel*>())
        if (label->text().startsWith("Kick ")) return label->text();
    return {};
}

// ---- a store filled by hand ------------------------------------------------

// A signed-in user "me" in the open server "s1" with the given role. Nothing
// answers on the service's address, so every call the store makes fails,
// and its failure shows that it was made.
struct HandStore {
    velmarth::testing::StoreParts parts;
    std::unique_ptr<ChatStore> store = parts.makeStore();

    explicit HandStore(const QString& role, std::vector<Member> members)
    {
        store->user = User{"me", "me", false};
        open("s1", role, std::move(members));
    }
    void open(const QString& serverId, const QString& role, std::vector<Member> members)
    {
        ServerDetail detail;
        detail.summary = ServerSummary{.id = serverId, .name = "home", .ownerId = "o", .role = role};
        store->current = detail;
        store->servers = {detail.summary};
        store->members = std::move(members);
        store->notifyListeners();
    }
    void setMembers(std::vector<Member> members)
    {
        store->members = std::move(members);
        store->notifyListeners();
    }
    // What another device of `userId` reported it plays.
    void plays(const QString& userId, const QString& game, std::chrono::seconds ago)
    {
        const UtcTime now = parts.clock->now();
        auto activity = std::make_shared<const Activity>(
            Activity{game, UtcTime::fromMicros(now.micros() - int64_t(ago.count()) * 1'000'000)});
        store->presence["device-" + userId] = PresenceEntry{activity, now, userId};
        store->notifyListeners();
    }
};

Member member(const QString& id, const QString& name, const QString& role, const QString& status = "active")
{
    return Member{id, name, role, status};
}

TEST(MemberPanelShows, GroupsMarksActivitiesAndNamesLiterally)
{
    HandStore hand("owner", {member("me", "me", "owner"), member("x", "<b>x</b>", "admin"),
                             member("kx", "kx", "member", "pending"), member("mod", "mod", "moderator"),
                             member("zed", "zed", "member")});
    hand.store->manualActivity = "<i>chess</i>";
    hand.plays("zed", "Factorio", 125min);
    PanelWindow window(*hand.store);

    EXPECT_EQ(window.panel->shownRows(),
              (QStringList{"OWNER · 1", "me", "ADMINS · 1", "<b>x</b>", "MEMBERS · 2", "kx", "zed"}));
    EXPECT_EQ(window.tile("mod"), nullptr);

    // Names and games as typed, never as markup.
    MemberTile* x = window.tile("x");
    auto* xName = x->findChild<QLabel*>("memberName");
    EXPECT_EQ(xName->text(), "<b>x</b>");
    EXPECT_EQ(xName->textFormat(), Qt::PlainText);
    EXPECT_EQ(xName->palette().color(QPalette::WindowText), AppColors::userColor("x"));
    EXPECT_TRUE(x->findChild<QLabel*>("adminMark")->isVisible());
    EXPECT_FALSE(x->findChild<QLabel*>("ownerMark")->isVisible());

    MemberTile* kx = window.tile("kx");
    EXPECT_TRUE(kx->pendingShown());
    EXPECT_EQ(kx->findChild<QLabel*>("pendingMark")->text(), " pending");
    EXPECT_EQ(kx->findChild<QLabel*>("memberName")->palette().color(QPalette::WindowText),
              QColor::fromRgb(palette::muted));
    EXPECT_EQ(kx->activityLine(), nullptr);

    // The own row: the owner's star, the typed activity, no options button
    // but the same height.
    MemberTile* me = window.tile("me");
    EXPECT_TRUE(me->findChild<QLabel*>("ownerMark")->isVisible());
    EXPECT_FALSE(me->options()->isVisible());
    EXPECT_GE(me->height(), 32);
    ASSERT_NE(me->activityLine(), nullptr);
    EXPECT_EQ(me->activityLine()->fullText(), "↳ playing <i>chess</i>");
    EXPECT_EQ(me->activityLine()->textFormat(), Qt::PlainText);
    ASSERT_NE(window.tile("zed")->activityLine(), nullptr);
    EXPECT_EQ(window.tile("zed")->activityLine()->toolTipText(), "Playing Factorio for 2 h 5 min");
    EXPECT_TRUE(window.tile("zed")->options()->isVisible());
    saveSnapshot(window.host.get(), "members", "panel-marks", 248, 420);

    // Changes land in place: the admin becomes a member (the group goes),
    // the pending member is gone, presence older than 180 s no longer counts.
    hand.parts.clock->advance(181s);
    hand.setMembers({member("me", "me", "owner"), member("x", "<b>x</b>", "member"), member("zed", "zed", "member")});
    EXPECT_EQ(window.panel->shownRows(), (QStringList{"OWNER · 1", "me", "MEMBERS · 2", "<b>x</b>", "zed"}));
    EXPECT_EQ(window.tile("x"), x);
    EXPECT_FALSE(x->findChild<QLabel*>("adminMark")->isVisible());
    EXPECT_EQ(window.tile("kx"), nullptr);
    EXPECT_FALSE(window.tile("zed")->activityLine()->isVisible());
    EXPECT_TRUE(me->activityLine()->isVisible());

    // The kick question names the member as typed.
    choose(openOptions(x), "kick");
    OverlayDialog* dialog = openDialog(*window.host);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialogTitle(dialog), "Kick <b>x</b>?");
    for (QLabel* label : dialog->findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
    QTest::mouseClick(find<QPushButton>(dialog, "cancelButton"), Qt::LeftButton);
}

TEST(MemberPanelOptions, EachCallsTheStoreOnlyForAChange)
{
    const std::vector<Member> members{member("me", "me", "owner"), member("bob", "bob", "member")};
    enum class Then { Nothing, Confirm, Cancel, ConfirmAfterSwitch, RoleChangedMeanwhile };
    struct Case {
        const char* name;
        QString value;
        Then then;
        bool called;
    };
    const Case cases[] = {
        {"make admin", "admin", Then::Nothing, true},
        {"make admin of someone made admin meanwhile", "admin", Then::RoleChangedMeanwhile, false},
        {"kick confirmed", "kick", Then::Confirm, true},
        {"kick cancelled", "kick", Then::Cancel, false},
        {"kick confirmed after another server was opened", "kick", Then::ConfirmAfterSwitch, false},
        {"message", "dm", Then::Nothing, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandStore hand("owner", members);
        PanelWindow window(*hand.store);
        QMenu* menu = openOptions(window.tile("bob"));
        ASSERT_NE(menu, nullptr);
        if (c.then == Then::RoleChangedMeanwhile)
            hand.setMembers({member("me", "me", "owner"), member("bob", "bob", "admin")});
        choose(menu, c.value);
        if (c.value == "kick") {
            OverlayDialog* dialog = openDialog(*window.host);
            ASSERT_NE(dialog, nullptr);
            EXPECT_EQ(dialogTitle(dialog), "Kick bob?");
            EXPECT_EQ(find<QLabel>(dialog, "confirmBody")->text(),
                      "They will lose access to this server. They can only come back with a new invite.");
            EXPECT_EQ(find<QPushButton>(dialog, "confirmButton")->text(), "Kick");
            if (c.then == Then::ConfirmAfterSwitch) hand.open("s2", "owner", members);
            const char* button = c.then == Then::Cancel ? "cancelButton" : "confirmButton";
            QTest::mouseClick(find<QPushButton>(dialog, button), Qt::LeftButton);
        }
        if (c.called) {
            // The call fails (nothing answers), which shows that it was made.
            EXPECT_TRUE(waitUntil([&] { return !window.notices().isEmpty(); }));
        } else {
            EXPECT_EQ(window.notices(), QStringList());
            // The marker: a role change chosen now is made, and fails, through
            // the same path; no other notice comes before its own.
            QMenu* again = openOptions(window.tile("bob"));
            ASSERT_NE(again, nullptr);
            QString role;
            for (const QAction* action : again->actions())
                if (action->data() == "admin" || action->data() == "member") role = action->data().toString();
            choose(again, role);
            ASSERT_TRUE(waitUntil([&] { return !window.notices().isEmpty(); }));
            EXPECT_EQ(window.notices().size(), 1);
        }
        if (c.value == "dm") {
            EXPECT_EQ(window.notices(), QStringList{"Encryption isn't available on this device"});
        }
    }
}

TEST(MemberPanelKeys, MembersAreAListWhoseOptionsOpenFromTheKeyboard)
{
    HandStore hand("owner", {member("me", "me", "owner"), member("x", "<b>x</b>", "admin"),
                             member("zed", "zed", "member", "pending")});
    hand.plays("zed", "Factorio", 125min);
    PanelWindow window(*hand.store);
    MemberTile* me = window.tile("me");
    MemberTile* x = window.tile("x");
    MemberTile* zed = window.tile("zed");

    // The first member has the focus as the window opens, the arrows go down
    // the list; each reads as its name, role, state and game, the marks as
    // words.
    EXPECT_EQ(focused(), me);
    EXPECT_EQ(accessibleRole(me), QAccessible::ListItem);
    EXPECT_EQ(accessibleName(me), "me, server owner");
    EXPECT_TRUE(accessibleActions(me).filter("Menu").isEmpty());
    EXPECT_EQ(accessibleName(me->findChild<QLabel*>("ownerMark")), "Server owner");
    press(Qt::Key_Down);
    EXPECT_EQ(focused(), x);
    EXPECT_EQ(accessibleName(x), "<b>x</b>, admin");
    press(Qt::Key_Down);
    EXPECT_EQ(focused(), zed);
    EXPECT_EQ(accessibleName(zed), "zed, pending, playing Factorio");
    EXPECT_TRUE(accessibleActions(zed).contains("ShowMenu"));
    ActivityLine* line = zed->activityLine();
    EXPECT_EQ(accessibleName(line), "playing Factorio");
    EXPECT_EQ(testing::accessibleOf(line)->text(QAccessible::Description), "Playing Factorio for 2 h 5 min");

    // Its options button comes next and says whose options they are.
    press(Qt::Key_Tab);
    EXPECT_EQ(focused(), zed->options());
    EXPECT_EQ(accessibleName(zed->options()), "Member options for zed");
    press(Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_EQ(focused(), zed);

    // The menu key opens them on the first option; Escape goes back.
    press(Qt::Key_Menu);
    QMenu* menu = zed->options()->openMenu();
    ASSERT_TRUE(menu && menu->isVisible());
    EXPECT_EQ(focused(), menu);
    ASSERT_TRUE(menu->activeAction());
    EXPECT_EQ(menu->activeAction()->text(), "Send a message");
    press(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return focused() == zed; })) << focusedName().toStdString();

    // Shift+F10, down to "Kick from server": the question takes the focus on
    // its safe answer and gives it back to the member.
    press(Qt::Key_F10, Qt::ShiftModifier);
    ASSERT_TRUE(zed->options()->openMenu());
    while (focused() == zed->options()->openMenu() && focused()->isVisible()
           && zed->options()->openMenu()->activeAction()->text() != "Kick from server")
        press(Qt::Key_Down);
    press(Qt::Key_Return);
    OverlayDialog* dialog = openDialog(*window.host);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialogTitle(dialog), "Kick zed?");
    EXPECT_EQ(focusedName(), "cancelButton");
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return window.host->dialogs().empty(); }));
    EXPECT_EQ(focused(), zed);
    EXPECT_TRUE(window.notices().isEmpty());

    // A member who goes hands the focus to the one in their place.
    hand.setMembers({member("me", "me", "owner"), member("x", "<b>x</b>", "admin")});
    EXPECT_EQ(focused(), x);
}

// ---- two real stores ---------------------------------------------------------

class MemberPanelE2e : public testing::ScreensTest {
protected:
    // Until the owner's client has let `who` into the encrypted group.
    static bool active(ChatStore& store, const QString& userId)
    {
        for (const Member& m : store.members)
            if (m.userId == userId) return m.status == "active";
        return false;
    }
};

TEST_F(MemberPanelE2e, GroupsRoleChangeAndKickAsBothSeeThem)
{
    auto ann = ready(owner("ann"));
    auto bob = joiner("bob");
    const QString bobId = bob->store->user->id;
    const QString annId = ann->store->user->id;
    const QString serverId = ann->store->current->summary.id;
    ASSERT_TRUE(waitUntil([&] { return active(*ann->store, bobId) && active(*bob->store, bobId); }, 30s));

    PanelWindow annPanel(*ann->store);
    PanelWindow bobPanel(*bob->store);
    const QStringList plain{"OWNER · 1", "ann", "MEMBERS · 1", "bob"};
    EXPECT_EQ(annPanel.panel->shownRows(), plain);
    EXPECT_EQ(bobPanel.panel->shownRows(), plain);

    // Each sees no options on their own row; the owner may promote and kick.
    EXPECT_FALSE(annPanel.tile(annId)->options()->isVisible());
    EXPECT_FALSE(bobPanel.tile(bobId)->options()->isVisible());
    EXPECT_EQ(labels(openOptions(bobPanel.tile(annId))), QStringList{"Send a message"});
    bobPanel.tile(annId)->options()->openMenu()->close();
    saveSnapshot(annPanel.host.get(), "members", "owner-view", 248, 420);
    QPointer<QMenu> menu = openOptions(annPanel.tile(bobId));
    EXPECT_EQ(labels(menu), (QStringList{"Send a message", "Make admin", "Kick from server"}));

    // Make admin: both panels move bob under "Admins".
    choose(menu, "admin");
    const QStringList promoted{"OWNER · 1", "ann", "ADMINS · 1", "bob"};
    EXPECT_TRUE(waitUntil([&] { return annPanel.panel->shownRows() == promoted; }));
    EXPECT_TRUE(waitUntil([&] { return bobPanel.panel->shownRows() == promoted; }));
    EXPECT_EQ(bob->store->current->summary.role, "admin");
    EXPECT_TRUE(bobPanel.tile(bobId)->findChild<QLabel*>("adminMark")->isVisible());
    // An admin may not kick the owner.
    EXPECT_EQ(labels(openOptions(bobPanel.tile(annId))), QStringList{"Send a message"});
    bobPanel.tile(annId)->options()->openMenu()->close();
    EXPECT_EQ(labels(openOptions(annPanel.tile(bobId))),
              (QStringList{"Send a message", "Remove admin", "Kick from server"}));
    annPanel.tile(bobId)->options()->openMenu()->close();

    // Kick, after the confirmation: bob's server goes, as bob sees it, and
    // ann's panel drops him.
    choose(openOptions(annPanel.tile(bobId)), "kick");
    OverlayDialog* dialog = openDialog(*annPanel.host);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialogTitle(dialog), "Kick bob?");
    saveSnapshot(annPanel.host.get(), "members", "kick-confirm", 600, 420);
    QTest::mouseClick(find<QPushButton>(dialog, "confirmButton"), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return annPanel.panel->shownRows() == QStringList{"OWNER · 1", "ann"}; }));
    EXPECT_TRUE(waitUntil([&] {
        return std::none_of(bob->store->servers.begin(), bob->store->servers.end(),
                            [&](const ServerSummary& s) { return s.id == serverId; });
    }));
    EXPECT_FALSE(bob->store->current.has_value());
    EXPECT_EQ(bobPanel.panel->shownRows(), QStringList());
    EXPECT_TRUE(annPanel.notices().isEmpty());
    // Nothing left to wait for on bob's side.
    runTask(bob->store->logout());
}

TEST_F(MemberPanelE2e, SendAMessageOpensTheConversation)
{
    auto ann = ready(owner("ann"));
    auto bob = joiner("bob");
    const QString bobId = bob->store->user->id;
    ASSERT_TRUE(waitUntil([&] { return active(*ann->store, bobId); }, 30s));
    PanelWindow annPanel(*ann->store);
    choose(openOptions(annPanel.tile(bobId)), "dm");
    EXPECT_TRUE(waitUntil(
        [&] {
            return ann->store->current && ann->store->current->summary.isDm
                   && ann->store->current->summary.dmWithId == bobId;
        },
        30s));
    EXPECT_TRUE(annPanel.notices().isEmpty());
}

TEST_F(MemberPanelE2e, TheHomeScreenShowsThePanelInlineAndInTheDrawer)
{
    auto ann = ready(owner("ann"));
    auto bob = joiner("bob");
    const QString bobId = bob->store->user->id;
    ASSERT_TRUE(waitUntil([&] { return active(*ann->store, bobId); }, 30s));
    runTask(ann->store->setRole(bobId, "admin"));
    runTask(ann->store->setManualActivity("Factorio"));

    VelmarthApp* window = ann->window();
    window->resize(1280, 720);
    MemberPanel* inline_ = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        for (MemberPanel* p : window->findChildren<MemberPanel*>())
            if (p->isVisible()) inline_ = p;
        return inline_ && inline_->shownRows() == QStringList{"OWNER · 1", "ann", "ADMINS · 1", "bob"};
    }));
    EXPECT_EQ(inline_->width(), 248);
    saveSnapshot(window, "members", "home-inline", 1280);

    window->resize(1099, 720);
    ASSERT_TRUE(waitUntil([&] { return !inline_->isVisible(); }));
    auto* members = find<QAbstractButton>(window, "members-button");
    ASSERT_NE(members, nullptr);
    QTest::mouseClick(members, Qt::LeftButton);
    OverlayHost& host = window->overlays();
    ASSERT_TRUE(waitUntil([&] { return host.drawer() && host.drawer()->width() == 260; }));
    auto* drawer = qobject_cast<MemberPanel*>(host.drawer());
    ASSERT_NE(drawer, nullptr);
    EXPECT_EQ(drawer->shownRows(), inline_->shownRows());
    // The keyboard lands on the first member, not on the panel.
    EXPECT_EQ(focused(), drawer->tile(ann->store->user->id));
    ASSERT_NE(drawer->tile(ann->store->user->id)->activityLine(), nullptr);
    saveSnapshot(window, "members", "home-drawer", 1099);
}

}  // namespace
}  // namespace velmarth::screens
