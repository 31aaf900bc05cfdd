// Calls between real stores through the media relay of the local service:
// sound crosses from one client's microphone to the other's speaker, sealed
// with the call's frame keys, and the service learns who is in the channel
// from the relay.
#include "fake_e2ee.h"
#include "store_fixture.h"

#include "game_detection.h"
#include "api.h"
#include "devserver_process.h"
#include "network_media.h"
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

// Spins the Qt event loop until the condition holds or ms pass, 20 seconds by default.
bool waitFor(const std::function<bool()>& condition, int ms = 20000) { return QTest::qWaitFor(condition, ms); }

// One user: its own store parts, test devices playing a fixed tone, a test screen and the network
// media client. operator-> forwards to the store, so ann->joinVoice reads as a store call.
struct Client {
    testing::StoreParts parts;
    std::shared_ptr<media::TestAudioDevices> devices;
    std::shared_ptr<media::TestScreenCapture> screen = std::make_shared<media::TestScreenCapture>();
    std::shared_ptr<media::NetworkMediaClient> media;
    std::unique_ptr<ChatStore> store;
    ChatStore* operator->() const { return store.get(); }
    // The cast throws std::bad_cast unless the store's encryption is a DeviceE2ee; client() always
    // builds one.
    DeviceE2ee& e2ee() const { return dynamic_cast<DeviceE2ee&>(*store->e2ee); }
    std::shared_ptr<media::NetworkRoom> room() const { return media->lastRoom(); }
    std::size_t played() const { return devices->played->size(); }
    // How strongly the last half second this client played holds the frequency.
    double heard(double frequency) const
    {
        const auto& all = *devices->played;
        // Takes the last kSampleRate/2 samples, half a second, or every sample if fewer have
        // played.
        const std::size_t n = std::min<std::size_t>(all.size(), media::kSampleRate / 2);
        return media::toneStrength(std::span(all).last(n), frequency);
    }
    bool silentSince(std::size_t from) const
    {
        const auto& all = *devices->played;
        // Expects from to be no greater than the number of samples played so far.
        return std::all_of(all.begin() + std::ptrdiff_t(from), all.end(), [](std::int16_t s) { return s == 0; });
    }
    // Until the speaker has played `ms` more of audio: time as the media path
    // counts it, not as the wall clock does.
    bool playsOn(int ms) const
    {
        // Samples for ms of audio: kSampleRate × ms / 1000, multiplied first so the division loses
        // nothing; 300 ms is three tenths of a second's samples.
        const std::size_t until = played() + std::size_t(media::kSampleRate) * std::size_t(ms) / 1000;
        return waitFor([&] { return played() >= until; });
    }
};

// Two distinct frequencies, so heard() can tell whose sound arrived.
constexpr double kAnnTone = 440;
constexpr double kBobTone = 1320;

class StoreMediaE2e : public ::testing::Test {
protected:
    DevServerProcess server;
    Channel lounge;

    void SetUp() override { ASSERT_TRUE(server.start()) << server.error().toStdString(); }
    void TearDown() override { testing::finishLeftovers(); }

    // Builds a client whose store talks to the dev server and whose factory gives each sign-in a
    // DeviceE2ee over that store's API client.
    std::unique_ptr<Client> client(double tone)
    {
        auto c = std::make_unique<Client>();
        c->devices = std::make_shared<media::TestAudioDevices>(tone);
        c->media = std::make_shared<media::NetworkMediaClient>(c->devices, c->screen);
        E2eeFactory factory = [](ApiClient& api, const User&) {
            return std::shared_ptr<E2ee>(std::make_shared<DeviceE2ee>(api));
        };
        c->store = std::make_unique<ChatStore>(factory, StorePlatform{.webAppUrl = server.origin().toString(),
                                                                      .mustUpdate = {},
                                                                      .secureStore = c->parts.secureStore,
                                                                      .preferences = c->parts.preferences,
                                                                      .clock = c->parts.clock,
                                                                      .media = c->media,
                                                                      .sounds = std::make_shared<RecordingSounds>(),
                                                                      .programs = std::make_shared<NoPrograms>()});
        return c;
    }

    // Ann owns a server with a voice channel; the others join it by invite.
    std::vector<std::unique_ptr<Client>> members(const std::vector<double>& tones)
    {
        std::vector<std::unique_ptr<Client>> all;
        all.push_back(client(tones[0]));
        Client& ann = *all[0];
        // Ann registers with the server's own invite link and so ends up owning the server the
        // lounge is created in.
        runTask(ann->registerAccount("ann", "ann-password", true, server.inviteLink()));
        runTask(ann->createChannel("lounge", "voice", std::nullopt));
        // Polls until Ann's open server lists a voice channel and keeps the last one seen as the
        // lounge; EXPECT lets the list still be returned on failure.
        EXPECT_TRUE(waitFor([&] {
            for (const Channel& c : ann.store->current->channels)
                if (c.isVoice()) lounge = c;
            return !lounge.id.isEmpty();
        }));
        for (std::size_t i = 1; i < tones.size(); ++i) {
            // Each further member registers with a fresh invite from Ann, then waits until its
            // store has that server open.
            auto created = runTask(ann->createInvite(std::nullopt, std::nullopt));
            all.push_back(client(tones[i]));
            const std::string name = "member" + std::to_string(i);
            runTask((*all.back())->registerAccount(QString::fromStdString(name), "a-password", true, created.link));
            Client& joined = *all.back();
            EXPECT_TRUE(
                waitFor([&] { return joined.store->current && joined.store->current->summary.id == lounge.serverId; }));
        }
        return all;
    }

    // Ann and Bob in the lounge's call, Bob hearing Ann.
    std::vector<std::unique_ptr<Client>> inCall()
    {
        auto all = members({kAnnTone, kBobTone});
        runTask((*all[0])->joinVoice(lounge));
        runTask((*all[1])->joinVoice(lounge));
        EXPECT_TRUE(hears(*all[1], kAnnTone));
        return all;
    }

    bool hears(const Client& listener, double frequency, std::size_t after = 0)
    {
        // Needs more than a second of samples past `after`, so the half second measured lies
        // wholly after it; 0.8 is the strength that counts as hearing.
        return waitFor(
            [&] { return listener.played() > after + media::kSampleRate && listener.heard(frequency) > 0.8; });
    }
};

TEST_F(StoreMediaE2e, TwoStoresHearEachOtherAndTheServiceSeesThemJoinAndLeave)
{
    auto all = members({kAnnTone, kBobTone});
    Client& ann = *all[0];
    Client& bob = *all[1];
    runTask(ann->joinVoice(lounge));
    runTask(bob->joinVoice(lounge));
    ASSERT_TRUE(ann->call && bob->call);

    EXPECT_TRUE(hears(bob, kAnnTone)) << bob.heard(kAnnTone);
    EXPECT_TRUE(hears(ann, kBobTone)) << ann.heard(kBobTone);
    EXPECT_LT(bob.heard(kBobTone), 0.05);  // nobody hears themselves
    EXPECT_EQ(bob.room()->framesDropped(), 0);

    // The service learns the room from the relay.
    for (Client* c : {&ann, &bob})
        ASSERT_TRUE(waitFor(
            [&] { return c->store->voiceStates.count(lounge.id) && c->store->voiceStates.at(lounge.id).size() == 2; }));

    // Mute: Ann's frames stop and Bob hears nothing.
    runTask(ann->call->toggleMute());
    // After muting, Bob plays 300 ms while Ann's sent-frame count stays put.
    const int sent = ann.room()->local()->framesSent();
    ASSERT_TRUE(bob.playsOn(300));
    EXPECT_EQ(ann.room()->local()->framesSent(), sent);
    // Silence is checked only after that first 300 ms, by which point sound already on its way has
    // played out.
    const std::size_t quietFrom = bob.played();
    ASSERT_TRUE(bob.playsOn(300));
    EXPECT_TRUE(bob.silentSince(quietFrom));
    // Bob's call lists Ann's user id among the muted.
    EXPECT_TRUE(waitFor([&] { return bob->call->micOff().count(ann->user->id) == 1; }));
    runTask(ann->call->toggleMute());
    // Measured from Bob's current count, so tone heard before the mute doesn't count.
    EXPECT_TRUE(hears(bob, kAnnTone, bob.played()));

    // Bob hangs up: the service tells Ann.
    runTask(bob->leaveVoice());
    ASSERT_TRUE(waitFor([&] { return ann.room()->remoteParticipants().empty(); }));
    ASSERT_TRUE(
        waitFor([&] { return ann->voiceStates.count(lounge.id) && ann->voiceStates.at(lounge.id).size() == 1; }));
}

TEST_F(StoreMediaE2e, ARekeyKeepsSoundFlowingOnceBothHoldTheNewKey)
{
    auto all = inCall();
    Client& ann = *all[0];
    Client& bob = *all[1];

    // The group moves to the next epoch: Ann first, then Bob.
    for (Client* c : {&ann, &bob}) {
        // Both clients switch to epoch 2 locally, but the call uses the new key only once rekey
        // runs.
        c->e2ee().voiceEpoch = 2;
        c->e2ee().held.insert(lounge.serverId);
        c->e2ee().epochs[lounge.serverId] = 2;
    }
    runTask(ann->call->rekey(ann.e2ee()));
    // Once only Ann has rekeyed, Bob drops her frames because he still holds the older key.
    ASSERT_TRUE(waitFor([&] { return bob.room()->framesDropped() > 5; }));
    runTask(bob->call->rekey(bob.e2ee()));
    EXPECT_TRUE(hears(bob, kAnnTone, bob.played()));
    EXPECT_TRUE(hears(ann, kBobTone, ann.played()));
}

TEST_F(StoreMediaE2e, AMemberHoldingAWrongKeyHearsSilence)
{
    auto all = members({kAnnTone, kBobTone, 880});
    Client& ann = *all[0];
    Client& bob = *all[1];
    Client& carol = *all[2];
    // Carol seals and opens with a key no one else holds.
    carol.e2ee().voiceEpoch = 5;  // a key no one else holds
    runTask(ann->joinVoice(lounge));
    runTask(carol->joinVoice(lounge));
    runTask(bob->joinVoice(lounge));
    ASSERT_TRUE(hears(bob, kAnnTone));
    ASSERT_TRUE(waitFor([&] { return carol.room()->framesDropped() > 20; }));
    // Carol has played only zeros since the start, yet her call stays up.
    EXPECT_TRUE(carol.silentSince(0));
    EXPECT_TRUE(carol->call);
}

TEST_F(StoreMediaE2e, AfterASenderStallTheHeldSoundPlaysAndTheDelayComesBack)
{
    auto all = inCall();
    Client& ann = *all[0];
    Client& bob = *all[1];
    // Finds Ann's audio on Bob's side by her identity, to read the receiver's delay and
    // late/overflow counters.
    const auto remote = bob.room()->remote(ann.room()->local()->identity());
    ASSERT_NE(remote, nullptr);
    const auto track = std::dynamic_pointer_cast<media::NetworkAudioTrack>(remote->trackPublications().at(0)->track());
    ASSERT_NE(track, nullptr);
    const media::AudioReceiver& receiver = *track->receiver();
    const int late = receiver.late();
    const std::size_t from = bob.played();

    // Ann's machine stalls for 300 ms, then sends what it held all at once.
    ann.devices->stallMicrophone(15);
    // The held frames arrive together and push the delay more than 8 frames above target.
    ASSERT_TRUE(waitFor([&] { return receiver.delayFrames() > receiver.targetFrames() + 8; }));
    // Bob plays it all, a little faster, until the delay is back at its target.
    ASSERT_TRUE(waitFor([&] { return receiver.delayFrames() <= receiver.targetFrames() + 1; }));
    // Catching up drops nothing as late and overflows nothing.
    EXPECT_EQ(receiver.late(), late);
    EXPECT_EQ(receiver.overflowed(), 0);
    // The gap Bob heard was no longer than the stall.
    const auto& played = *bob.devices->played;
    // Longest run of zero samples Bob played since the stall began.
    std::size_t run = 0, longest = 0;
    for (std::size_t i = from; i < played.size(); ++i) {
        run = played[i] == 0 ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    // kSampleRate × 3 / 10 samples is 300 ms of audio.
    EXPECT_LE(longest, std::size_t(media::kSampleRate * 3 / 10));
    EXPECT_TRUE(hears(bob, kAnnTone, bob.played()));
}

TEST_F(StoreMediaE2e, AShareReachesTheViewer)
{
    auto all = members({kAnnTone, kBobTone});
    Client& ann = *all[0];
    Client& bob = *all[1];
    runTask(ann->joinVoice(lounge));
    runTask(bob->joinVoice(lounge));
    // Ann shares at q1080 from "screen:0".
    runTask(ann->call->startShare(ShareQuality::q1080, QStringLiteral("screen:0"), false));
    ASSERT_TRUE(waitFor([&] { return bob->call->streams().size() == 1; }));
    std::shared_ptr<media::NetworkVideoTrack> video;
    ASSERT_TRUE(waitFor([&] {
        video = std::dynamic_pointer_cast<media::NetworkVideoTrack>(bob->call->streams()[0].track());
        return video && video->framesReceived() >= 3;
    }));
    QObject view;
    // Decoding is waited for only once a view is attached.
    video->attachView(&view, QSize());
    ASSERT_TRUE(waitFor([&] { return video->framesDecoded() >= 3; }));
    // The decoded frame has the size of Ann's test screen.
    EXPECT_EQ(video->lastFrame().size(), ann.screen->size);
    runTask(ann->call->stopShare());
    // Stopping the share removes the stream from Bob's call.
    EXPECT_TRUE(waitFor([&] { return bob->call->streams().empty(); }));
}

}  // namespace
}  // namespace velmarth
