/*
 * Tests VoiceCall against a fake voice-token endpoint, fake group keys and an in-process media
 * hub. Each Peer joins through its own API client and media client, but all peers share one hub,
 * so they see each other's participants and keys. The tests cover several areas: key slots across
 * rekeys and late joiners, the music bot's fixed key, and drop handling. They also cover volumes
 * and deafening, microphone failures, screen sharing, speakers and cleanup after failed joins.
 * runTask drives a coroutine to completion, and settle lets queued events arrive before
 * assertions.
 */
#include "voice_call.h"

#include "api.h"
#include "in_process_media.h"
#include "sounds.h"
#include "http_fixture.h"
#include "run_task.h"
#include "wait_until.h"

#include <QNetworkAccessManager>

#include <gtest/gtest.h>

using namespace velmarth;
using namespace velmarth::media;
using velmarth::testing::HttpFixture;
using velmarth::testing::HttpReply;
using velmarth::testing::HttpRequest;
using velmarth::testing::runTask;
using velmarth::testing::settle;

namespace {

// The group's voice keys: one epoch for every member, a key per epoch and channel.
struct FakeVoiceKeys : VoiceKeys {
    // Epoch 3 is the value the join tests expect to see as the call's epoch and key slot.
    int64_t epoch = 3;
    // When set, voiceKey throws this text, which simulates a device missing from the group.
    std::optional<QString> failure;
    // Counts voiceKey calls, so tests can prove that a rekey made no request.
    int requests = 0;

    // SHA-256 of "epoch/channel" yields 32 bytes, which differ per epoch and channel. Tests can
    // therefore tell which epoch's key sits in a slot.
    static QByteArray keyFor(int64_t epoch, const QString& channelId)
    {
        return QCryptographicHash::hash((QString::number(epoch) + "/" + channelId).toUtf8(),
                                        QCryptographicHash::Sha256);
    }
    QCoro::Task<VoiceKey> voiceKey(QString, QString channelId) override
    {
        ++requests;
        if (failure) throw std::runtime_error(failure->toStdString());
        co_return VoiceKey{epoch, keyFor(epoch, channelId)};
    }
    int64_t epochOf(const QString&) const override { return epoch; }
};

// The base64 form in which keys appear in call->keys() and the key ring.
QString keyText(int64_t epoch, const QString& channelId = "c1")
{
    return QString::fromLatin1(FakeVoiceKeys::keyFor(epoch, channelId).toBase64());
}

// The service's voice-token endpoint: the bearer token names the user.
class Service {
public:
    Service()
    {
        http.setHandler([this](const HttpRequest& request) {
            // Any non-200 tokenStatus simulates the service refusing the token.
            if (tokenStatus != 200) return HttpReply::json(tokenStatus, R"({"error":"Not a member"})");
            // mid(7) drops the 7-character "Bearer " prefix, leaving the user id that Peer stores
            // as api.token.
            const QByteArray user = request.header("authorization").value_or("").mid(7);
            // "/api/servers/s1/channels/c1/voice-token" splits into "", "api", "servers", "s1",
            // "channels", "c1", ..., so index 5 is the channel id.
            const QByteArray channel = request.path().split('/').value(5);
            // The token "u1/dev" becomes the room identity, which matches Peer::identity.
            return HttpReply::json(200,
                                   R"({"url":"ws://media.test/)" + channel + R"(","token":")" + user + R"(/dev"})");
        });
    }
    HttpFixture http;
    int tokenStatus = 200;
};

struct Peer {
    // Each peer has its own network manager, media client and fake keys, but shares the service
    // and hub.
    Peer(Service& service, std::shared_ptr<InProcessMediaHub> hub, const QString& user)
        : api(nam, service.http.url(), {}), media(std::make_shared<InProcessMediaClient>(hub)),
          sounds(std::make_shared<RecordingSounds>()), identity(user + "/dev")
    {
        api.token = user;
    }
    // Joins server "s1" with volume 1.0, then counts changed signals and drops for later
    // assertions.
    std::shared_ptr<VoiceCall> join(const QString& channelId = "c1")
    {
        call = runTask(VoiceCall::join(api, channelId, keys, "s1", {}, 1.0, {media, sounds}));
        QObject::connect(call.get(), &VoiceCall::changed, [this] { ++changes; });
        call->onDropped = [this] { ++drops; };
        return call;
    }
    std::shared_ptr<InProcessRoom> room() const { return media->lastRoom(); }
    std::shared_ptr<InProcessKeyProvider> keyRing() const { return room()->keyProvider(); }
    // Lists the slot of every setKey call for one identity in call order, keeping repeats, so a
    // key set twice shows twice.
    std::vector<int> slotsSetFor(const QString& who) const
    {
        std::vector<int> found;
        for (const auto& set : keyRing()->keyCalls()) {
            if (set.identity == who) found.push_back(set.slot);
        }
        return found;
    }

    QNetworkAccessManager nam;
    ApiClient api;
    std::shared_ptr<InProcessMediaClient> media;
    std::shared_ptr<RecordingSounds> sounds;
    FakeVoiceKeys keys;
    QString identity;
    std::shared_ptr<VoiceCall> call;
    int changes = 0;
    int drops = 0;
};

class VoiceCallTest : public ::testing::Test {
protected:
    Service service;
    std::shared_ptr<InProcessMediaHub> hub = InProcessMediaHub::create();
    const QString url = "ws://media.test/c1";
};

// Returns null when the identity is not in the room or has no publication of that source.
std::shared_ptr<InProcessAudioTrack> audioOf(const InProcessRoom& room, const QString& identity, TrackSource source)
{
    auto remote = room.remote(identity);
    if (!remote) return nullptr;
    for (const auto& publication : remote->trackPublications()) {
        if (publication->source() == source)
            return std::dynamic_pointer_cast<InProcessRemotePublication>(publication)->audioTrack();
    }
    return nullptr;
}

}  // namespace

TEST_F(VoiceCallTest, JoinConnectsKeysAndOpensTheMicrophone)
{
    Peer a(service, hub, "u1");
    auto call = a.join();

    // Exactly one POST with an empty JSON body goes to the token endpoint.
    ASSERT_EQ(service.http.requests().size(), 1u);
    EXPECT_EQ(service.http.requests()[0].method, QByteArray("POST"));
    EXPECT_EQ(service.http.requests()[0].path(), QByteArray("/api/servers/s1/channels/c1/voice-token"));
    EXPECT_EQ(service.http.requests()[0].body, QByteArray("{}"));

    EXPECT_EQ(call->epoch(), 3);
    EXPECT_EQ(call->keys(), (std::vector<std::pair<int, QString>>{{3, keyText(3)}}));
    // Epoch 3 lands in slot 3, and the call encrypts with that slot.
    EXPECT_EQ(a.keyRing()->key(a.identity, 3), keyText(3));
    EXPECT_EQ(a.keyRing()->keyIndex(a.identity), 3);
    EXPECT_FALSE(call->muted());
    EXPECT_FALSE(call->micNote());
    EXPECT_EQ(hub->participants(url), QStringList{a.identity});

    // Per-participant keys, a ring of 16 slots and a ratchet window of 16.
    const auto& ring = a.keyRing()->options();
    EXPECT_FALSE(ring.sharedKey);
    EXPECT_EQ(ring.keyRingSize, 16);
    EXPECT_EQ(ring.ratchetWindowSize, 16);
    EXPECT_EQ(ring.failureTolerance, -1);
    const auto& options = a.room()->options();
    EXPECT_TRUE(options.adaptiveStream);
    EXPECT_TRUE(options.dynacast);
    EXPECT_EQ(options.encryption, EncryptionType::gcm);
    EXPECT_EQ(options.defaultVideoPublish.videoCodec, QString("vp8"));
    ASSERT_EQ(options.defaultVideoPublish.screenShareSimulcastLayers.size(), 2u);
    EXPECT_EQ(options.defaultVideoPublish.screenShareSimulcastLayers[0].encoding.maxBitrate, 2'500'000);
    EXPECT_EQ(options.defaultVideoPublish.screenShareSimulcastLayers[1].height, 360);
    // The listener came before the connection.
    const QStringList calls = a.media->recorder().calls();
    // The listener must exist before connecting, so that no room event fired during the connection
    // goes unheard.
    EXPECT_LT(calls.indexOf("createListener"), calls.indexOf("connect " + url));
}

TEST_F(VoiceCallTest, TwoMembersHoldEachOthersKeysThroughRekeys)
{
    Peer a(service, hub, "u1"), b(service, hub, "u2");
    a.join();
    b.join();
    settle();
    EXPECT_TRUE(hub->canDecrypt(*a.room(), b.identity));
    EXPECT_TRUE(hub->canDecrypt(*b.room(), a.identity));

    // Both move to epoch 4. A now encrypts with a key B does not have until B rekeys too.
    a.keys.epoch = b.keys.epoch = 4;
    runTask(a.call->rekey(a.keys));
    EXPECT_FALSE(hub->canDecrypt(*b.room(), a.identity));  // B has not moved yet
    runTask(b.call->rekey(b.keys));
    EXPECT_TRUE(hub->canDecrypt(*a.room(), b.identity));
    EXPECT_TRUE(hub->canDecrypt(*b.room(), a.identity));
    // Rekeying does not redraw.
    EXPECT_EQ(a.call->epoch(), 4);
}

TEST_F(VoiceCallTest, EpochsThreeAndNineteenShareASlot)
{
    Peer a(service, hub, "u1"), b(service, hub, "u2");
    a.join();
    b.join();
    settle();
    // Epoch 19 maps to slot 3, the same as 3, so its key overwrites slot 3 for A's own identity
    // and for B's. The key index stays 3.
    a.keys.epoch = 19;
    runTask(a.call->rekey(a.keys));
    EXPECT_EQ(a.call->keys(), (std::vector<std::pair<int, QString>>{{3, keyText(19)}}));
    EXPECT_EQ(a.keyRing()->keysOf(a.identity), (std::map<int, QString>{{3, keyText(19)}}));
    EXPECT_EQ(a.keyRing()->keysOf(b.identity), (std::map<int, QString>{{3, keyText(19)}}));
    EXPECT_EQ(a.keyRing()->keyIndex(a.identity), 3);
}

TEST_F(VoiceCallTest, RekeyDoesNothingForTheSameEpochOrALeftCall)
{
    Peer a(service, hub, "u1");
    a.join();
    // Rekeying to the epoch already held makes no key request. After leave(), even a new epoch
    // requests nothing and the epoch stays 3.
    runTask(a.call->rekey(a.keys));
    EXPECT_EQ(a.keys.requests, 1);  // only the join's
    runTask(a.call->leave());
    a.keys.epoch = 5;
    runTask(a.call->rekey(a.keys));
    EXPECT_EQ(a.keys.requests, 1);
    EXPECT_EQ(a.call->epoch(), 3);
}

TEST_F(VoiceCallTest, ALateJoinerGetsEverySlotInInsertionOrder)
{
    Peer a(service, hub, "u1");
    a.keys.epoch = 14;
    a.join();
    // Epochs 14, 15, 16 and 30 map to slots 14, 15, 0 and 14. The late joiner therefore receives
    // slot 14 (now holding epoch 30's key), then 15, then 0, in first-insertion order.
    for (int64_t epoch : {15, 16, 30}) {  // 30 replaces 14 in slot 14
        a.keys.epoch = epoch;
        runTask(a.call->rekey(a.keys));
    }
    auto late = hub->addPuppet(url, "u9/phone", "Late");
    settle();
    EXPECT_EQ(a.slotsSetFor("u9/phone"), (std::vector<int>{14, 15, 0}));
    EXPECT_EQ(a.keyRing()->key("u9/phone", 14), keyText(30));
    // The puppet's arrival plays one join sound.
    EXPECT_EQ(a.sounds->played, QStringList{"join"});
}

TEST_F(VoiceCallTest, TheMusicBotHasOneKeyInSlotZero)
{
    // The bot joins first with its channel-bound key in slot 0. A's rekey to epoch 4 leaves that
    // key alone.
    auto bot = hub->addPuppet(url, kMusicBot, "Music");
    bot->setFrameKey(0, musicKey("c1"));
    Peer a(service, hub, "u1");
    a.join();
    a.keys.epoch = 4;
    runTask(a.call->rekey(a.keys));
    settle();
    EXPECT_EQ(a.keyRing()->keysOf(kMusicBot), (std::map<int, QString>{{0, musicKey("c1")}}));
    EXPECT_EQ(a.slotsSetFor(kMusicBot), std::vector<int>{0});
    EXPECT_TRUE(hub->canDecrypt(*a.room(), kMusicBot));
    EXPECT_TRUE(a.sounds->played.isEmpty());  // the bot makes no join sound

    // When the bot rejoins, slot 0 is set again, hence two entries. Neither arrival plays a sound.
    bot->leave();
    auto again = hub->addPuppet(url, kMusicBot, "Music");
    settle();
    EXPECT_EQ(a.slotsSetFor(kMusicBot), (std::vector<int>{0, 0}));
    EXPECT_TRUE(a.sounds->played.isEmpty());
}

TEST(MusicKey, ChannelBoundBase64OfADigest)
{
    const QString key = musicKey("c1");
    // 32 bytes in base64 take 11 groups of 4 characters, which is 44.
    EXPECT_EQ(key.size(), 44);
    EXPECT_EQ(QByteArray::fromBase64(key.toLatin1()).size(), 32);
    EXPECT_EQ(key, musicKey("c1"));
    EXPECT_NE(key, musicKey("c2"));
    // Epochs 3 and 19 share a slot and 16 wraps to 0, which fits a ring of 16 slots.
    EXPECT_EQ(keySlot(3), keySlot(19));
    EXPECT_EQ(keySlot(16), 0);
}

TEST_F(VoiceCallTest, ADropRunsTheCallbackOnceAndLetsGoOfTheRoom)
{
    Peer a(service, hub, "u1"), b(service, hub, "u2");
    a.join();
    b.join();
    settle();
    // Two disconnect events still run the drop callback only once.
    a.room()->fire(RoomDisconnected{"network"});
    a.room()->fire(RoomDisconnected{"network"});
    settle();
    EXPECT_EQ(a.drops, 1);
    EXPECT_TRUE(a.call->left());
    EXPECT_TRUE(a.room()->disposed());
    EXPECT_EQ(a.room()->activeListeners(), 0);
    EXPECT_EQ(hub->participants(url), QStringList{b.identity});

    // A call that was left reports no drop.
    runTask(b.call->leave());
    settle();
    EXPECT_EQ(b.drops, 0);
    EXPECT_TRUE(b.room()->disposed());
    EXPECT_TRUE(hub->participants(url).isEmpty());
}

TEST_F(VoiceCallTest, TheServiceDroppingTheConnectionIsADrop)
{
    Peer a(service, hub, "u1");
    a.join();
    // The hub dropping the connection counts as a drop like a room disconnect.
    hub->dropConnection(a.room());
    settle();
    EXPECT_EQ(a.drops, 1);
    EXPECT_TRUE(a.room()->disposed());
}

TEST_F(VoiceCallTest, AudioFollowsVolumesMutesAndDeafen)
{
    Peer a(service, hub, "u1");
    auto peer = hub->addPuppet(url, "u2/pc", "Bea");
    peer->publish(TrackSource::microphone, TrackKind::audio);
    peer->publish(TrackSource::screenShareAudio, TrackKind::audio);
    auto bot = hub->addPuppet(url, kMusicBot, "Music");
    bot->publish(TrackSource::microphone, TrackKind::audio);
    a.join();
    settle();
    auto& room = *a.room();
    auto mic = [&] { return audioOf(room, "u2/pc", TrackSource::microphone); };
    auto screen = [&] { return audioOf(room, "u2/pc", TrackSource::screenShareAudio); };
    auto music = [&] { return audioOf(room, kMusicBot, TrackSource::microphone); };
    ASSERT_TRUE(mic() && screen() && music());

    // Volume is set by user id "u2" and reaches the microphone of identity "u2/pc". Music and
    // screen audio each have their own volume.
    runTask(a.call->setVolume("u2", 1.5));
    runTask(a.call->setMusicVolume(0.4));
    runTask(a.call->setStreamVolume(0.7));
    EXPECT_EQ(mic()->volume(), 1.5);
    EXPECT_EQ(music()->volume(), 0.4);
    EXPECT_EQ(screen()->volume(), 0.7);

    // A muted user is silent, but their screen sound keeps its own volume.
    runTask(a.call->setMutedUsers({"u2"}));
    EXPECT_FALSE(mic()->enabled());
    EXPECT_TRUE(screen()->enabled());
    EXPECT_EQ(screen()->volume(), 0.7);
    runTask(a.call->setMutedUsers({}));
    EXPECT_TRUE(mic()->enabled());

    // Volume 0 disables instead of playing at zero.
    runTask(a.call->setMusicVolume(0));
    EXPECT_FALSE(music()->enabled());
    runTask(a.call->setMusicVolume(0.4));

    // Deafening disables every remote audio track and mutes the microphone. Undeafening re-enables
    // the tracks with their earlier volumes but leaves the microphone muted.
    runTask(a.call->toggleDeafen());
    EXPECT_FALSE(mic()->enabled());
    EXPECT_FALSE(screen()->enabled());
    EXPECT_FALSE(music()->enabled());
    EXPECT_TRUE(a.call->muted());  // deafening mutes
    runTask(a.call->toggleDeafen());
    EXPECT_TRUE(mic()->enabled());
    EXPECT_TRUE(music()->enabled());
    EXPECT_EQ(music()->volume(), 0.4);
    EXPECT_TRUE(a.call->muted());  // undeafening does not unmute
    EXPECT_GT(a.changes, 0);
}

TEST_F(VoiceCallTest, AFailedVolumeLeavesTheTrackPlaying)
{
    Peer a(service, hub, "u1");
    auto peer = hub->addPuppet(url, "u2/pc", "Bea");
    peer->publish(TrackSource::microphone, TrackKind::audio);
    a.join();
    settle();
    // A failing setVolume must not leave the track disabled.
    a.media->recorder().failAlways("setVolume", "not supported");
    runTask(a.call->setVolume("u2", 0.5));
    auto mic = audioOf(*a.room(), "u2/pc", TrackSource::microphone);
    EXPECT_TRUE(mic->enabled());
}

TEST_F(VoiceCallTest, AFailingMicrophoneLeavesTheCallListenOnly)
{
    Peer a(service, hub, "u1");
    // The join still succeeds, but muted and with the microphone note. Toggling mute or deafen
    // afterwards makes no new microphone call.
    a.media->recorder().failAlways("microphone", "no input device");
    auto call = a.join();
    EXPECT_TRUE(call->muted());
    EXPECT_EQ(call->micNote(), QString(VoiceCall::kMicNote));
    EXPECT_EQ(hub->participants(url), QStringList{a.identity});

    const auto before = a.media->recorder().calls().filter("microphone").size();
    runTask(call->toggleMute());
    EXPECT_TRUE(call->muted());
    runTask(call->toggleDeafen());
    EXPECT_TRUE(call->deafened());
    EXPECT_EQ(a.media->recorder().calls().filter("microphone").size(), before);
}

TEST_F(VoiceCallTest, MuteTogglesTheMicrophone)
{
    Peer a(service, hub, "u1"), b(service, hub, "u2");
    a.join();
    b.join();
    settle();
    EXPECT_TRUE(b.call->micOff().empty());
    runTask(a.call->toggleMute());
    settle();
    EXPECT_TRUE(a.call->muted());
    // micOff reports user ids, not device identities.
    EXPECT_EQ(b.call->micOff(), std::set<QString>{"u1"});
    runTask(a.call->toggleMute());
    settle();
    EXPECT_TRUE(b.call->micOff().empty());
}

TEST_F(VoiceCallTest, MicOffListsParticipantsWithoutALiveMicrophone)
{
    // u3 has no microphone publication and u4 publishes a muted one, so both are listed. Live u5,
    // the bot and A itself are not.
    auto silent = hub->addPuppet(url, "u3/pc", "Cy");
    auto muted = hub->addPuppet(url, "u4/pc", "Di");
    muted->publish(TrackSource::microphone, TrackKind::audio, true);
    auto talking = hub->addPuppet(url, "u5/pc", "Ed");
    talking->publish(TrackSource::microphone, TrackKind::audio);
    auto bot = hub->addPuppet(url, kMusicBot, "Music");
    Peer a(service, hub, "u1");
    a.join();
    settle();
    EXPECT_EQ(a.call->micOff(), (std::set<QString>{"u3", "u4"}));
}

TEST_F(VoiceCallTest, ScreenSharesStartStopAndAreListed)
{
    Peer a(service, hub, "u1"), b(service, hub, "u2");
    a.join();
    // This puppet has an empty name, which the stream list shows as "someone".
    auto nameless = hub->addPuppet(url, "u7/pc", "");
    nameless->publish(TrackSource::screenShareVideo, TrackKind::video);
    b.join();
    settle();

    // q1080 yields 1920x1080 at 30 fps, with the chosen source and screen audio.
    runTask(a.call->startShare(ShareQuality::q1080, QString("screen:1"), true));
    EXPECT_TRUE(a.call->sharing());
    const auto options = a.room()->local()->lastScreenShareOptions();
    ASSERT_TRUE(options);
    EXPECT_EQ(options->params.width, 1920);
    EXPECT_EQ(options->params.height, 1080);
    EXPECT_EQ(options->maxFrameRate, 30);
    EXPECT_EQ(options->sourceId, QString("screen:1"));
    EXPECT_TRUE(options->captureScreenAudio);
    settle();

    const auto streams = b.call->streams();
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].userId, QString("u1"));
    EXPECT_EQ(streams[1].userId, QString("u7"));
    EXPECT_EQ(streams[1].name, QString("someone"));
    EXPECT_NE(streams[0].track(), nullptr);

    // No quality requests high; an explicit low is passed through.
    runTask(b.call->setStreamQuality(streams[0], std::nullopt));
    runTask(b.call->setStreamQuality(streams[1], VideoQuality::low));
    EXPECT_EQ(std::dynamic_pointer_cast<InProcessRemotePublication>(streams[0].publication)->requestedQuality(),
              VideoQuality::high);
    EXPECT_EQ(std::dynamic_pointer_cast<InProcessRemotePublication>(streams[1].publication)->requestedQuality(),
              VideoQuality::low);

    runTask(a.call->stopShare());
    EXPECT_FALSE(a.call->sharing());
    settle();
    EXPECT_EQ(b.call->streams().size(), 1u);

    // A refused capture throws MediaException and leaves sharing false.
    a.media->recorder().failNext("screenShare", "capture refused");
    EXPECT_THROW(runTask(a.call->startShare(ShareQuality::native, QString("w:3"), false)), MediaException);
    EXPECT_FALSE(a.call->sharing());
}

TEST_F(VoiceCallTest, AShareEndedByTheSystemClearsSharing)
{
    Peer a(service, hub, "u1");
    a.join();
    runTask(a.call->startShare(ShareQuality::native, QString("w:1"), false));
    auto video =
        std::make_shared<InProcessLocalPublication>("TR_x", TrackSource::screenShareVideo, TrackKind::video, false);
    auto audio =
        std::make_shared<InProcessLocalPublication>("TR_y", TrackSource::screenShareAudio, TrackKind::audio, false);
    // Unpublishing screen audio keeps sharing. The video unpublish clears it, even though that
    // publication is a fresh object and not the one A published.
    a.room()->fire(LocalTrackUnpublished{audio});
    settle();
    EXPECT_TRUE(a.call->sharing());
    a.room()->fire(LocalTrackUnpublished{video});
    settle();
    EXPECT_FALSE(a.call->sharing());
}

TEST_F(VoiceCallTest, SpeakersAndComingsAndGoings)
{
    Peer a(service, hub, "u1"), b(service, hub, "u2");
    a.join();
    b.join();
    settle();
    // Speaker identities map to user ids.
    hub->setActiveSpeakers(url, {"u2/dev", "u1/dev"});
    settle();
    EXPECT_EQ(a.call->speaking(), (std::set<QString>{"u1", "u2"}));
    runTask(b.call->leave());
    settle();
    // A hears B's join and leave; B, joining second, plays nothing.
    EXPECT_EQ(a.sounds->played, (QStringList{"join", "leave"}));
    EXPECT_TRUE(b.sounds->played.isEmpty());
}

TEST_F(VoiceCallTest, FailedJoinsLeaveNothingConnected)
{
    struct Case {
        const char* name;
        std::function<void(Peer&, Service&)> arrange;
        bool roomMade;
    } cases[] = {
        {"token refused", [](Peer&, Service& s) { s.tokenStatus = 403; }, false},
        {"no voice key",
         [](Peer& p, Service&) { p.keys.failure = "This device hasn't been added to the encrypted group yet"; }, false},
        {"no key provider", [](Peer& p, Service&) { p.media->recorder().failNext("createKeyProvider", "x"); }, false},
        {"no room", [](Peer& p, Service&) { p.media->recorder().failNext("createRoom", "x"); }, false},
        {"unreachable", [](Peer& p, Service&) { p.media->recorder().failNext("connect", "x"); }, true},
        {"keys refused", [](Peer& p, Service&) { p.media->recorder().failNext("setKey", "x"); }, true},
        {"key index refused", [](Peer& p, Service&) { p.media->recorder().failNext("setKeyIndex", "x"); }, true},
    };
    // Each case gets a fresh service and hub, so no state carries over between failures.
    for (const auto& c : cases) {
        Service service;
        auto hub = InProcessMediaHub::create();
        Peer a(service, hub, "u1");
        c.arrange(a, service);
        EXPECT_ANY_THROW(a.join()) << c.name;
        settle();
        EXPECT_TRUE(hub->participants(url).isEmpty()) << c.name;
        const QStringList calls = a.media->recorder().calls();
        // Cases that fail after createRoom must also cancel the listener, disconnect and dispose
        // the room.
        EXPECT_EQ(calls.contains("createRoom"), c.roomMade) << c.name;
        if (c.roomMade) {
            EXPECT_TRUE(calls.contains("cancelListener")) << c.name;
            EXPECT_TRUE(calls.contains("disconnect")) << c.name;
            EXPECT_TRUE(calls.contains("dispose")) << c.name;
        }
        // A failed join plays no sound.
        EXPECT_TRUE(a.sounds->played.isEmpty()) << c.name;
    }
}

TEST(ShareQuality, LabelsParametersAndNames)
{
    struct Case {
        ShareQuality quality;
        const char* label;
        int width, height;
        const char* name;
    } cases[] = {
        {ShareQuality::native, "Native (up to 4K)", 3840, 2160, "ShareQuality.native"},
        {ShareQuality::q1440, "1440p", 2560, 1440, "ShareQuality.q1440"},
        {ShareQuality::q1080, "1080p", 1920, 1080, "ShareQuality.q1080"},
    };
    // kShareQualities must list the qualities in the same order as the cases.
    ASSERT_EQ(std::size(kShareQualities), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(kShareQualities[i], c.quality);
        EXPECT_EQ(label(c.quality), QString(c.label));
        EXPECT_EQ(parameters(c.quality).width, c.width);
        EXPECT_EQ(parameters(c.quality).height, c.height);
        EXPECT_GT(parameters(c.quality).maxBitrate, 0);
        EXPECT_EQ(toString(c.quality), QString(c.name));
    }
    EXPECT_TRUE(VoiceCall::canShare());
    // A default choice is native quality with sound.
    ScreenShareChoice choice;
    EXPECT_EQ(choice.quality, ShareQuality::native);
    EXPECT_TRUE(choice.withSound);
}
