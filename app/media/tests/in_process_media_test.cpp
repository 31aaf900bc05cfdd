/*
 * Exercises the in-process media client. A shared InProcessMediaHub links clients whose rooms meet
 * by URL, and tests check participant lists, track publications, mute events, key bookkeeping,
 * planned failures and puppet participants through it. Each Peer owns one client, a key provider,
 * a room and a listener that records every RoomEvent in order. settle() lets queued events be
 * delivered before the checks run, and runTask waits for an asynchronous call and rethrows its
 * failure, which the EXPECT_THROW checks rely on.
 */
#include "in_process_media.h"

#include "run_task.h"
#include "wait_until.h"

#include <gtest/gtest.h>

using namespace velmarth::media;
using velmarth::testing::runTask;
using velmarth::testing::settle;

namespace {

// Every peer that connects to this URL meets in one hub room, unless a token reader splits them by
// room.
const QString kUrl = QStringLiteral("ws://media.test/room-a");

// keys and room are cast to the in-process types so tests can reach hub-only calls such as
// keyCalls, local, remote and fire.
struct Peer {
    explicit Peer(const std::shared_ptr<InProcessMediaHub>& hub) : client(hub) {}
    InProcessMediaClient client;
    std::shared_ptr<InProcessKeyProvider> keys;
    std::shared_ptr<InProcessRoom> room;
    std::vector<RoomEvent> events;
    // Held for the Peer's lifetime; once it is cancelled, events stop being recorded.
    std::unique_ptr<RoomListener> listener;

    void open(const QString& identity)
    {
        // open fills keys, room and listener before connect, so when connect throws the room still
        // exists and can be connected again.
        keys = std::dynamic_pointer_cast<InProcessKeyProvider>(runTask(client.createKeyProvider({})));
        RoomOptions options;
        options.keyProvider = keys;
        room = std::dynamic_pointer_cast<InProcessRoom>(client.createRoom(options));
        listener = room->createListener([this](const RoomEvent& e) { events.push_back(e); });
        runTask(room->connect(kUrl, identity));
    }

    // Counts the recorded events holding one alternative of the RoomEvent variant, e.g.
    // count<TrackMuted>().
    template <typename E>
    int count() const
    {
        return static_cast<int>(std::count_if(events.begin(), events.end(),
                                              [](const RoomEvent& e) { return std::holds_alternative<E>(e); }));
    }
};

// Identities in the order the room lists its remote participants, which the tests compare with
// join order.
QStringList identities(const Room& room)
{
    QStringList out;
    for (const auto& p : room.remoteParticipants()) out.append(p->identity());
    return out;
}

}  // namespace

TEST(InProcessMedia, ClientsOfOneUrlMeetInJoinOrder)
{
    auto hub = InProcessMediaHub::create();
    Peer a(hub), b(hub), c(hub);
    a.open("u1/d1");
    b.open("u2/d1");
    c.open("u3/d1");
    settle();
    EXPECT_EQ(identities(*a.room), (QStringList{"u2/d1", "u3/d1"}));
    EXPECT_EQ(identities(*c.room), (QStringList{"u1/d1", "u2/d1"}));
    // One ParticipantConnected for each of the two later joiners.
    EXPECT_EQ(a.count<ParticipantConnected>(), 2);
    // The hub lists all three, local peers included, in the order they connected.
    EXPECT_EQ(hub->participants(kUrl), (QStringList{"u1/d1", "u2/d1", "u3/d1"}));

    runTask(b.room->disconnect());
    settle();
    EXPECT_EQ(identities(*a.room), (QStringList{"u3/d1"}));
    EXPECT_EQ(a.count<ParticipantDisconnected>(), 1);
    // b gets RoomDisconnected for its own disconnect while a only sees a participant leave.
    EXPECT_EQ(b.count<RoomDisconnected>(), 1);
}

TEST(InProcessMedia, MicrophoneIsPublishedSubscribedAndMuted)
{
    auto hub = InProcessMediaHub::create();
    Peer a(hub), b(hub);
    a.open("u1/d1");
    runTask(a.room->localParticipant()->setMicrophoneEnabled(true));
    b.open("u2/d1");
    // a publishes before b joins, so b learns of the microphone only from the room state it gets
    // on connecting.
    settle();
    // An earlier publication is subscribed right after connecting.
    auto pubs = b.room->remoteParticipants().at(0)->trackPublications();
    ASSERT_EQ(pubs.size(), 1u);
    EXPECT_EQ(pubs[0]->source(), TrackSource::microphone);
    ASSERT_NE(pubs[0]->track(), nullptr);
    EXPECT_EQ(b.count<TrackSubscribed>(), 1);

    runTask(a.room->localParticipant()->setMicrophoneEnabled(false));
    settle();
    // Disabling the microphone mutes the publication rather than removing it; pubs still holds the
    // same object.
    EXPECT_TRUE(pubs[0]->muted());
    EXPECT_EQ(b.count<TrackMuted>(), 1);
    runTask(a.room->localParticipant()->setMicrophoneEnabled(true));
    settle();
    EXPECT_FALSE(pubs[0]->muted());
    EXPECT_EQ(b.count<TrackUnmuted>(), 1);
}

TEST(InProcessMedia, ScreenShareWithSoundAndItsEnd)
{
    auto hub = InProcessMediaHub::create();
    Peer a(hub), b(hub);
    a.open("u1/d1");
    b.open("u2/d1");
    ScreenShareCaptureOptions options;
    options.sourceId = "screen:1";
    // With screen audio captured the share publishes two tracks, so b counts two TrackPublished
    // and later two TrackUnpublished.
    options.captureScreenAudio = true;
    runTask(a.room->localParticipant()->setScreenShareEnabled(true, options));
    settle();
    EXPECT_EQ(b.count<TrackPublished>(), 2);
    // The local side keeps the last options passed, which the test reads back.
    EXPECT_EQ(a.room->local()->lastScreenShareOptions()->sourceId, QString("screen:1"));

    runTask(a.room->localParticipant()->setScreenShareEnabled(false));
    settle();
    EXPECT_EQ(b.count<TrackUnpublished>(), 2);
    EXPECT_EQ(a.count<LocalTrackUnpublished>(), 2);
    EXPECT_TRUE(b.room->remoteParticipants().at(0)->trackPublications().empty());
}

TEST(InProcessMedia, KeysAreRecordedBySlotAndDecide)
{
    auto hub = InProcessMediaHub::create();
    Peer a(hub), b(hub);
    a.open("u1/d1");
    b.open("u2/d1");
    runTask(a.keys->setKey("u1/d1", "key-a", 3));
    runTask(a.keys->setKeyIndex("u1/d1", 3));
    // a's key alone is not enough; canDecrypt needs b to hold the same key text in slot 3.
    EXPECT_FALSE(hub->canDecrypt(*b.room, "u1/d1"));
    runTask(b.keys->setKey("u1/d1", "key-other", 3));
    // Same slot, different text: still not decryptable.
    EXPECT_FALSE(hub->canDecrypt(*b.room, "u1/d1"));
    runTask(b.keys->setKey("u1/d1", "key-a", 3));
    EXPECT_TRUE(hub->canDecrypt(*b.room, "u1/d1"));
    // Only b's provider is asked, and it saw exactly two setKey calls.
    EXPECT_EQ(b.keys->keyCalls().size(), 2u);
    // The log holds identity and slot for each call; filtering on "setKey" also matches
    // setKeyIndex.
    EXPECT_EQ(a.client.recorder().calls().filter("setKey").join(";"),
              QString("setKey u1/d1 slot 3;setKeyIndex u1/d1 slot 3"));
    // Key text never reaches the call log.
    EXPECT_TRUE(a.client.recorder().calls().filter("key-a").isEmpty());

    auto bot = hub->addPuppet(kUrl, "music-bot", "Music");
    // A puppet has no key provider, so its frame key is set directly and b holds the matching text
    // in slot 0.
    bot->setFrameKey(0, "bot-key");
    runTask(b.keys->setKey("music-bot", "bot-key", 0));
    EXPECT_TRUE(hub->canDecrypt(*b.room, "music-bot"));
}

TEST(InProcessMedia, PlannedFailuresAndFiredEvents)
{
    auto hub = InProcessMediaHub::create();
    Peer a(hub);
    // failNext makes only the next call of that name throw a MediaException with the given text.
    a.client.recorder().failNext("createKeyProvider", "no keys");
    EXPECT_THROW(runTask(a.client.createKeyProvider({})), MediaException);
    a.client.recorder().failNext("connect", "unreachable");
    EXPECT_THROW(a.open("u1/d1"), MediaException);
    EXPECT_TRUE(hub->participants(kUrl).isEmpty());
    // This is the second connect, so the planned failure is already spent and it succeeds.
    runTask(a.room->connect(kUrl, "u1/d1"));  // the failure was planned once
    // failAlways keeps failing every microphone call, so both attempts throw.
    a.client.recorder().failAlways("microphone", "no device");
    EXPECT_THROW(runTask(a.room->localParticipant()->setMicrophoneEnabled(true)), MediaException);
    EXPECT_THROW(runTask(a.room->localParticipant()->setMicrophoneEnabled(true)), MediaException);

    // fire hands an event straight to the room's listeners; two fires give two recorded events.
    a.room->fire(RoomDisconnected{"test"});
    a.room->fire(RoomDisconnected{"test"});
    settle();
    EXPECT_EQ(a.count<RoomDisconnected>(), 2);
    runTask(a.listener->cancel());
    a.room->fire(RoomDisconnected{"test"});
    settle();
    // After cancel nothing more is recorded and the room reports no active listener.
    EXPECT_EQ(a.count<RoomDisconnected>(), 2);
    EXPECT_EQ(a.room->activeListeners(), 0);
}

TEST(InProcessMedia, SameIdentityPushesTheOlderConnectionOut)
{
    auto hub = InProcessMediaHub::create();
    Peer a(hub), again(hub), b(hub);
    a.open("u1/d1");
    b.open("u2/d1");
    // Joining with an identity already in the room disconnects its earlier connection.
    again.open("u1/d1");
    settle();
    EXPECT_EQ(a.count<RoomDisconnected>(), 1);
    EXPECT_FALSE(a.room->connected());
    EXPECT_EQ(identities(*b.room), (QStringList{"u1/d1"}));
    // The newer u1/d1 connection is listed after u2/d1, as it joined last.
    EXPECT_EQ(hub->participants(kUrl), (QStringList{"u2/d1", "u1/d1"}));
}

TEST(InProcessMedia, DropConnectionAndActiveSpeakers)
{
    auto hub = InProcessMediaHub::create();
    Peer a(hub), b(hub);
    a.open("u1/d1");
    b.open("u2/d1");
    // "nobody" matches no participant, so the event carries only the two known speakers.
    hub->setActiveSpeakers(kUrl, {"u1/d1", "u2/d1", "nobody"});
    settle();
    ASSERT_EQ(a.count<ActiveSpeakersChanged>(), 1);
    EXPECT_EQ(std::get<ActiveSpeakersChanged>(a.events.back()).speakers.size(), 2u);

    // dropConnection ends a's link from the hub side: a gets RoomDisconnected and b no longer
    // lists a.
    hub->dropConnection(a.room);
    settle();
    EXPECT_EQ(a.count<RoomDisconnected>(), 1);
    EXPECT_TRUE(identities(*b.room).isEmpty());
}

TEST(InProcessMedia, TokenReaderTakesJwtClaimsOrTheText)
{
    // The claims are base64url encoded without padding, as the middle part of a JWT.
    const QByteArray payload = QByteArray(R"({"sub":"u7/d2","name":"Ana","video":{"room":"c9","roomJoin":true}})")
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    // Only the payload is checked: sub gives the identity, name the name and video.room the room.
    auto fromJwt = InProcessMediaClient::readToken("eyJhbGciOiJub25lIn0." + QString::fromLatin1(payload) + ".sig");
    EXPECT_EQ(fromJwt.identity, QString("u7/d2"));
    EXPECT_EQ(fromJwt.name, QString("Ana"));
    EXPECT_EQ(fromJwt.room, QString("c9"));
    // Text that is not a JWT is taken whole as the identity.
    EXPECT_EQ(InProcessMediaClient::readToken("u1/d1").identity, QString("u1/d1"));
}

TEST(InProcessMedia, RoomsOfOneServerAreApartByTheTokensRoom)
{
    auto hub = InProcessMediaHub::create();
    InProcessMediaClient a(hub), b(hub), c(hub);
    auto reader = [](const QString& token) {
        const QStringList parts = token.split(' ');
        // Each token here is "identity room", split at the space into the Identity's first and
        // third fields with an empty second field.
        return InProcessRoom::Identity{parts[0], QString(), parts[1]};
    };
    for (auto* client : {&a, &b, &c}) client->setTokenReader(reader);
    auto ra = a.createRoom({}), rb = b.createRoom({}), rc = c.createRoom({});
    runTask(ra->connect(kUrl, "u1/d r1"));
    runTask(rb->connect(kUrl, "u2/d r1"));
    runTask(rc->connect(kUrl, "u3/d r2"));
    settle();
    EXPECT_EQ(identities(*ra), QStringList{"u2/d"});
    EXPECT_TRUE(identities(*rc).isEmpty());
    // The hub keys a room of this URL by the URL, a "#" and the token's room.
    EXPECT_EQ(hub->participants(kUrl + "#r1"), (QStringList{"u1/d", "u2/d"}));
}

TEST(InProcessMedia, CaptureSourcesScreensFirst)
{
    auto hub = InProcessMediaHub::create();
    hub->setCaptureSources(
        {{"w1", "Editor", {}, CaptureSourceType::window}, {"s1", "Screen 1", {}, CaptureSourceType::screen}});
    InProcessMediaClient client(hub);
    auto sources = runTask(client.captureSources({320, 180}));
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[0].id, QString("s1"));
}

TEST(InProcessMedia, PuppetFramesReachSubscribedVideoTracks)
{
    auto hub = InProcessMediaHub::create();
    Peer a(hub);
    a.open("u1/d1");
    settle();
    auto puppet = hub->addPuppet(kUrl, "u2/d1", "bob");
    // Held: the share is announced but its track not yet subscribed.
    hub->holdSubscriptions(true);
    const QString sid = puppet->publish(TrackSource::screenShareVideo, TrackKind::video);
    settle();
    auto publication = a.room->remote("u2/d1")->publication(sid);
    ASSERT_NE(publication, nullptr);
    EXPECT_EQ(publication->track(), nullptr);
    EXPECT_EQ(a.count<TrackPublished>(), 1);
    EXPECT_EQ(a.count<TrackSubscribed>(), 0);
    hub->holdSubscriptions(false);
    settle();
    EXPECT_EQ(a.count<TrackSubscribed>(), 1);
    // The subscribed track of a video publication is a RemoteVideoTrack, with no frame until one
    // arrives.
    auto track = std::dynamic_pointer_cast<RemoteVideoTrack>(publication->track());
    ASSERT_NE(track, nullptr);
    EXPECT_TRUE(track->lastFrame().isNull());

    QList<QRgb> seen;
    QObject::connect(track.get(), &RemoteVideoTrack::frameReceived,
                     [&](const QImage& frame) { seen.append(frame.pixel(0, 0)); });
    for (auto colour : {Qt::red, Qt::blue}) {
        QImage frame(4, 2, QImage::Format_RGB32);
        frame.fill(colour);
        // Each pushed frame is queued; the connected slot sees nothing until settle runs the event
        // loop.
        puppet->pushFrame(sid, frame);
    }
    // Delivered later on the event loop, like network frames.
    EXPECT_TRUE(seen.isEmpty());
    settle();
    EXPECT_EQ(seen, (QList<QRgb>{QColor(Qt::red).rgb(), QColor(Qt::blue).rgb()}));
    // lastFrame keeps the most recently delivered frame, here the blue one.
    EXPECT_EQ(track->lastFrame().pixel(0, 0), QColor(Qt::blue).rgb());

    // After the share ends its old track hears nothing more, and an unknown
    // publication is ignored.
    puppet->unpublish(sid);
    settle();
    // Unpublishing clears the publication's track, while the test's own pointer keeps the old
    // track alive.
    EXPECT_EQ(publication->track(), nullptr);
    QImage late(4, 2, QImage::Format_RGB32);
    late.fill(Qt::green);
    puppet->pushFrame(sid, late);
    puppet->pushFrame("TR_V999", late);
    settle();
    // Neither the frame for the ended share nor the one for an unknown sid reached the slot.
    EXPECT_EQ(seen.size(), 2);
}
