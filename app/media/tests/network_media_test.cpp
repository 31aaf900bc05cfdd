/*
 * Runs NetworkMediaClient peers against a TestRelay, with tone generators as microphones and test
 * audio devices that record every sample played. Tests judge what a listener hears by sample
 * counts, silence and tone strength. Peers put frame keys into their key providers before joining;
 * the relay counts and keeps each participant's forwarded frames, and can tamper with them or kick
 * a participant. The checks cover membership and publications through the relay, end-to-end
 * encrypted audio, dropping of damaged or wrong-key frames, rekeying, volume, screen-share video
 * decoded only while a view is attached, and tearing a room down from inside its own events.
 */
#include "network_media.h"
#include "test_relay.h"

#include "run_task.h"
#include "wait_until.h"

#include <QTest>
#include <gtest/gtest.h>

namespace velmarth::media {
namespace {

using velmarth::testing::runTask;
using velmarth::testing::waitUntil;

// Two different base64 key texts, passed to setKey as they are.
const QString kKey = QStringLiteral("dm9pY2Uga2V5IG9mIGVwb2NoIDMsIDMyIGJ5dGVzISE=");
const QString kNewKey = QStringLiteral("dm9pY2Uga2V5IG9mIGVwb2NoIDQsIDMyIGJ5dGVzISE=");
// Alice's microphone frequency; Bob's is 1000, so heard() tells the two apart.
constexpr double kTone = 440;

struct Peer {
    QString identity;
    // devices->played collects every sample this peer's speaker has played; every hearing check
    // reads it.
    std::shared_ptr<TestAudioDevices> devices;
    std::shared_ptr<TestScreenCapture> screen = std::make_shared<TestScreenCapture>();
    NetworkMediaClient client;
    std::shared_ptr<KeyProvider> keys;
    std::shared_ptr<NetworkRoom> room;
    std::vector<RoomEvent> events;
    std::unique_ptr<RoomListener> listener;

    // Creates the key provider and a room with the chosen encryption, GCM by default, and records
    // every room event from the start.
    Peer(QString id, double tone, EncryptionType encryption = EncryptionType::gcm)
        : identity(std::move(id)), devices(std::make_shared<TestAudioDevices>(tone)), client(devices, screen)
    {
        keys = runTask(client.createKeyProvider({}));
        RoomOptions options;
        options.encryption = encryption;
        options.keyProvider = keys;
        room = std::dynamic_pointer_cast<NetworkRoom>(client.createRoom(options));
        listener = room->createListener([this](const RoomEvent& e) { events.push_back(e); });
    }
    // The token is the identity, a bar and the part before the first slash, e.g. "u1/d1|u1".
    void join(const QString& url) { runTask(room->connect(url, identity + "|" + identity.section('/', 0, 0))); }
    // Stores `of`'s key in a slot of this peer's provider; slot 3 is the first epoch's slot in
    // these tests.
    void hold(const QString& of, const QString& key, int slot = 3) { runTask(keys->setKey(of, key, slot)); }
    // Chooses the slot this peer seals its own frames with.
    void useSlot(int slot) { runTask(keys->setKeyIndex(identity, slot)); }

    // Identities of the last active-speakers event (empty before any).
    QStringList speakers() const
    {
        // Walking from the newest event backwards finds the latest speakers list first.
        for (auto e = events.rbegin(); e != events.rend(); ++e)
            if (const auto* changed = std::get_if<ActiveSpeakersChanged>(&*e)) {
                QStringList ids;
                for (const auto& p : changed->speakers) ids << p->identity();
                return ids;
            }
        return {};
    }

    template <typename E>
    int count() const
    {
        return int(std::count_if(events.begin(), events.end(),
                                 [](const RoomEvent& e) { return std::holds_alternative<E>(e); }));
    }
    std::size_t played() const { return devices->played->size(); }
    // How strongly the last half second played holds the frequency.
    double heard(double frequency) const
    {
        const auto& all = *devices->played;
        // kSampleRate / 2 samples make half a second; fewer when less has played so far.
        const std::size_t n = std::min<std::size_t>(all.size(), kSampleRate / 2);
        return toneStrength(std::span(all).last(n), frequency);
    }
    bool silentSince(std::size_t from) const
    {
        const auto& all = *devices->played;
        // Checks from sample `from` to the end; true also when nothing has played since.
        return std::all_of(all.begin() + std::ptrdiff_t(from), all.end(), [](std::int16_t s) { return s == 0; });
    }
    // Until the speaker has played `ms` more of audio: time as the media path
    // counts it, not as the wall clock does.
    bool playsOn(int ms)
    {
        // Multiplying before dividing keeps short spans from truncating: 300 ms waits for
        // kSampleRate * 300 / 1000 more samples.
        const std::size_t until = played() + std::size_t(kSampleRate) * std::size_t(ms) / 1000;
        return waitUntil([&] { return played() >= until; });
    }
};

class NetworkMedia : public ::testing::Test {
protected:
    // Declared first, so the relay is built before the peers and destroyed after them.
    testing::TestRelay relay;
    Peer alice{QStringLiteral("u1/d1"), kTone};
    // Bob's own tone is 1000, so bob.heard(1000) stays low unless his own microphone reaches his
    // speaker.
    Peer bob{QStringLiteral("u2/d2"), 1000};

    // Both hold both keys in slot 3, as a call's first epoch gives them.
    void meet()
    {
        for (Peer* p : {&alice, &bob}) {
            p->hold(alice.identity, kKey);
            p->hold(bob.identity, kKey);
            p->useSlot(3);
        }
        alice.join(relay.url());
        bob.join(relay.url());
    }
    bool bobHearsAlice()
    {
        // Needs more than a second of played audio and a tone strength above 0.8 over the last
        // half second.
        return waitUntil([&] { return bob.played() > std::size_t(kSampleRate) && bob.heard(kTone) > 0.8; });
    }
};

TEST_F(NetworkMedia, ParticipantsAndPublicationsTravelThroughTheRelay)
{
    meet();
    // Waiting until Alice sees Bob makes sure both are in the room before the checks.
    ASSERT_TRUE(waitUntil([&] { return alice.count<ParticipantConnected>() == 1; }));
    ASSERT_EQ(bob.room->remoteParticipants().size(), 1u);
    EXPECT_EQ(bob.room->remoteParticipants()[0]->identity(), alice.identity);
    EXPECT_EQ(alice.room->localParticipant()->identity(), alice.identity);

    runTask(alice.room->localParticipant()->setMicrophoneEnabled(true));
    ASSERT_TRUE(waitUntil([&] { return bob.count<TrackSubscribed>() == 1; }));
    EXPECT_EQ(bob.count<TrackPublished>(), 1);
    // Bob's publication of Alice's microphone is kept to watch its muted flag later.
    const auto publication = bob.room->remote(alice.identity)->trackPublications().at(0);
    EXPECT_EQ(publication->source(), TrackSource::microphone);
    EXPECT_EQ(publication->kind(), TrackKind::audio);
    ASSERT_NE(publication->track(), nullptr);

    runTask(alice.room->localParticipant()->setMicrophoneEnabled(false));
    ASSERT_TRUE(waitUntil([&] { return bob.count<TrackMuted>() == 1; }));
    EXPECT_TRUE(publication->muted());
    // Alice's own publication shows muted as well, matching what Bob sees.
    EXPECT_TRUE(alice.room->localParticipant()->trackPublications().at(0)->muted());

    // A late joiner sees the muted publication and subscribes to it.
    Peer carol(QStringLiteral("u3/d3"), 600);
    // Carol holds no keys; she only has to see and subscribe to the muted publication.
    carol.join(relay.url());
    ASSERT_TRUE(waitUntil([&] { return carol.count<TrackSubscribed>() == 1; }));
    EXPECT_TRUE(carol.room->remote(alice.identity)->trackPublications().at(0)->muted());

    runTask(bob.room->disconnect());
    ASSERT_TRUE(waitUntil([&] { return alice.count<ParticipantDisconnected>() == 1; }));
    // Carol remains, so Alice still lists one remote participant.
    EXPECT_EQ(alice.room->remoteParticipants().size(), 1u);
    EXPECT_EQ(bob.count<RoomDisconnected>(), 0);  // leaving is not a drop
}

TEST_F(NetworkMedia, ARefusedTokenFailsTheConnectWithTheRelaysText)
{
    try {
        // A token without the identity|user form is refused by the relay, and the exception
        // carries the relay's text.
        runTask(alice.room->connect(relay.url(), QStringLiteral("not a token")));
        FAIL() << "connected";
    } catch (const MediaException& e) {
        EXPECT_STREQ(e.what(), "That voice token isn't valid");
    }
    EXPECT_FALSE(alice.room->connected());
    // A URL of another scheme also fails the connect with MediaException.
    EXPECT_THROW(runTask(bob.room->connect(QStringLiteral("ftp://127.0.0.1/"), QStringLiteral("a|b"))), MediaException);
}

TEST_F(NetworkMedia, TheServerDroppingTheConnectionDisconnectsTheRoomOnce)
{
    meet();
    // kick drops Bob's connection from the relay side.
    relay.kick(bob.identity);
    ASSERT_TRUE(waitUntil([&] { return bob.count<RoomDisconnected>() == 1; }));
    velmarth::testing::settle();
    // After everything queued is delivered there is still one RoomDisconnected: the drop is
    // reported once.
    EXPECT_EQ(bob.count<RoomDisconnected>(), 1);
    EXPECT_FALSE(bob.room->connected());
}

TEST_F(NetworkMedia, TheOtherSideHearsTheToneAndTheRelaySeesOnlyCiphertext)
{
    meet();
    runTask(alice.room->localParticipant()->setMicrophoneEnabled(true));
    ASSERT_TRUE(bobHearsAlice()) << bob.heard(kTone);
    EXPECT_LT(bob.heard(1000), 0.05);
    // Bob's room counts frames it could not open; with matching keys none are dropped.
    EXPECT_EQ(bob.room->framesDropped(), 0);
    EXPECT_GT(relay.framesFrom[alice.identity], 0);

    // The first Opus packet of the tone, as Alice's encoder made it.
    ToneInput tone(kTone);
    QByteArray first;
    // A separate ToneInput and AudioEncoder make the tone's first packet the way Alice's side
    // does.
    tone.start([&](std::span<const std::int16_t> frame) {
        if (first.isEmpty()) first = AudioEncoder().encode(frame);
    });
    ASSERT_TRUE(waitUntil([&] { return !first.isEmpty(); }));
    tone.stop();
    // The relay's received bytes must not contain 24 bytes from offset 4 of that packet; the
    // unencrypted test shows the same search finds them in plain frames.
    EXPECT_FALSE(relay.received.contains(first.mid(4, 24)));
}

TEST_F(NetworkMedia, AnUnencryptedRoomShowsTheMarkerCheckWorks)
{
    Peer plainA(QStringLiteral("u1/d1"), kTone, EncryptionType::none);
    Peer plainB(QStringLiteral("u2/d2"), 1000, EncryptionType::none);
    plainA.join(relay.url());
    plainB.join(relay.url());
    runTask(plainA.room->localParticipant()->setMicrophoneEnabled(true));
    // The same hearing check as bobHearsAlice, for the unencrypted pair.
    ASSERT_TRUE(waitUntil([&] { return plainB.played() > std::size_t(kSampleRate) && plainB.heard(kTone) > 0.8; }));
    ToneInput tone(kTone);
    QByteArray first;
    tone.start([&](std::span<const std::int16_t> frame) {
        if (first.isEmpty()) first = AudioEncoder().encode(frame);
    });
    ASSERT_TRUE(waitUntil([&] { return !first.isEmpty(); }));
    // Without encryption the packet's bytes do reach the relay, so the search in the encrypted
    // test is able to find them.
    EXPECT_TRUE(relay.received.contains(first.mid(4, 24)));
}

TEST_F(NetworkMedia, MutingStopsTheFramesAndUnmutingResumesThem)
{
    meet();
    auto mic = alice.room->localParticipant();
    runTask(mic->setMicrophoneEnabled(true));
    ASSERT_TRUE(bobHearsAlice());
    // Only Alice speaks, so both sides list just her.
    EXPECT_TRUE(waitUntil([&] { return bob.speakers() == QStringList{alice.identity}; }));
    EXPECT_TRUE(waitUntil([&] { return alice.speakers() == QStringList{alice.identity}; }));
    runTask(mic->setMicrophoneEnabled(false));
    velmarth::testing::settle();
    // Frames Alice has sent so far; muting must freeze this count.
    const int sent = relay.framesFrom[alice.identity];
    ASSERT_TRUE(bob.playsOn(300));
    // After 300 ms more of Bob's playback the relay has still seen no new frame from Alice.
    EXPECT_EQ(relay.framesFrom[alice.identity], sent);
    // Past the jitter buffer and its concealment, Bob hears nothing.
    ASSERT_TRUE(bob.playsOn(200));
    const std::size_t quietFrom = bob.played();
    ASSERT_TRUE(bob.playsOn(200));
    // Every sample in the 200 ms after quietFrom is zero.
    EXPECT_TRUE(bob.silentSince(quietFrom));
    EXPECT_TRUE(waitUntil([&] { return bob.speakers().isEmpty() && alice.speakers().isEmpty(); }));

    runTask(mic->setMicrophoneEnabled(true));
    // Unmuting resumes sending: more than ten new frames reach the relay.
    ASSERT_TRUE(waitUntil([&] { return relay.framesFrom[alice.identity] > sent + 10; }));
    EXPECT_TRUE(bobHearsAlice());
}

TEST_F(NetworkMedia, AListenerWithTheWrongKeyHearsSilence)
{
    alice.hold(alice.identity, kKey);
    alice.useSlot(3);
    // Bob holds a different key for Alice in slot 3, so none of her frames opens.
    bob.hold(alice.identity, kNewKey);
    alice.join(relay.url());
    bob.join(relay.url());
    runTask(alice.room->localParticipant()->setMicrophoneEnabled(true));
    ASSERT_TRUE(waitUntil([&] { return bob.room->framesDropped() > 20; }));
    EXPECT_TRUE(bob.silentSince(0));
    // Bob's speaker keeps playing, only zeros, while the frames are dropped.
    EXPECT_GT(bob.played(), 0u);
}

TEST_F(NetworkMedia, DamagedFramesAreDroppedNeverPlayed)
{
    struct Case {
        const char* name;
        std::function<QByteArray(const QByteArray&)> tamper;
    };
    const std::vector<Case> cases = {
        {"truncated", [](const QByteArray& f) { return f.left(10); }},
        {"wrong index",
         [](const QByteArray& f) {
             QByteArray m = f;
             // Byte 1 is overwritten with 9, a slot neither peer filled.
             m[1] = char(9);
             return m;
         }},
        {"bit flipped",
         [](const QByteArray& f) {
             QByteArray m = f;
             // Flips one bit three bytes from the end of each frame.
             m[m.size() - 3] = char(m[m.size() - 3] ^ 0x40);
             return m;
         }},
        {"replayed",
         [first = std::make_shared<QByteArray>()](const QByteArray& f) {
             if (first->isEmpty()) *first = f;
             // Every later frame is replaced by the first one, so the relay forwards it again and
             // again.
             return *first;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh relay per case carries that case's tamper function and no state from the case
        // before.
        testing::TestRelay damaging;
        damaging.tamper = c.tamper;
        Peer a(QStringLiteral("u1/d1"), kTone), b(QStringLiteral("u2/d2"), 1000);
        // Only Alice's key is set, since only Alice sends.
        for (Peer* p : {&a, &b}) p->hold(a.identity, kKey);
        a.useSlot(3);
        a.join(damaging.url());
        b.join(damaging.url());
        runTask(a.room->localParticipant()->setMicrophoneEnabled(true));
        ASSERT_TRUE(waitUntil([&] { return b.room->framesDropped() > 10; }));
        // A replay lets its first copy through; nothing after it plays.
        ASSERT_TRUE(b.playsOn(200));
        const std::size_t from = b.played();
        ASSERT_TRUE(b.playsOn(200));
        // 200 ms are skipped for audio already buffered, and the following 200 ms must be silent.
        EXPECT_TRUE(b.silentSince(from));
    }
}

TEST_F(NetworkMedia, ARekeyKeepsAudioFlowingOnceTheNewKeyIsSet)
{
    meet();
    runTask(alice.room->localParticipant()->setMicrophoneEnabled(true));
    ASSERT_TRUE(bobHearsAlice());
    // Alice moves to the next epoch before Bob has its key.
    alice.hold(alice.identity, kNewKey, 4);
    alice.useSlot(4);
    // Bob has no key in slot 4, so Alice's frames are dropped until he gets one.
    ASSERT_TRUE(waitUntil([&] { return bob.room->framesDropped() > 5; }));
    bob.hold(alice.identity, kNewKey, 4);
    const std::size_t from = bob.played();
    // A further second of playback must carry Alice's tone again.
    ASSERT_TRUE(waitUntil([&] { return bob.played() > from + kSampleRate && bob.heard(kTone) > 0.8; }));
}

TEST_F(NetworkMedia, VolumeAndDisablingApplyToWhatIsPlayed)
{
    meet();
    runTask(alice.room->localParticipant()->setMicrophoneEnabled(true));
    ASSERT_TRUE(bobHearsAlice());
    auto track = std::dynamic_pointer_cast<RemoteAudioTrack>(
        bob.room->remote(alice.identity)->trackPublications().at(0)->track());
    ASSERT_NE(track, nullptr);
    // Largest absolute sample played from index `from` onward.
    auto peak = [&](std::size_t from) {
        const auto& all = *bob.devices->played;
        int p = 0;
        for (std::size_t i = from; i < all.size(); ++i) p = std::max(p, std::abs(int(all[i])));
        return p;
    };
    std::size_t from = bob.played();
    ASSERT_TRUE(bob.playsOn(300));
    const int full = peak(from);
    runTask(track->setVolume(0.5));
    // 100 ms pass first so audio played before the change is not measured.
    ASSERT_TRUE(bob.playsOn(100));
    from = bob.played();
    ASSERT_TRUE(bob.playsOn(300));
    // Half volume must halve the peak, within an eighth of the full peak either way.
    EXPECT_NEAR(peak(from), full / 2, full / 8);

    runTask(track->disable());
    ASSERT_TRUE(bob.playsOn(100));
    from = bob.played();
    ASSERT_TRUE(bob.playsOn(300));
    // A disabled track plays only zeros.
    EXPECT_TRUE(bob.silentSince(from));
    runTask(track->enable());
    from = bob.played();
    // Enabling brings the tone back within about half a second more of playback.
    ASSERT_TRUE(waitUntil([&] { return bob.played() > from + kSampleRate / 2 && bob.heard(kTone) > 0.8; }));
}

TEST_F(NetworkMedia, AMicrophoneThatCannotOpenFailsAndSendsNothing)
{
    // The test devices refuse to open Alice's microphone.
    alice.devices->failMicrophone = true;
    meet();
    EXPECT_THROW(runTask(alice.room->localParticipant()->setMicrophoneEnabled(true)), MediaException);
    EXPECT_TRUE(alice.room->localParticipant()->trackPublications().empty());
    // The marker: bob's frames reach the relay; none of alice's came.
    runTask(bob.room->localParticipant()->setMicrophoneEnabled(true));
    ASSERT_TRUE(waitUntil([&] { return relay.framesFrom[bob.identity] > 10; }));
    EXPECT_EQ(relay.framesFrom[alice.identity], 0);
}

TEST_F(NetworkMedia, NothingIsSentBeforeTheSenderHoldsAKey)
{
    // No keys are held and no slot is chosen before joining.
    alice.join(relay.url());
    bob.join(relay.url());
    runTask(alice.room->localParticipant()->setMicrophoneEnabled(true));
    // Alice's local side counts frames it could not send for want of a key.
    ASSERT_TRUE(waitUntil([&] { return alice.room->local()->framesUnsent() > 5; }));
    EXPECT_EQ(relay.framesFrom[alice.identity], 0);
}

TEST_F(NetworkMedia, AShareReachesTheViewersVideoTrackAndStops)
{
    meet();
    // The test screen capture lists screen:0 first for a requested size of 160x90.
    EXPECT_EQ(runTask(alice.client.captureSources(QSize(160, 90))).at(0).id, QStringLiteral("screen:0"));
    ScreenShareCaptureOptions options;
    options.params = VideoParameters{1280, 720, 30, 2'500'000};
    options.sourceId = QStringLiteral("screen:0");
    runTask(alice.room->localParticipant()->setScreenShareEnabled(true, options));
    ASSERT_TRUE(waitUntil([&] { return bob.count<TrackSubscribed>() == 1; }));
    const auto publication = bob.room->remote(alice.identity)->trackPublications().at(0);
    EXPECT_EQ(publication->source(), TrackSource::screenShareVideo);
    EXPECT_EQ(publication->kind(), TrackKind::video);
    auto video = std::dynamic_pointer_cast<NetworkVideoTrack>(publication->track());
    ASSERT_NE(video, nullptr);
    int signalled = 0;
    QObject::connect(video.get(), &RemoteVideoTrack::frameReceived, [&](const QImage&) { ++signalled; });

    // Nobody watches: the frames arrive and are counted, none is decoded.
    ASSERT_TRUE(waitUntil([&] { return video->framesReceived() >= 5; }));
    // With no view attached, frames are counted as received but none is queued or decoded.
    EXPECT_EQ(video->framesQueued(), 0);
    EXPECT_EQ(video->framesDecoded(), 0);
    EXPECT_TRUE(video->lastFrame().isNull());

    // A view of the picture's size: the picture keeps its size (below the
    // chosen one) and its white half.
    QObject view;
    // The view asks for 640x360, and decoded pictures come at exactly that size with bright pixels
    // at (100, 100).
    video->attachView(&view, QSize(640, 360));
    ASSERT_TRUE(waitUntil([&] { return signalled >= 5; }));
    EXPECT_EQ(video->lastFrame().size(), QSize(640, 360));
    EXPECT_GT(qGray(video->lastFrame().pixel(100, 100)), 200);
    // A smaller view gets pictures fitted to it, shape kept.
    video->attachView(&view, QSize(320, 320));
    // 320x320 fits the 640x360 picture by width, so its shape kept gives 320 by 180.
    ASSERT_TRUE(waitUntil([&] { return video->lastFrame().size() == QSize(320, 180); }));

    // The view goes: later frames still arrive, none goes to the decoder.
    video->detachView(&view);
    // Counts when the view goes: received keeps rising while queued must not.
    const int queued = video->framesQueued();
    const int received = video->framesReceived();
    ASSERT_TRUE(waitUntil([&] { return video->framesReceived() >= received + 5; }));
    EXPECT_EQ(video->framesQueued(), queued);
    // Watching again starts from the next key frame, with no garbage before it.
    video->attachView(&view, QSize(640, 360));
    const int before = signalled;
    ASSERT_TRUE(waitUntil([&] { return signalled > before; }));
    // The first picture after reattaching is already bright at (100, 100).
    EXPECT_GT(qGray(video->lastFrame().pixel(100, 100)), 200);

    runTask(alice.room->localParticipant()->setScreenShareEnabled(false, std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return bob.count<TrackUnpublished>() == 1; }));
    // Ending the share removes the publication on both sides and gives Alice one
    // LocalTrackUnpublished.
    EXPECT_TRUE(bob.room->remote(alice.identity)->trackPublications().empty());
    EXPECT_EQ(alice.count<LocalTrackUnpublished>(), 1);
    EXPECT_TRUE(alice.room->localParticipant()->trackPublications().empty());
}

TEST_F(NetworkMedia, AnUnknownCaptureSourceRefusesTheShare)
{
    meet();
    ScreenShareCaptureOptions options;
    options.sourceId = QStringLiteral("window:42");
    // window:42 is not among the capture sources, so the share throws and nothing is published.
    EXPECT_THROW(runTask(alice.room->localParticipant()->setScreenShareEnabled(true, options)), MediaException);
    EXPECT_TRUE(alice.room->localParticipant()->trackPublications().empty());
}

template <typename E>
bool is(const RoomEvent& event)
{
    // Its instantiations serve as plain function pointers in the teardown cases, naming the event
    // to wait for.
    return std::holds_alternative<E>(event);
}

void setMicrophone(Peer& p, bool on) { runTask(p.room->localParticipant()->setMicrophoneEnabled(on)); }

void setShare(Peer& p, bool on)
{
    ScreenShareCaptureOptions options;
    options.sourceId = QStringLiteral("screen:0");
    // Options go along only when turning the share on; turning it off passes nullopt.
    runTask(p.room->localParticipant()->setScreenShareEnabled(on, on ? std::optional(options) : std::nullopt));
}

// A call ends from inside any event its room reports (the room dropped, the
// last other participant left, ...): the listener hangs up and lets go of the
// last reference to the room there and then, as a voice call does. The room
// must survive to the end of its own callback, say nothing more, and be gone
// afterwards; Bob sees Alice leave through the relay.
TEST(NetworkRoomTeardown, FromInsideEachOfItsOwnEvents)
{
    using Step = std::function<void(Peer&, Peer&, testing::TestRelay&)>;
    // Each case names the event at which Alice hangs up, what to set up first, and how to make
    // that event happen.
    struct Case {
        const char* name;
        bool (*at)(const RoomEvent&);
        Step before;   // with both in the room
        Step provoke;  // once Alice's listener waits for the event
        bool bobJoinsLate = false;
    };
    const auto nothing = [](Peer&, Peer&, testing::TestRelay&) {};
    // Waits until Alice has recorded `tracks` TrackSubscribed events, i.e. subscribed to that many
    // of Bob's tracks.
    const auto bobSubscribedTo = [](Peer& alice, int tracks) {
        return waitUntil([&] { return alice.count<TrackSubscribed>() == tracks; });
    };
    const Case cases[] = {
        {"participant connected", is<ParticipantConnected>, nothing,
         [](Peer&, Peer& bob, testing::TestRelay& relay) { bob.join(relay.url()); }, true},
        {"track published", is<TrackPublished>, nothing, [](Peer&, Peer& bob, auto&) { setMicrophone(bob, true); }},
        {"track subscribed", is<TrackSubscribed>, nothing, [](Peer&, Peer& bob, auto&) { setMicrophone(bob, true); }},
        {"track muted", is<TrackMuted>,
         [&](Peer& alice, Peer& bob, auto&) {
             setMicrophone(bob, true);
             ASSERT_TRUE(bobSubscribedTo(alice, 1));
         },
         [](Peer&, Peer& bob, auto&) { setMicrophone(bob, false); }},
        {"track unmuted", is<TrackUnmuted>,
         [&](Peer& alice, Peer& bob, auto&) {
             setMicrophone(bob, true);
             setMicrophone(bob, false);
             // Alice must see the mute first so the provoked unmute is a change she reports.
             ASSERT_TRUE(waitUntil([&] { return alice.count<TrackMuted>() == 1; }));
         },
         [](Peer&, Peer& bob, auto&) { setMicrophone(bob, true); }},
        {"track unsubscribed", is<TrackUnsubscribed>,
         [&](Peer& alice, Peer& bob, auto&) {
             setMicrophone(bob, true);
             setShare(bob, true);
             // Microphone and share are both subscribed; ending the share then unsubscribes one of
             // them.
             ASSERT_TRUE(bobSubscribedTo(alice, 2));
         },
         [](Peer&, Peer& bob, auto&) { setShare(bob, false); }},
        {"track unpublished", is<TrackUnpublished>,
         [&](Peer& alice, Peer& bob, auto&) {
             setShare(bob, true);
             ASSERT_TRUE(bobSubscribedTo(alice, 1));
         },
         [](Peer&, Peer& bob, auto&) { setShare(bob, false); }},
        {"participant disconnected", is<ParticipantDisconnected>,
         [&](Peer& alice, Peer& bob, auto&) {
             setMicrophone(bob, true);
             setShare(bob, true);
             ASSERT_TRUE(bobSubscribedTo(alice, 2));
         },
         [](Peer&, Peer& bob, auto&) { runTask(bob.room->disconnect()); }},
        {"active speakers changed", is<ActiveSpeakersChanged>, nothing,
         [](Peer&, Peer& bob, auto&) { setMicrophone(bob, true); }},
        {"local track unpublished", is<LocalTrackUnpublished>, [](Peer& alice, Peer&, auto&) { setShare(alice, true); },
         [](Peer& alice, Peer&, auto&) { setShare(alice, false); }},
        {"room disconnected", is<RoomDisconnected>, nothing,
         [](Peer& alice, Peer&, testing::TestRelay& relay) { relay.kick(alice.identity); }},
    };
    // Each case starts a new relay and two new peers holding both keys in slot 3.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TestRelay relay;
        Peer alice{QStringLiteral("u1/d1"), kTone};
        Peer bob{QStringLiteral("u2/d2"), 1000};
        for (Peer* p : {&alice, &bob}) {
            p->hold(alice.identity, kKey);
            p->hold(bob.identity, kKey);
            p->useSlot(3);
        }
        alice.join(relay.url());
        // In the participant-connected case Bob joins only as the provoking step, so no setup
        // runs.
        if (!c.bobJoinsLate) {
            bob.join(relay.url());
            ASSERT_TRUE(waitUntil([&] { return alice.count<ParticipantConnected>() == 1; }));
            c.before(alice, bob, relay);
            // An ASSERT inside `before` only returns from that function, so the fatal failure is
            // checked here to end the case.
            ASSERT_FALSE(::testing::Test::HasFatalFailure());
        }

        // A weak pointer watches the room without keeping it alive, so expired() shows when the
        // last owner let go.
        const std::weak_ptr<NetworkRoom> room = alice.room;
        bool tornDown = false;
        int laterEvents = 0;
        // Assigning a new listener destroys the one alice.listener held before.
        alice.listener = alice.room->createListener([&](const RoomEvent& event) {
            if (tornDown) {
                ++laterEvents;
                return;
            }
            // Events before the chosen one are ignored; the first match starts the teardown.
            if (!c.at(event)) return;
            tornDown = true;
            // Moving the room out of alice.room leaves `last` as the test's only owner.
            auto last = std::move(alice.room);
            // Both end at once here; nothing waits.
            auto disconnecting = last->disconnect();
            auto disposing = last->dispose();
            // Dropping the last reference here, inside the room's own callback, is what the room
            // must survive.
            last.reset();
        });
        // Bob's departures count before provoking, so a new departure can be seen afterwards.
        const int left = bob.count<ParticipantDisconnected>();
        c.provoke(alice, bob, relay);

        ASSERT_TRUE(waitUntil([&] { return tornDown; }));
        // When Bob has already left, as in the participant-disconnected case, there is no one to
        // see Alice go.
        if (bob.room->connected()) {
            EXPECT_TRUE(waitUntil([&] { return bob.count<ParticipantDisconnected>() > left; }));
        }
        EXPECT_TRUE(waitUntil([&] { return room.expired(); }));
        // No event may reach the listener once the teardown began.
        EXPECT_EQ(laterEvents, 0);
    }
}

}  // namespace
}  // namespace velmarth::media
