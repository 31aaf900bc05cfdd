// The local service goes away in the middle of a call, killed or asked to end,
// while each user has one of the views open that people keep open: a server's
// text channel, a conversation, or the channel after a dialog came and went.
// Both clients must stay up, say that the connection is lost and that the call
// dropped, and no longer list themselves in the voice channel.
#include "home/tests/home_test_support.h"

#include "async.h"
#include "network_media.h"
#include "manage/invite_dialogs.h"

namespace velmarth::screens {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::HomeFixture;
using testing::waitUntil;
using velmarth::testing::runTask;
using velmarth::testing::settle;

enum class Ending { kill, terminate };
enum class View { channel, conversation, dialogClosed };

class ServiceLoss : public HomeFixture {
protected:
    // A machine that meets the others through the service's media relay.
    struct Machine {
        std::shared_ptr<media::TestAudioDevices> devices = std::make_shared<media::TestAudioDevices>(440);
        std::shared_ptr<media::TestScreenCapture> screen = std::make_shared<media::TestScreenCapture>();
        std::shared_ptr<media::NetworkMediaClient> media = std::make_shared<media::NetworkMediaClient>(devices, screen);
    };

    // Signed up on `machine` through `link`, its server open and writable.
    std::unique_ptr<Client> onRelay(Machine& machine, const QString& name, const QString& link)
    {
        auto c = std::make_unique<Client>(origin(), nullptr, machine.media);
        c->start();
        EXPECT_TRUE(waitUntil([&] { return !c->store->restoring; }));
        runTask(c->store->registerAccount(name, name + "-password", true, link), 30s);
        EXPECT_TRUE(waitUntil([&] { return c->store->canChatInCurrentServer() && c->store->channel; }, 60s));
        return c;
    }

    static void openView(Client& c, View view, const QString& otherUserId)
    {
        ChatStore& store = *c.store;
        switch (view) {
        case View::channel:
            break;
        case View::conversation:
            runTask(store.openDm(otherUserId), 30s);
            ASSERT_TRUE(waitUntil([&] { return store.canChatInCurrentServer() && store.channel; }, 60s));
            runTask(store.sendMessage(QStringLiteral("still there?")), 30s);
            break;
        case View::dialogClosed: {
            OverlayHost& overlays = host(c);
            activate(*c.window());
            unawaited(showInviteDialog(overlays.content(), store));
            ASSERT_TRUE(waitUntil([&] { return !overlays.dialogs().empty(); }));
            QTest::keyClick(overlays.dialogs().back(), Qt::Key_Escape);
            ASSERT_TRUE(waitUntil([&] { return overlays.dialogs().empty(); }));
            break;
        }
        }
        settle();
    }

    // This user's row under the voice channel, as the sidebar shows it.
    static QWidget* ownVoiceRow(Client& c, const Channel& lounge)
    {
        auto* people = shown(c, ("voice-people-" + lounge.id).toUtf8().constData());
        return people ? shown(people, ("voice-person-" + c.store->user->id).toUtf8().constData()) : nullptr;
    }
    static bool listedInVoice(Client& c, const Channel& lounge)
    {
        const auto it = c.store->voiceStates.find(lounge.id);
        if (it == c.store->voiceStates.end()) return false;
        return std::any_of(it->second.begin(), it->second.end(),
                           [&](const VoiceParticipant& p) { return p.userId == c.store->user->id; });
    }
};

TEST_F(ServiceLoss, ACallSurvivesTheServiceGoingAwayInAnyView)
{
    struct Round {
        Ending ending;
        View annView;
        View bobView;
    };
    const Round rounds[] = {
        {Ending::kill, View::channel, View::dialogClosed},
        {Ending::terminate, View::conversation, View::channel},
        {Ending::kill, View::dialogClosed, View::conversation},
        {Ending::terminate, View::dialogClosed, View::dialogClosed},
        {Ending::kill, View::conversation, View::conversation},
    };
    int number = 0;
    for (const Round& round : rounds) {
        SCOPED_TRACE("round " + std::to_string(++number));
        if (number > 1) {
            server = std::make_unique<testing::DevServerProcess>(serverConfig());
            ASSERT_TRUE(server->start()) << server->error().toStdString();
        }
        Machine annMachine, bobMachine;
        auto ann = onRelay(annMachine, "ann", server->inviteLink());
        runTask(ann->store->createChannel("lounge", "voice", std::nullopt), 30s);
        std::optional<Channel> lounge;
        ASSERT_TRUE(waitUntil([&] { return (lounge = testing::channelNamed(*ann->store, "lounge")).has_value(); }));
        const CreatedInvite invite = runTask(ann->store->createInvite(std::nullopt, std::nullopt), 30s);
        auto bob = onRelay(bobMachine, "bob", invite.link);

        for (Client* c : {ann.get(), bob.get()}) {
            open(*c, 1280);
            runTask(c->store->joinVoice(*lounge), 30s);
            ASSERT_TRUE(c->store->call);
        }
        // Both rows are listed once the service learnt the room from its relay.
        for (Client* c : {ann.get(), bob.get()}) {
            ASSERT_TRUE(waitUntil([&] { return ownVoiceRow(*c, *lounge) != nullptr; }, 30s));
        }
        openView(*ann, round.annView, bob->store->user->id);
        openView(*bob, round.bobView, ann->store->user->id);
        ASSERT_FALSE(HasFatalFailure());

        if (round.ending == Ending::kill)
            server->stop();
        else
            server->terminate();

        for (Client* c : {ann.get(), bob.get()}) {
            SCOPED_TRACE(c->store->user->username.toStdString());
            VelmarthApp* window = c->window();
            EXPECT_TRUE(waitUntil([&] { return voiceText(window) == "voice: call dropped"; }, 30s))
                << voiceText(window).toStdString();
            EXPECT_TRUE(waitUntil([&] { return shown(window, "reconnect-banner") != nullptr; }, 30s));
            EXPECT_EQ(labelText(window, "reconnect-banner"), "connection lost \u00b7 reconnecting\u2026");
            EXPECT_FALSE(c->store->call);
            EXPECT_FALSE(listedInVoice(*c, *lounge));
            EXPECT_EQ(ownVoiceRow(*c, *lounge), nullptr);
        }
        // What the drop left to the next turns (sockets, rooms, tracks) goes
        // before the next round, under the same watch.
        settle();
    }
}

}  // namespace
}  // namespace velmarth::screens
