// The create-channel dialog against a real local service: kind, name and
// category reach the service; a switch of server meanwhile creates nothing;
// a refusal shows the service's text.

#include "common/dialogs.h"
#include "common/overlay_host.h"
#include "manage/more_menu.h"
#include "testing/screens_fixture.h"

#include "chat_store.h"
#include "run_task.h"

#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

namespace velmarth::screens {
namespace {

using namespace std::chrono_literals;
using testing::find;
using testing::saveSnapshot;
using testing::waitUntil;
using velmarth::testing::runTask;

// Each check gets ann's client and waits until the store can chat in the current server while the
// window is on the Home screen. Dialogs then open over the overlay content, and the results are
// read back from ann's store.
class CreateChannel : public testing::ScreensTest {
protected:
    std::unique_ptr<testing::Client> ann;
    QWidget* context = nullptr;

    void SetUp() override
    {
        ScreensTest::SetUp();
        // After a fatal failure in the base setup there is nothing to build on, so the rest of the
        // setup is skipped.
        if (HasFatalFailure()) return;
        ann = owner("ann");
        ASSERT_TRUE(waitUntil([&] { return ann->store->canChatInCurrentServer(); }, 30s));
        ASSERT_EQ(ann->window()->kind(), VelmarthApp::Kind::Home);
        context = ann->window()->overlays().content();
    }
    void TearDown() override
    {
        // ann is reset first, so the client is gone before the base fixture tears down.
        ann.reset();
        ScreensTest::TearDown();
    }

    OverlayDialog* dialog() const
    {
        const auto open = ann->window()->overlays().dialogs();
        // The last open dialog counts as the top one; this returns null when none is open.
        return open.empty() ? nullptr : open.back();
    }
    std::optional<Channel> channelNamed(const QString& name) const
    {
        // Only the current server's channel list is searched, so a channel in another server is
        // not found here.
        for (const Channel& c : ann->store->current->channels)
            if (c.name == name) return c;
        return std::nullopt;
    }
};

TEST_F(CreateChannel, CreatesWhatWasChosenInTheServerItWasOpenedFor)
{
    // As the only category, Games is at index 0 of the current server's list.
    runTask(ann->store->createCategory("Games"));
    ASSERT_EQ(ann->store->current->categories.size(), 1u);
    const Category games = ann->store->current->categories[0];

    // Passing the category id preselects it, while "No category" stays the first item in the box.
    auto task = showCreateChannelDialog(context, *ann->store, games.id);
    ASSERT_TRUE(dialog());
    auto* box = find<QComboBox>(dialog(), "categoryBox");
    EXPECT_EQ(box->currentText(), "Games");
    EXPECT_EQ(box->itemText(0), "No category");
    EXPECT_TRUE(find<QPushButton>(dialog(), "textKindButton")->isChecked());
    QLineEdit* name = find<QLineEdit>(dialog(), "channelNameField");
    EXPECT_TRUE(name->hasFocus());
    QTest::mouseClick(find<QPushButton>(dialog(), "voiceKindButton"), Qt::LeftButton);
    // The spaces typed around the name check that it is trimmed to "lobby".
    QTest::keyClicks(name, "  lobby  ");
    saveSnapshot(ann->window(), "dialogs", "create_channel", 1280);
    QTest::keyClick(name, Qt::Key_Return);
    // Creation is asynchronous, so the store is polled until the channel appears.
    ASSERT_TRUE(waitUntil([&] { return channelNamed("lobby").has_value(); }));
    EXPECT_EQ(channelNamed("lobby")->kind, "voice");
    EXPECT_EQ(channelNamed("lobby")->categoryId, games.id);
    EXPECT_FALSE(dialog());

    // Blank names keep the dialog open; from the server options it starts
    // at "No category".
    auto second = showCreateChannelDialog(context, *ann->store);
    EXPECT_EQ(find<QComboBox>(dialog(), "categoryBox")->currentText(), "No category");
    // A name of spaces alone trims to empty, so the submit is refused and the dialog stays open.
    QTest::keyClicks(find<QLineEdit>(dialog(), "channelNameField"), "   ");
    QTest::mouseClick(find<QPushButton>(dialog(), "submitButton"), Qt::LeftButton);
    ASSERT_TRUE(dialog());
    // This adds to the three spaces already in the field, so the name is trimmed to "notes" and
    // the kind stays at the default, text.
    QTest::keyClicks(find<QLineEdit>(dialog(), "channelNameField"), "notes");
    QTest::mouseClick(find<QPushButton>(dialog(), "submitButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return channelNamed("notes").has_value(); }));
    EXPECT_EQ(channelNamed("notes")->kind, "text");
    EXPECT_FALSE(channelNamed("notes")->categoryId);
}

TEST_F(CreateChannel, SaysSoWhenAnotherServerWasOpenedMeanwhile)
{
    const QString first = ann->store->current->summary.id;
    // The dialog is opened while the first server is current.
    auto task = showCreateChannelDialog(context, *ann->store);
    QTest::keyClicks(find<QLineEdit>(dialog(), "channelNameField"), "elsewhere");
    // Creating a server makes it the current one, as the next assertion checks.
    runTask(ann->store->createServer("second"), 30s);
    ASSERT_NE(ann->store->current->summary.id, first);
    QTest::mouseClick(find<QPushButton>(dialog(), "submitButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !ann->window()->overlays().snackBarTexts().isEmpty(); }));
    EXPECT_EQ(ann->window()->overlays().snackBarTexts(),
              QStringList{"The channel wasn't created: its server is no longer open."});
    saveSnapshot(ann->window(), "dialogs", "create_channel-server-gone", 1280);
    // The current server is now the new one, so this looks there first; the first server is
    // checked after switching back.
    EXPECT_FALSE(channelNamed("elsewhere"));
    // The marker: the first server's channels as the service has them, read
    // after the submit.
    runTask(ann->store->selectServer(first));
    EXPECT_FALSE(channelNamed("elsewhere"));

    // The category prompt of the server options: the same.
    auto* options = find<MoreMenu>(ann->window(), "serverOptions");
    ASSERT_TRUE(options);
    QTest::mouseClick(options, Qt::LeftButton);
    // The menu opens asynchronously, so the check waits until it exists and is visible before
    // clicking.
    ASSERT_TRUE(waitUntil([&] { return options->openMenu() && options->openMenu()->isVisible(); }));
    QMenu* menu = options->openMenu();
    // The action is clicked at the centre of its geometry. If no action has this text, no prompt
    // opens and the wait below fails.
    for (QAction* action : menu->actions())
        if (action->text() == "Create category")
            QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
    ASSERT_TRUE(waitUntil([&] { return find<QLineEdit>(ann->window(), "promptField") != nullptr; }));
    QTest::keyClicks(find<QLineEdit>(ann->window(), "promptField"), "Games");
    const QString second = ann->store->realServers()[1].id;
    // The server changes while the category prompt is still open, which is the case the submit
    // must catch.
    runTask(ann->store->selectServer(second));
    QTest::mouseClick(find<QPushButton>(dialog(), "submitButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] {
        return ann->window()->overlays().snackBarTexts().contains(
            "The category wasn't created: its server is no longer open.");
    }));
    // The current server has no category.
    EXPECT_TRUE(ann->store->current->categories.empty());
    runTask(ann->store->selectServer(first));
    // The first server has no category either, so the category was created nowhere.
    EXPECT_TRUE(ann->store->current->categories.empty());
}

TEST_F(CreateChannel, ARefusalShowsTheServiceText)
{
    auto task = showCreateChannelDialog(context, *ann->store);
    // A name of 300 characters is refused by the service, and its refusal text is shown unchanged
    // in the snack bar.
    QTest::keyClicks(find<QLineEdit>(dialog(), "channelNameField"), QString(300, u'x'));
    QTest::mouseClick(find<QPushButton>(dialog(), "submitButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !ann->window()->overlays().snackBarTexts().isEmpty(); }));
    EXPECT_EQ(ann->window()->overlays().snackBarTexts(), QStringList{"The channel name is too long"});
}

}  // namespace
}  // namespace velmarth::screens
