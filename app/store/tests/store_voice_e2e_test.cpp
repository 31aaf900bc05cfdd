// Two stores meet in a voice channel of the local service: the service's
// voice token puts them into one in-process media room, their calls hold each
// other's frame keys, and both drive one music queue.
#include "fake_e2ee.h"
#include "store_fixture.h"

#include "game_detection.h"
#include "api.h"
#include "devserver_process.h"
#include "in_process_media.h"
#include "sounds.h"
#include "run_task.h"
#include "wait_until.h"
#include "voice_call.h"

#include <QTest>
#include <gtest/gtest.h>

namespace velmarth {
namespace {

using devserver::testing::DevServerProcess;
using testing::DeviceE2ee;
using testing::NoPrograms;
using testing::runTask;

// Polls through QTest::qWaitFor, which keeps the event loop running so network replies and store
// updates arrive while waiting; the 20-second default suits several service round trips, and a
// timeout returns false for the ASSERTs to report.
bool waitFor(const std::function<bool()>& condition, int ms = 20000) { return QTest::qWaitFor(condition, ms); }

// One signed-in side of the test: sounds records the names of the cues played, and media joins the
// fixture's shared hub.
struct Client {
    testing::StoreParts parts;
    std::shared_ptr<RecordingSounds> sounds = std::make_shared<RecordingSounds>();
    std::shared_ptr<media::InProcessMediaClient> media;
    // Declared after the parts it is built from, so the language destroys the store first.
    std::unique_ptr<ChatStore> store;
    ChatStore* operator->() const { return store.get(); }
};

// Each test gets a fresh local service, started in SetUp; a single hub lets every client's media
// room meet in memory.
class StoreVoiceE2e : public ::testing::Test {
protected:
    DevServerProcess server;
    std::shared_ptr<media::InProcessMediaHub> hub = media::InProcessMediaHub::create();

    void SetUp() override { ASSERT_TRUE(server.start()) << server.error().toStdString(); }
    void TearDown() override { testing::finishLeftovers(); }

    // Unlike a recording fake, DeviceE2ee runs over the store's own ApiClient, so the calls
    // exchange real per-device frame keys.
    std::unique_ptr<Client> client()
    {
        auto c = std::make_unique<Client>();
        c->media = std::make_shared<media::InProcessMediaClient>(hub);
        // Called by the store with its ApiClient and the signed-in user; it captures nothing, so
        // every store gets its own device.
        E2eeFactory factory = [](ApiClient& api, const User&) {
            return std::shared_ptr<E2ee>(std::make_shared<DeviceE2ee>(api));
        };
        c->store = std::make_unique<ChatStore>(factory, StorePlatform{.webAppUrl = server.origin().toString(),
                                                                      .mustUpdate = {},
                                                                      .secureStore = c->parts.secureStore,
                                                                      .preferences = c->parts.preferences,
                                                                      .clock = c->parts.clock,
                                                                      .media = c->media,
                                                                      .sounds = c->sounds,
                                                                      .programs = std::make_shared<NoPrograms>()});
        return c;
    }
};

TEST_F(StoreVoiceE2e, TwoStoresShareAVoiceChannelAndTheMusicQueue)
{
    auto ann = client();
    // Creating the channel may finish before it shows up in current->channels, so the test waits
    // for a voice channel and then takes the last one listed.
    runTask((*ann)->registerAccount("ann", "ann-password", true, server.inviteLink()));
    runTask((*ann)->createChannel("lounge", "voice", std::nullopt));
    ASSERT_TRUE(waitFor([&] {
        for (const Channel& c : ann->store->current->channels)
            if (c.isVoice()) return true;
        return false;
    }));
    Channel lounge;
    for (const Channel& c : ann->store->current->channels)
        if (c.isVoice()) lounge = c;

    auto created = runTask((*ann)->createInvite(std::nullopt, std::nullopt));
    auto bob = client();
    runTask((*bob)->registerAccount("bob", "bob-password", true, created.link));
    // Bob registers through ann's invite; joining only starts once his current server is the
    // lounge's and both stores report online.
    ASSERT_TRUE(waitFor([&] { return bob->store->current && bob->store->current->summary.id == lounge.serverId; }));
    ASSERT_TRUE(waitFor([&] { return ann->store->online && bob->store->online; }));

    runTask((*ann)->joinVoice(lounge));
    runTask((*bob)->joinVoice(lounge));
    ASSERT_TRUE(ann->store->call && bob->store->call);
    auto annRoom = ann->media->lastRoom();
    auto bobRoom = bob->media->lastRoom();
    // Hub participants are named "userId/deviceId" and listed in join order, ann first.
    const QString annId = ann->store->user->id + "/" + *ann->store->e2ee->deviceId();
    const QString bobId = bob->store->user->id + "/" + *bob->store->e2ee->deviceId();
    EXPECT_EQ(hub->participants(annRoom->url()), (QStringList{annId, bobId}));
    EXPECT_TRUE(annRoom->url().endsWith("#" + lounge.id));
    // Frame keys are exchanged after both joins, so each room must wait until it can decrypt the
    // other device.
    ASSERT_TRUE(waitFor([&] { return hub->canDecrypt(*annRoom, bobId) && hub->canDecrypt(*bobRoom, annId); }));
    // Own join, then bob's.
    EXPECT_TRUE(waitFor([&] { return ann->sounds->played == QStringList{"join", "join"}; }));
    // The remote's display name is the username, not the id.
    ASSERT_TRUE(bobRoom->remote(annId));
    EXPECT_EQ(bobRoom->remote(annId)->name(), QString("ann"));

    // The media server reports the room to the service, which tells every member.
    Json seats = Json::array();
    // One seat per client, in the shape the media server reports; /test/voice has the local
    // service broadcast it, and each store must then show two seats.
    for (auto* c : {ann.get(), bob.get()})
        seats.push_back(Json{{"user_id", c->store->user->id.toStdString()},
                             {"device_id", c->store->e2ee->deviceId()->toStdString()},
                             {"username", c->store->user->username.toStdString()},
                             {"streaming", false}});
    runTask(ann->store->api->post(QStringLiteral("/test/voice"), Json{{"server_id", lounge.serverId.toStdString()},
                                                                      {"channel_id", lounge.id.toStdString()},
                                                                      {"participants", seats}}));
    for (auto* c : {ann.get(), bob.get()}) {
        ASSERT_TRUE(waitFor(
            [&] { return c->store->voiceStates.count(lounge.id) && c->store->voiceStates.at(lounge.id).size() == 2; }));
    }
    // Clearing and reloading checks that fetching voice states yields the same two seats as the
    // broadcast did, with ann first.
    bob->store->voiceStates.clear();
    runTask(bob->store->_loadVoiceStates(lounge.serverId));
    ASSERT_EQ(bob->store->voiceStates.at(lounge.id).size(), 2u);
    EXPECT_EQ(bob->store->voiceStates.at(lounge.id)[0].username, QString("ann"));

    // The music queue, driven from both sides.
    const QString first = runTask((*ann)->musicCommand("play", "lofi beats"));
    EXPECT_FALSE(first.isEmpty());
    runTask((*bob)->musicCommand("play", "sea shanties"));
    for (auto* c : {ann.get(), bob.get()}) {
        ASSERT_TRUE(waitFor([&] {
            auto it = c->store->music.find(lounge.id);
            return it != c->store->music.end() && it->second.nowPlaying && it->second.queue.size() == 1;
        }));
    }
    // After bob's skip, ann must see a different title playing and an empty queue.
    const QString playing = ann->store->music.at(lounge.id).nowPlaying->title;
    runTask((*bob)->musicCommand("skip"));
    ASSERT_TRUE(waitFor([&] {
        auto it = ann->store->music.find(lounge.id);
        return it != ann->store->music.end() && it->second.nowPlaying && it->second.nowPlaying->title != playing
               && it->second.queue.empty();
    }));
    // Reloading from the service must give back exactly one entry, for the lounge.
    ann->store->music.clear();
    runTask(ann->store->_loadMusic(lounge.serverId));
    EXPECT_EQ(ann->store->music.size(), 1u);
    // Stop clears the queue for bob as well, through the service.
    runTask((*ann)->musicCommand("stop"));
    ASSERT_TRUE(waitFor([&] { return bob->store->music.empty(); }));

    // Bob hangs up: Ann hears him go and no longer holds a call with him.
    runTask((*bob)->leaveVoice());
    // After the two joins, the third cue is bob's leave.
    ASSERT_TRUE(waitFor([&] { return ann->sounds->played.size() == 3; }));
    EXPECT_EQ(ann->sounds->played.back(), QString("leave"));
    EXPECT_TRUE(waitFor([&] { return hub->participants(annRoom->url()) == QStringList{annId}; }));

    // Signing out hangs up too.
    runTask((*ann)->logout());
    EXPECT_FALSE(ann->store->call);
    EXPECT_TRUE(hub->participants(annRoom->url()).isEmpty());
}

}  // namespace
}  // namespace velmarth
