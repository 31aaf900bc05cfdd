// The activity dialog: what each action stores, a failed save shown as a
// notice, and a status set through the status bar that another member's
// panel shows.

#include "common/overlay_host.h"
#include "members/activity_dialog.h"
#include "members/member_panel.h"
#include "manage/tests/key_presses.h"
#include "testing/accessibility_probe.h"
#include "testing/screens_fixture.h"

#include "async.h"
#include "crypto_lib.h"
#include "chat_store.h"
#include "fake_e2ee.h"
#include "store_fixture.h"
#include "run_task.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

namespace velmarth::screens {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::find;
using testing::saveSnapshot;
using testing::waitUntil;
using velmarth::testing::runTask;

// Preference keys that the cases read back to see what the dialog stored.
const QString kManual = QStringLiteral("manual_activity");
const QString kDetect = QStringLiteral("detect_games");

// A window with a button to open the dialog from, over a store of its own
// that reaches no service.
struct DialogBench {
    // Declared before store because store is made from these parts; the order of the members
    // matters.
    velmarth::testing::StoreParts parts;
    std::unique_ptr<ChatStore> store = parts.makeStore();
    std::unique_ptr<OverlayHost> host = std::make_unique<OverlayHost>();
    QPushButton* opener = new QPushButton("status");
    // Set by run only once showActivityDialog has completed, which happens when the dialog closes.
    bool closed = false;

    DialogBench()
    {
        host->setContent(opener);
        host->resize(640, 480);
        host->show();
        QApplication::setActiveWindow(host.get());
        // Checks such as hasFocus and the Tab presses need the window to be active.
        EXPECT_TRUE(QTest::qWaitForWindowActive(host.get()));
    }
    OverlayDialog* open()
    {
        // run is not awaited. open waits for the host to list a dialog and returns the newest one,
        // or null if none appears.
        unawaited(run(this));
        if (!waitUntil([&] { return !host->dialogs().empty(); })) return nullptr;
        return host->dialogs().back();
    }
    static QCoro::Task<void> run(DialogBench* bench)
    {
        QWidget* context = bench->opener;
        // The opener serves as the context, so any failure notice lands in this host.
        co_await showActivityDialog(context, *bench->store);
        bench->closed = true;
    }
    QLineEdit* field() const { return find<QLineEdit>(host.get(), "activityField"); }
    QAbstractButton* detect() const { return find<QAbstractButton>(host.get(), "detectGamesSwitch"); }
    void press(const char* name) { QTest::mouseClick(find<QPushButton>(host.get(), name), Qt::LeftButton); }
};

TEST(ActivityDialog, StartsFromTheStoreAndLimitsTheField)
{
    DialogBench bench;
    bench.store->manualActivity = "old";
    bench.store->detectGames = false;
    OverlayDialog* dialog = bench.open();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->accessibleName(), "What are you playing?");
    EXPECT_EQ(dialog->body()->width(), 400);
    EXPECT_EQ(bench.field()->text(), "old");
    EXPECT_EQ(bench.field()->placeholderText(), "e.g. Minecraft");
    EXPECT_TRUE(bench.field()->hasFocus());
    // The counter is the length of "old" over the limit of 64.
    EXPECT_EQ(find<QLabel>(dialog, "activityCounter")->text(), "3/64");
    EXPECT_FALSE(bench.detect()->isChecked());
    EXPECT_EQ(bench.detect()->accessibleName(), "Show games I'm playing automatically");
    // Every control named and usable; the switch reads as checkable and
    // turns with Space.
    EXPECT_EQ(testing::unusableControls(dialog), QStringList());
    // Tab moves from the field to the switch. Space is pressed twice, leaving the switch unchecked
    // before Shift+Tab goes back.
    testing::press(Qt::Key_Tab);
    EXPECT_EQ(testing::focused(), bench.detect());
    EXPECT_TRUE(testing::accessibleState(bench.detect()).checkable);
    EXPECT_FALSE(testing::accessibleState(bench.detect()).checked);
    testing::press(Qt::Key_Space);
    EXPECT_TRUE(testing::accessibleState(bench.detect()).checked);
    testing::press(Qt::Key_Space);
    testing::press(Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_EQ(testing::focused(), bench.field());
    QStringList actions;
    // Only buttons whose object names end in "Button" count, in findChildren order.
    for (QPushButton* b : dialog->findChildren<QPushButton*>())
        if (b->objectName().endsWith("Button")) actions << b->text();
    EXPECT_EQ(actions, (QStringList{"Clear", "Cancel", "Save"}));

    bench.field()->clear();
    // Seventy typed characters leave sixty-four.
    QTest::keyClicks(bench.field(), QString(70, 'g'));
    EXPECT_EQ(bench.field()->text(), QString(64, 'g'));
    EXPECT_EQ(find<QLabel>(dialog, "activityCounter")->text(), "64/64");

    // Counted as a person counts: an emoji, or a letter with its accent, is
    // one character, also when pasted past the limit.
    const QString thumbs = QString::fromUtf8("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD");
    const QString accented = QStringLiteral("e\u0301");
    for (const QString& one : {thumbs, accented}) {
        SCOPED_TRACE(one.toStdString());
        bench.field()->clear();
        // A paste of seventy units is also cut at sixty-four whole units, never in the middle of
        // one.
        bench.field()->insert(one.repeated(70));
        EXPECT_EQ(bench.field()->text(), one.repeated(64));
        EXPECT_EQ(find<QLabel>(dialog, "activityCounter")->text(), "64/64");
        bench.field()->clear();
        bench.field()->insert(one.repeated(10));
        EXPECT_EQ(find<QLabel>(dialog, "activityCounter")->text(), "10/64");
    }
    bench.press("cancelButton");
    EXPECT_TRUE(waitUntil([&] { return bench.closed; }));
}

TEST(ActivityDialog, EachActionStoresWhatItShould)
{
    enum class Act { Save, Enter, Clear, Cancel, Dismiss };
    struct Case {
        const char* name;
        QString typed;  // replaces the field's text
        bool toggle;
        Act act;
        std::optional<QString> manual;  // afterwards; the store starts with "old"
        bool detect;                    // afterwards; the store starts with true
        bool detectStored;
    };
    // Expected values are what holds after closing. Example: "  Factorio " saved is stored trimmed
    // as "Factorio"; detect stays true and kDetect is never written because the switch was not
    // touched.
    const Case cases[] = {
        {"save the typed text", "  Factorio ", false, Act::Save, "Factorio", true, false},
        {"enter saves as save does", "chess", false, Act::Enter, "chess", true, false},
        {"blanks clear the typed activity", "   ", false, Act::Save, std::nullopt, true, false},
        {"clear with the switch toggled stores both", "typed", true, Act::Clear, std::nullopt, false, true},
        {"save with the switch toggled", "old", true, Act::Save, "old", false, true},
        {"cancel stores neither", "new", true, Act::Cancel, "old", true, false},
        {"dismissing stores neither", "new", true, Act::Dismiss, "old", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DialogBench bench;
        bench.store->manualActivity = "old";
        // The stored preference is seeded to match the store's starting value.
        bench.parts.preferences->setValue(kManual, "old");
        ASSERT_NE(bench.open(), nullptr);
        bench.field()->clear();
        QTest::keyClicks(bench.field(), c.typed);
        if (c.toggle) QTest::mouseClick(bench.detect(), Qt::LeftButton);
        // Toggling changes only the dialog's value until it saves.
        EXPECT_TRUE(bench.store->detectGames);
        switch (c.act) {
        case Act::Save:
            bench.press("saveButton");
            break;
        case Act::Enter:
            QTest::keyClick(bench.field(), Qt::Key_Return);
            break;
        case Act::Clear:
            bench.press("clearButton");
            break;
        case Act::Cancel:
            bench.press("cancelButton");
            break;
        case Act::Dismiss:
            QTest::keyClick(bench.field(), Qt::Key_Escape);
            break;
        }
        // The store is checked only once closed, since saving happens after the dialog closes.
        ASSERT_TRUE(waitUntil([&] { return bench.closed; }));
        EXPECT_TRUE(bench.host->dialogs().empty());
        EXPECT_EQ(bench.store->manualActivity, c.manual);
        EXPECT_EQ(bench.parts.preferences->value(kManual), c.manual ? QVariant(*c.manual) : QVariant());
        EXPECT_EQ(bench.store->detectGames, c.detect);
        EXPECT_EQ(bench.parts.preferences->contains(kDetect), c.detectStored);
        if (c.detectStored) {
            EXPECT_EQ(bench.parts.preferences->value(kDetect).toBool(), c.detect);
        }
        // None of the cases should leave a notice.
        EXPECT_EQ(bench.host->snackBarTexts(), QStringList());
    }
}

TEST(ActivityDialog, AFailedSaveShowsItsFailure)
{
    DialogBench bench;
    auto keys = std::make_shared<velmarth::testing::FakeE2ee>();
    // Sealing throws, so saving fails at that step.
    keys->failSeal = [] { throw CryptoLibException("no key for that epoch"); };
    bench.store->e2ee = keys;
    bench.store->user = User{"me", "me", false};
    // A signed-in user with an owned server.
    bench.store->servers = {ServerSummary{.id = "s1", .name = "home", .ownerId = "me", .role = "owner"}};
    ASSERT_NE(bench.open(), nullptr);
    QTest::keyClicks(bench.field(), "Factorio");
    bench.press("saveButton");
    ASSERT_TRUE(waitUntil([&] { return bench.closed; }));
    // The notice shows the exception's class name with its message in parentheses.
    EXPECT_EQ(bench.host->snackBarTexts(), QStringList{"CryptoLibException(no key for that epoch)"});
}

class ActivityDialogE2e : public testing::ScreensTest {};

TEST_F(ActivityDialogE2e, AStatusSetInTheDialogShowsInTheOtherMembersPanel)
{
    auto ann = owner("ann");
    ASSERT_TRUE(waitUntil([&] { return ann->store->canChatInCurrentServer() && ann->store->channel; }, 30s));
    auto bob = client();
    runTask(bob->store->registerAccount("bob", "bob-password", true, server->inviteLink()), 30s);
    const QString annId = ann->store->user->id;
    // Presence opens only in the epoch it was sealed in.
    ASSERT_TRUE(waitUntil(
        [&] {
            return bob->store->canChatInCurrentServer() && bob->store->currentEpoch()
                   && bob->store->currentEpoch() == ann->store->currentEpoch();
        },
        30s));

    OverlayHost bobWindow;
    // Bob's panel sits in its own host, 248 wide like the panel's size hint.
    auto* bobPanel = new MemberPanel(*bob->store);
    bobWindow.setContent(bobPanel);
    bobWindow.resize(248, 420);
    bobWindow.show();

    // From the status bar, as the user opens it.
    VelmarthApp* window = ann->window();
    window->resize(1280, 720);
    QApplication::setActiveWindow(window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    auto* own = find<QAbstractButton>(window, "status-own");
    ASSERT_NE(own, nullptr);
    QTest::mouseClick(own, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return find<QLineEdit>(window, "activityField") != nullptr; }));
    // Markup is typed so the check can show that it is displayed literally, not rendered.
    QTest::keyClicks(find<QLineEdit>(window, "activityField"), "<b>x</b>");
    saveSnapshot(window, "members", "activity-dialog-detecting", 1280);
    // The switch starts on here, so this click turns detection off, which is why false is expected
    // in the preferences.
    QTest::mouseClick(find<QAbstractButton>(window, "detectGamesSwitch"), Qt::LeftButton);
    saveSnapshot(window, "members", "activity-dialog", 1280);
    QTest::mouseClick(find<QPushButton>(window, "saveButton"), Qt::LeftButton);

    ASSERT_TRUE(waitUntil([&] { return ann->store->manualActivity == QString("<b>x</b>"); }));
    EXPECT_FALSE(ann->store->detectGames);
    EXPECT_EQ(ann->parts.preferences->value(kDetect), QVariant(false));
    MemberTile* annTile = nullptr;
    // The activity has to travel from ann's store to bob's panel, hence the long wait for the line
    // to appear.
    ASSERT_TRUE(waitUntil(
        [&] {
            annTile = bobPanel->tile(annId);
            return annTile && annTile->activityLine() && annTile->activityLine()->isVisible();
        },
        30s));
    EXPECT_EQ(annTile->activityLine()->fullText(), "↳ playing <b>x</b>");
    // PlainText is what keeps "<b>" as visible characters.
    EXPECT_EQ(annTile->activityLine()->textFormat(), Qt::PlainText);
    // Read straight after saving, so less than a minute has passed.
    EXPECT_EQ(annTile->activityLine()->toolTipText(), "Playing <b>x</b> for less than a minute");
    saveSnapshot(&bobWindow, "members", "activity-seen", 248, 420);

    // Cleared: the line goes on the other side too.
    QTest::mouseClick(own, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return find<QPushButton>(window, "clearButton") != nullptr; }));
    // Reopening shows the stored text.
    EXPECT_EQ(find<QLineEdit>(window, "activityField")->text(), "<b>x</b>");
    QTest::mouseClick(find<QPushButton>(window, "clearButton"), Qt::LeftButton);
    // Clearing hides the line but keeps it, so annTile->activityLine() is still a valid pointer
    // here.
    EXPECT_TRUE(waitUntil([&] { return !annTile->activityLine()->isVisible(); }, 30s));
    EXPECT_FALSE(ann->store->manualActivity.has_value());
}

}  // namespace
}  // namespace velmarth::screens
