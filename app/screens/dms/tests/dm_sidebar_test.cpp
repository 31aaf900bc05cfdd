// Direct messages standalone: the sidebar's rows and hint, the new-message
// dialog's search and failure texts, with real stores against a real local
// service; the contact filter as a table.

#include "common/eliding_label.h"
#include "common/overlay_host.h"
#include "dms/dm_sidebar.h"
#include "dms/dm_tile.h"
#include "dms/new_dm_dialog.h"
#include "testing/accessibility_probe.h"
#include "testing/screens_fixture.h"

#include "api.h"
#include "chat_store.h"
#include "run_task.h"
#include "wait_until.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedLayout>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

#include <set>

namespace velmarth::screens {
namespace {

using namespace std::chrono_literals;
using testing::accessibleName;
using testing::accessibleRole;
using testing::accessibleState;
using testing::AccessibleEvents;
using testing::Client;
using testing::describedAs;
using testing::find;
using testing::saveSnapshot;
using testing::waitUntil;
using velmarth::testing::runTask;
using velmarth::testing::settle;

// The search is trimmed and matched without case. "  BO " becomes "BO", which matches "bob" and
// "Bobby"; "u-" starts two ids but finds nobody.
TEST(NewDmSearch, MatchesNamesInAnyCaseNeverIds)
{
    // Ids like "u-bob" and "bob-4" contain the searches, so any match on ids would show up as an
    // extra name.
    const std::vector<ConversationContact> people{{"u-bob", "bob"}, {"u-2", "Bobby"}, {"u-3", "cid"}, {"bob-4", "dee"}};
    struct Case {
        const char* search;
        QStringList want;
    };
    // A search of only spaces trims to empty and keeps everyone, in the input order.
    const Case cases[] = {
        {"", {"bob", "Bobby", "cid", "dee"}},
        {"   ", {"bob", "Bobby", "cid", "dee"}},
        {"  BO ", {"bob", "Bobby"}},
        {"bby", {"Bobby"}},
        {"u-", {}},
        {"zz", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.search);
        QStringList got;
        // Names are collected in order, so the result's order is checked as well.
        for (const ConversationContact& contact : matchingContacts(people, c.search)) got << contact.username;
        EXPECT_EQ(got, c.want);
    }
    // No contacts with an empty search gives nothing back.
    EXPECT_TRUE(matchingContacts({}, "").empty());
}

TEST(DmLabel, NamelessIsSomeone)
{
    EXPECT_EQ(dmLabel(QString("bob")), "bob");
    // An empty QString and std::nullopt both fall back to "someone".
    EXPECT_EQ(dmLabel(QString()), "someone");
    EXPECT_EQ(dmLabel(std::nullopt), "someone");
}

// 560 high: room for the 380-wide dialog over it.
struct DmWindow : testing::HostWindow {
    // The host's context widget, cast back to the sidebar it was built as.
    DmSidebar* sidebar;
    DmWindow(ChatStore& store, int width)
        : HostWindow(new DmSidebar(store), width, 560), sidebar(static_cast<DmSidebar*>(context()))
    {}
    // The topmost overlay dialog, or null when none is open.
    OverlayDialog* dialog() const { return top(); }
    QWidget* shownPage() const
    {
        // The current page of the first stack found in the dialog. Null with no dialog or no
        // stack.
        auto* pages = dialog() ? dialog()->findChild<QStackedLayout*>() : nullptr;
        return pages ? pages->currentWidget() : nullptr;
    }
};

class DmE2e : public testing::ScreensTest {};

// A fatal assertion here only leaves this helper, so the test itself carries on.
void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QWidget* target = QApplication::focusWidget();
    ASSERT_TRUE(target) << "nothing has the keyboard";
    QTest::keyClick(target, static_cast<Qt::Key>(key), modifiers);
}

// Tabs on until `want` holds for the focus; false after `limit` presses.
bool tabTo(const std::function<bool(QWidget*)>& want, int limit = 8)
{
    // The check comes before each press, so a focus that already fits costs no key. After `limit`
    // presses the last check decides.
    for (int i = 0; i < limit && !want(QApplication::focusWidget()); ++i) press(Qt::Key_Tab);
    return want(QApplication::focusWidget());
}

TEST_F(DmE2e, KeyboardStartsAndOpensConversations)
{
    auto ann = ready(owner("ann"));
    auto bob = joiner("bob");
    auto cid = joiner("cid");
    ChatStore& store = *ann->store;
    // bob's conversation exists before the window, so the list starts with one row.
    runTask(store.openDm(bob->store->user->id), 30s);
    ASSERT_TRUE(waitUntil([&] { return store.dms().size() == 1u; }, 30s));
    const QString bobDm = store.dms().front().id;

    DmWindow window(store, 420);
    window.host->activateWindow();
    ASSERT_TRUE(waitUntil([&] { return window.host->isActiveWindow(); }));
    // The list itself takes no focus; its rows do.
    EXPECT_EQ(find<QWidget>(window.host.get(), "dmList")->focusPolicy(), Qt::NoFocus);

    // "+" from the keyboard: the dialog opens on its search field.
    ASSERT_TRUE(tabTo([](QWidget* w) { return w && w->objectName() == "newDmButton"; }));
    press(Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return window.dialog() != nullptr; }));
    auto* search = find<QLineEdit>(window.dialog(), "dmSearchField");
    // The dialog hands the keyboard to its search field.
    EXPECT_EQ(QApplication::focusWidget(), search);
    const QString cidId = cid->store->user->id;
    // Contacts load after the dialog opens, so the test waits for cid's row before typing.
    ASSERT_TRUE(waitUntil([&] { return find<QPushButton>(window.dialog(), "contact-" + cidId) != nullptr; }));

    // A search that leaves nobody is said; Down from the field reaches the
    // contacts it leaves, Enter opens the conversation.
    {
        // Collects what is announced while it lives.
        AccessibleEvents heard;
        QTest::keyClicks(search, "zz");
        EXPECT_EQ(heard.announcements(), QStringList{"Nobody here yet."});
        // With no rows left, Down leaves the focus in the field.
        press(Qt::Key_Down);
        EXPECT_EQ(QApplication::focusWidget(), search);
    }
    search->clear();
    // "CI" matches "cid" and drops bob, so Down lands on cid's row.
    QTest::keyClicks(search, "CI");
    press(Qt::Key_Down);
    QWidget* cidRow = find<QWidget>(window.dialog(), "contact-" + cidId);
    ASSERT_EQ(QApplication::focusWidget(), cidRow);
    EXPECT_EQ(accessibleName(cidRow), "cid");
    EXPECT_EQ(accessibleRole(cidRow), QAccessible::ListItem);
    press(Qt::Key_Return);
    // Waiting for both a second conversation and a new current one keeps the test from reading the
    // old current.
    ASSERT_TRUE(waitUntil([&] { return store.dms().size() == 2u && store.current->summary.id != bobDm; }, 30s));
    const QString cidDm = store.current->summary.id;
    DmTile* cidTile = nullptr;
    // The assignment inside the check keeps the tile once it is found.
    ASSERT_TRUE(waitUntil([&] { return (cidTile = find<DmTile>(window.host.get(), "dm-" + cidDm)) != nullptr; }));
    ASSERT_TRUE(waitUntil([&] { return accessibleState(cidTile).selected && cidTile->isVisible(); }));
    // The dialog has closed after the open succeeded.
    EXPECT_TRUE(window.host->dialogs().empty());

    // The rows: Tab reaches them, arrows move, Enter opens; the selected
    // state moves with it.
    DmTile* bobTile = find<DmTile>(window.host.get(), "dm-" + bobDm);
    ASSERT_TRUE(bobTile);
    EXPECT_FALSE(accessibleState(bobTile).selected);
    // Which tile takes the focus first is not fixed, so Home, Down and Up follow.
    ASSERT_TRUE(tabTo([](QWidget* w) { return qobject_cast<DmTile*>(w) != nullptr; }));
    press(Qt::Key_Home);
    QWidget* first = QApplication::focusWidget();
    press(Qt::Key_Down);
    QWidget* second = QApplication::focusWidget();
    // Only that both rows are reachable is checked, not their order.
    EXPECT_EQ((std::set<QWidget*>{first, second}), (std::set<QWidget*>{bobTile, cidTile}));
    // Up is pressed when bob's row comes first, so the focus ends on bob either way.
    if (QApplication::focusWidget() != bobTile) press(Qt::Key_Up);
    ASSERT_EQ(QApplication::focusWidget(), bobTile);
    EXPECT_EQ(accessibleName(bobTile), "bob");
    EXPECT_TRUE(testing::accessibleActions(bobTile).contains("Press"));
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return store.current->summary.id == bobDm; }, 30s));
    ASSERT_TRUE(waitUntil([&] { return accessibleState(bobTile).selected && !accessibleState(cidTile).selected; }));
    // Opening from the keyboard leaves the focus on the row.
    EXPECT_EQ(QApplication::focusWidget(), bobTile);
    // The list is one stop of the Tab chain: Tab leaves it.
    press(Qt::Key_Tab);
    // The rows together form one Tab stop, so Tab leaves the list instead of moving to the next
    // row.
    EXPECT_FALSE(qobject_cast<DmTile*>(QApplication::focusWidget()));
    EXPECT_TRUE(testing::unusableControls(window.host.get()).isEmpty())
        << testing::unusableControls(window.host.get()).join("; ").toStdString();
}

TEST_F(DmE2e, StartedFromTheNewMessageDialogItAppearsAndOpens)
{
    auto ann = ready(owner("ann"));
    auto bob = joiner("bob");
    auto cid = joiner("cid");
    ChatStore& store = *ann->store;
    // No conversations yet; the window is built afterwards and so starts on the hint.
    runTask(store.showDms());

    // No conversations: the hint, and "+" still opens the dialog.
    DmWindow window(store, 420);
    EXPECT_TRUE(find<QWidget>(window.host.get(), "dmEmptyHint")->isVisible());
    QStringList hint;
    for (QLabel* label : find<QWidget>(window.host.get(), "dmEmptyHint")->findChildren<QLabel*>())
        hint << label->text();
    EXPECT_EQ(hint, (QStringList{"No conversations yet.", "Start one with +."}));
    // Narrow widths, to show how the hint text wraps.
    for (int width : {256, 300}) saveSnapshot(window.host.get(), "dms", "empty", width, 560);

    auto* plus = find<QToolButton>(window.host.get(), "newDmButton");
    EXPECT_EQ(plus->accessibleName(), "New message");
    EXPECT_EQ(describedAs(plus), "New message");
    QTest::mouseClick(plus, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return window.dialog() != nullptr; }));
    auto* search = find<QLineEdit>(window.dialog(), "dmSearchField");
    EXPECT_TRUE(search->hasFocus());
    const QString bobId = bob->store->user->id;
    // Rows appear only once the contacts have loaded.
    ASSERT_TRUE(waitUntil([&] { return find<QPushButton>(window.dialog(), "contact-" + bobId) != nullptr; }));
    auto* bobRow = find<QPushButton>(window.dialog(), "contact-" + bobId);
    auto* cidRow = find<QPushButton>(window.dialog(), "contact-" + cid->store->user->id);
    ASSERT_TRUE(cidRow);
    saveSnapshot(window.host.get(), "dms", "new-message", 520, 560);

    // The search narrows in place; nobody left shows the empty text.
    QTest::keyClicks(search, " BO ");
    // Rows are hidden in place rather than rebuilt, so the pointers taken above stay valid.
    EXPECT_TRUE(bobRow->isVisible());
    EXPECT_FALSE(cidRow->isVisible());
    search->clear();
    QTest::keyClicks(search, "zz");
    // With nobody left, the stack shows the "contactsEmpty" page.
    EXPECT_EQ(window.shownPage(), find<QWidget>(window.dialog(), "contactsEmpty"));
    EXPECT_EQ(find<QLabel>(window.dialog(), "contactsEmpty")->text(), "Nobody here yet.");
    // Clearing brings back every row before the click.
    search->clear();

    // A tap on bob closes the dialog and opens the conversation.
    QTest::mouseClick(bobRow, Qt::LeftButton);
    // The click both closes the dialog and makes the new DM current.
    ASSERT_TRUE(waitUntil([&] { return store.current && store.current->summary.isDm; }, 30s));
    const QString dmId = store.current->summary.id;
    DmTile* tile = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (tile = find<DmTile>(window.host.get(), "dm-" + dmId)) != nullptr; }));
    EXPECT_TRUE(window.host->dialogs().empty());
    EXPECT_EQ(tile->label(), "bob");
    EXPECT_TRUE(tile->selected());
    EXPECT_FALSE(find<QWidget>(window.host.get(), "dmEmptyHint")->isVisible());

    // A second conversation; a tap on the first opens it again, same rows.
    runTask(store.openDm(cid->store->user->id), 30s);
    // The new conversation becomes current and the first one is no longer selected.
    ASSERT_TRUE(waitUntil([&] { return store.dms().size() == 2u && !tile->selected(); }, 30s));
    DmTile* cidTile = find<DmTile>(window.host.get(), "dm-" + store.current->summary.id);
    ASSERT_TRUE(cidTile);
    EXPECT_TRUE(cidTile->selected());
    for (int width : {256, 300}) saveSnapshot(window.host.get(), "dms", "rows", width, 560);
    QTest::mouseClick(tile, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return store.current->summary.id == dmId; }, 30s));
    ASSERT_TRUE(waitUntil([&] { return tile->selected() && !cidTile->selected(); }));
    // The same tile object: switching conversations keeps the rows.
    EXPECT_EQ(find<DmTile>(window.host.get(), "dm-" + dmId), tile);
}

TEST_F(DmE2e, ContactsThatCannotLoadShowAFixedTextAndCancelOpensNothing)
{
    auto ann = ready(owner("ann"));
    ChatStore& store = *ann->store;
    DmWindow window(store, 420);
    // The contact list request answers 500 from here on.
    force(*ann, "GET", "/api/dms/contacts", 500, Json{{"error", "down"}});
    AccessibleEvents heard;
    QTest::mouseClick(find<QToolButton>(window.host.get(), "newDmButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return window.shownPage() == find<QWidget>(window.dialog(), "contactsFailed"); }));
    EXPECT_EQ(find<QLabel>(window.dialog(), "contactsFailed")->text(), "Couldn't load people.");
    // Read at once, as an error.
    EXPECT_EQ(heard.alerts(), QStringList{"Couldn't load people."});
    // The dialog stays until "Cancel"; nothing opens.
    settle();
    ASSERT_TRUE(window.dialog());
    QTest::mouseClick(find<QPushButton>(window.dialog(), "cancelButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return window.host->dialogs().empty(); }));
    EXPECT_TRUE(store.dms().empty());
    // The current view stayed where it was.
    EXPECT_FALSE(store.current->summary.isDm);

    // Alone on the service: an empty list shows "Nobody here yet.".
    QTest::mouseClick(find<QToolButton>(window.host.get(), "newDmButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return window.shownPage() == find<QWidget>(window.dialog(), "contactsEmpty"); }));
    // Closing with an empty value opens nothing.
    window.dialog()->finish(QVariant());
    ASSERT_TRUE(waitUntil([&] { return window.host->dialogs().empty(); }));

    // A conversation the service refuses to open: its text as a notice,
    // the sidebar as it was.
    auto bob = joiner("bob");
    // Opening a conversation fails, and the service's error text becomes the notice.
    force(*ann, "POST", "/api/dms", 500, Json{{"error", "No conversations today"}});
    QTest::mouseClick(find<QToolButton>(window.host.get(), "newDmButton"), Qt::LeftButton);
    QPushButton* row = nullptr;
    ASSERT_TRUE(
        waitUntil([&] { return (row = find<QPushButton>(window.host.get(), "contact-" + bob->store->user->id)); }));
    QTest::mouseClick(row, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return window.host->snackBarTexts().contains("No conversations today"); }));
    EXPECT_TRUE(store.dms().empty());
    // The hint stays, because no conversation was added.
    EXPECT_TRUE(find<QWidget>(window.host.get(), "dmEmptyHint")->isVisible());
}

}  // namespace
}  // namespace velmarth::screens
