// The home screen's protected area with two real stores against the local
// service: the owner protects channels, the member's window is guarded while
// one is open, covered while the application is behind, and released while
// a stream is watched.

#include "guard/tests/guard_test_support.h"
#include "home/tests/home_test_support.h"

#include "chat/message_list.h"
#include "chat_store.h"

namespace velmarth::screens {
namespace {

using namespace testing;

class ProtectedChannels : public HomeFixture {
protected:
    void SetUp() override
    {
        HomeFixture::SetUp();
        ann = ready();
        ChatStore& owner = *ann->store;
        for (const char* name : {"vault", "archive"}) {
            runTask(owner.createChannel(name, "text", std::nullopt));
            runTask(owner.setProtected(channelOf(owner, name), true));
        }
        runTask(owner.createChannel("lounge", "voice", std::nullopt));
        bob = memberOf(*ann, "bob");
        // Being in the server is not yet being in its encrypted group: the
        // owner's commit adds bob's device later, and a stream needs the
        // group's voice key.
        ASSERT_TRUE(waitUntil(
            [&] { return bob->store->current && has(*bob->store, "lounge") && bob->store->canChatInCurrentServer(); }));
        ASSERT_TRUE(channelOf(*bob->store, "vault").isProtected);
    }
    void TearDown() override
    {
        bob.reset();
        ann.reset();
        HomeFixture::TearDown();
    }

    static bool has(const ChatStore& store, const QString& name)
    {
        const auto& channels = store.current->channels;
        return std::any_of(channels.begin(), channels.end(), [&](const Channel& c) { return c.name == name; });
    }
    static Channel channelOf(const ChatStore& store, const QString& name)
    {
        for (const Channel& c : store.current->channels)
            if (c.name == name) return c;
        ADD_FAILURE() << "no channel " << name.toStdString();
        return {};
    }
    void openChannel(const char* name)
    {
        runTask(bob->store->selectChannel(channelOf(*bob->store, name)));
        settle();
    }
    ProtectedArea& area() { return *bob->window()->findChild<ProtectedArea*>(); }

    std::unique_ptr<Client> ann;  // the owner; no window
    std::unique_ptr<Client> bob;  // a member, whose window is guarded
};

TEST_F(ProtectedChannels, TheGuardFollowsTheOpenChannelAndStepsAsideForAStream)
{
    RecordingHost host;
    open(*bob, 1280);
    ASSERT_FALSE(bob->store->channel->isProtected);
    EXPECT_EQ(host.requests(), (QStringList{"off"}));  // the first word always goes
    host.channels->clear();

    openChannel("vault");
    EXPECT_EQ(host.requests(), (QStringList{"on"}));
    openChannel("archive");
    EXPECT_EQ(host.requests(), (QStringList{"on"}));
    openChannel("general");
    EXPECT_EQ(host.requests(), (QStringList{"on", "off"}));

    // The owner protects the channel the member has open, and lifts it again.
    const Channel general = channelOf(*ann->store, "general");
    runTask(ann->store->setProtected(general, true));
    ASSERT_TRUE(waitUntil([&] { return host.requests().size() == 3; }));
    EXPECT_EQ(host.requests(), (QStringList{"on", "off", "on"}));
    runTask(ann->store->setProtected(channelOf(*ann->store, "general"), false));
    ASSERT_TRUE(waitUntil([&] { return host.requests().size() == 4; }));
    EXPECT_EQ(host.requests().back(), "off");

    // A stream replaces the protected channel's pane: the window is released
    // while it is watched, and guarded again once the pane is back.
    openChannel("vault");
    host.channels->clear();
    ProtectedArea* guardedArea = &area();
    runTask(bob->store->watchStream(channelOf(*bob->store, "lounge"), ann->store->user->id + "/stand-in"),
            std::chrono::seconds(20));
    settle();
    EXPECT_FALSE(guardedArea->isVisible());
    EXPECT_EQ(host.requests(), (QStringList{"off"}));
    bob->store->stopWatching();
    settle();
    EXPECT_EQ(bob->window()->findChild<ProtectedArea*>(), guardedArea);  // one area all along
    EXPECT_TRUE(guardedArea->isVisible());
    EXPECT_EQ(host.requests(), (QStringList{"off", "on"}));
    runTask(bob->store->leaveVoice());

    // Signing out takes the area with the home screen: released.
    runTask(bob->store->logout());
    ASSERT_TRUE(waitUntil([&] { return host.requests().size() == 3; }));
    EXPECT_EQ(host.requests().back(), "off");
}

TEST_F(ProtectedChannels, TheCoverShowsWhileTheWindowIsBehind)
{
    RecordingHost host;
    open(*bob, 1280);
    openChannel("vault");
    host.channels->clear();
    auto* cover = bob->window()->findChild<QWidget*>(QStringLiteral("protected-cover"));
    ASSERT_NE(cover, nullptr);
    EXPECT_FALSE(cover->isVisible());

    announceApplicationState(Qt::ApplicationInactive);
    settle();
    ASSERT_TRUE(cover->isVisible());
    EXPECT_EQ(cover->size(), area().size());
    EXPECT_EQ(labelText(cover, "protected-cover-text"), "protected channel");
    saveSnapshot(bob->window(), "guard", "cover", 1280);

    // Released meanwhile by something else: coming back applies it again.
    runTask(ScreenGuard::set(false));
    announceApplicationState(Qt::ApplicationActive);
    settle();
    EXPECT_FALSE(cover->isVisible());
    EXPECT_EQ(host.requests(), (QStringList{"off", "on"}));

    // An unprotected channel is never covered.
    openChannel("general");
    announceApplicationState(Qt::ApplicationInactive);
    EXPECT_FALSE(cover->isVisible());
    announceApplicationState(Qt::ApplicationActive);
}

TEST_F(ProtectedChannels, AProtectedImageKeepsTheWindowGuardedCoveredAndTheKeysOffUntilItCloses)
{
    RecordingHost host;
    const QString annServer = ann->store->current->summary.id;
    runTask(ann->store->selectChannel(channelOf(*ann->store, "vault")));
    runTask(ann->store->sendImage(velmarth::testing::testPng(400, 300)), std::chrono::seconds(30));
    // Another server of bob's, for its Ctrl+digit.
    runTask(bob->store->createServer("Mine"));
    runTask(bob->store->selectServer(annServer));
    const std::vector<ServerSummary> servers = bob->store->realServers();
    const auto other =
        std::find_if(servers.begin(), servers.end(), [&](const ServerSummary& s) { return s.id != annServer; });
    ASSERT_NE(other, servers.end());
    const QString mine = other->id;
    const auto digit = static_cast<Qt::Key>(Qt::Key_1 + int(other - servers.begin()));
    open(*bob, 1280);
    openChannel("vault");

    // The picture, opened full size from the list with a click.
    auto* list = bob->window()->findChild<MessageListView*>();
    ASSERT_NE(list, nullptr);
    int row = -1;
    ASSERT_TRUE(waitUntil([&] {
        for (int r = 0; r < list->messages()->rowCount(); ++r) {
            const auto* at = list->messages()->rowAt(r);
            if (!at->isDay && at->message.image && list->picture(at->message.image->attachment)) row = r;
        }
        return row >= 0;
    }));
    const QRect rect = list->visualRect(list->messages()->index(row));
    const QPoint centre = list->delegate()->geometry(*list->messages()->rowAt(row), rect).content.center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, centre);
    QWidget* view = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (view = shown(bob->window(), "imageView")) != nullptr; }));
    EXPECT_EQ(find<QPushButton>(view, "saveImageButton"), nullptr);
    host.channels->clear();

    // The server keys are off under it, as under a dialog.
    QTest::keyClick(view, digit, Qt::ControlModifier);
    settle();
    EXPECT_EQ(bob->store->current->summary.id, annServer);

    // An unprotected channel opens under it: the window stays guarded.
    openChannel("general");
    EXPECT_EQ(host.requests(), QStringList{});

    // Out of the front, the picture is covered with the area.
    announceApplicationState(Qt::ApplicationInactive);
    settle();
    auto* cover = view->findChild<QWidget*>(QStringLiteral("protected-cover"));
    ASSERT_NE(cover, nullptr);
    EXPECT_TRUE(cover->isVisible());
    EXPECT_EQ(cover->geometry(), view->rect());
    saveSnapshot(bob->window(), "guard", "image-view-covered", 1280);
    announceApplicationState(Qt::ApplicationActive);
    settle();
    EXPECT_FALSE(cover->isVisible());
    saveSnapshot(bob->window(), "guard", "image-view-protected", 1280);

    // Closed: the window follows the open channel again, and the keys work.
    QTest::keyClick(view, Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return host.requests() == QStringList{"off"}; }))
        << host.requests().join(",").toStdString();
    QTest::keyClick(bob->window(), digit, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return bob->store->current->summary.id == mine; }));
}

TEST_F(ProtectedChannels, AHostWithoutTheGuardStaysSilentAndAFailingOneSaysSoOnce)
{
    GuardLog log;
    // No handler for the channel: nothing in the log, and the client works.
    auto bare = std::make_shared<LocalMethodChannels>();
    ScreenGuard::useChannels(bare);
    open(*bob, 1280);
    openChannel("vault");
    ASSERT_TRUE(waitUntil([&] { return bob->store->canChatInCurrentServer(); }, std::chrono::seconds(45)));
    runTask(bob->store->sendMessage("still here"), std::chrono::seconds(20));
    const QString vault = channelOf(*ann->store, "vault").id;
    runTask(ann->store->selectChannel(channelOf(*ann->store, "vault")));
    ASSERT_TRUE(waitUntil([&] {
        const auto& messages = ann->store->messages[vault];
        return !messages.empty() && messages.back().content == "still here";
    }));
    EXPECT_TRUE(GuardLog::lines().isEmpty()) << GuardLog::lines().join('\n').toStdString();

    // A host that refuses on its side: one debug line for the one request.
    openChannel("general");
    RecordingHost refusing;
    refusing.channels->failWith(MethodCallFailure(MethodCallFailure::Kind::PlatformError, "no capture control here"));
    openChannel("vault");
    openChannel("archive");
    EXPECT_EQ(refusing.requests(), (QStringList{"on"}));
    EXPECT_EQ(GuardLog::lines(), (QStringList{"screen guard: no capture control here"}));
}

}  // namespace
}  // namespace velmarth::screens
