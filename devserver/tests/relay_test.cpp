// The media relay: token checks, rooms, announcements, forwarding, bounds,
// and the voice state that follows real joins and leaves.
#include "media/relay_protocol.h"
#include "relay.h"
#include "relay_messages.h"
#include "test_client.h"
#include "voice_token.h"

#include <QTcpSocket>

namespace velmarth::devserver::test {
namespace {

namespace protocol = velmarth::media::relay;

// One binary message forwarded by the relay, decoded by RelayClient. A message shorter than 5
// bytes is kept with pid 0, track -1 and no data.
struct Frame {
    uint32_t pid = 0;
    int track = -1;
    QByteArray data;
};

// One participant's socket, keeping every message it gets.
class RelayClient {
public:
    // Handlers are connected before open() so no early message is lost. The constructor then waits
    // up to 5 seconds and records a failure if the socket closed instead of connecting.
    explicit RelayClient(quint16 port)
    {
        QObject::connect(&ws_, &QWebSocket::textMessageReceived,
                         [this](const QString& t) { texts_.push_back(Json::parse(t.toStdString(), nullptr, false)); });
        QObject::connect(&ws_, &QWebSocket::binaryMessageReceived, [this](const QByteArray& b) {
            Frame f;
            // The header is a 4-byte big-endian pid and a 1-byte track. For example, bytes 00 00
            // 01 02 05 followed by "hi" give pid 258, track 5 and data "hi".
            if (b.size() >= 5) {
                for (int i = 0; i < 4; ++i) f.pid = (f.pid << 8) | static_cast<uint8_t>(b[i]);
                f.track = static_cast<uint8_t>(b[4]);
                f.data = b.mid(5);
            }
            frames_.push_back(f);
        });
        // closed_ is set once and never reset. Every waiter also stops on it, so a closed socket
        // ends a wait early instead of running to the timeout.
        QObject::connect(&ws_, &QWebSocket::disconnected, [this] { closed_ = true; });
        ws_.open(QUrl(QString("ws://127.0.0.1:%1%2")
                          .arg(port)
                          .arg(QString::fromUtf8(protocol::kPath.data(), protocol::kPath.size()))));
        EXPECT_TRUE(waitUntil([this] { return connected() || closed_; }, 5000) && connected());
    }
    // abort() drops the connection without a closing handshake, so the relay sees the socket
    // vanish.
    ~RelayClient() { ws_.abort(); }

    bool connected() const { return ws_.state() == QAbstractSocket::ConnectedState; }
    void send(const Json& message) { ws_.sendTextMessage(QString::fromStdString(message.dump())); }
    void sendText(const std::string& text) { ws_.sendTextMessage(QString::fromStdString(text)); }
    void sendFrame(int track, const QByteArray& data)
    {
        // Outgoing frames carry only the track byte in front of the data; on forwarding, the relay
        // puts the sender's pid in front. A track above 255 wraps when cast to char.
        ws_.sendBinaryMessage(QByteArray(1, static_cast<char>(track)) + data);
    }
    void publish(int track, const std::string& kind = "audio", const std::string& source = "microphone")
    {
        send(Json{{"type", "publish"}, {"track", track}, {"kind", kind}, {"source", source}});
    }
    // The "joined" answer, or none (an error then waits in next("error")).
    std::optional<Json> join(const std::string& token)
    {
        // The wait ends on the first "joined" or "error", or on close. The answer is then taken
        // without waiting again, so a refused join returns none and leaves its error queued.
        send(Json{{"type", "join"}, {"token", token}});
        std::optional<Json> answer;
        waitUntil(
            [&] {
                for (const Json& t : texts_)
                    if (t.value("type", "") == "joined" || t.value("type", "") == "error") return true;
                return closed_;
            },
            5000);
        return next("joined", 0);
    }
    // The first message of this type (others are kept).
    std::optional<Json> next(const std::string& type, int timeoutMs = 5000)
    {
        std::optional<Json> found;
        auto take = [&] {
            // Scans the whole queue and removes only the first match, so messages of other types
            // and later ones of the same type stay for later calls.
            for (auto it = texts_.begin(); it != texts_.end(); ++it)
                if (it->is_object() && it->value("type", "") == type) {
                    found = *it;
                    texts_.erase(it);
                    return true;
                }
            return false;
        };
        // With a timeout of 0 only what has already arrived is searched.
        if (!take() && timeoutMs > 0) waitUntil([&] { return take() || closed_; }, timeoutMs);
        return found;
    }
    // True when no message of this type came before the first waiting
    // message of type `marker`: one the relay sends this socket only after it
    // handled whatever could have caused the unwanted one. The marker stays.
    bool quietBefore(const std::string& type, const std::string& marker)
    {
        auto isA = [](const Json& t, const std::string& wanted) {
            return t.is_object() && t.value("type", "") == wanted;
        };
        auto markerAt = [&] {
            return std::find_if(texts_.begin(), texts_.end(), [&](const Json& t) { return isA(t, marker); });
        };
        // The wait fails either on timeout or because the socket closed before any marker came.
        // Both cases record a failure.
        if (!waitUntil([&] { return markerAt() != texts_.end() || closed_; }, 5000) || markerAt() == texts_.end()) {
            ADD_FAILURE() << "no \"" << marker << "\" came";
            return false;
        }
        // Only entries ahead of the first marker count, and nothing is removed. For example, a
        // queue of [track_published, error] with type "track_published" and marker "error" gives
        // false.
        return std::none_of(texts_.begin(), markerAt(), [&](const Json& t) { return isA(t, type); });
    }
    // The first frame from this pid (earlier frames of others are kept).
    std::optional<Frame> frameFrom(uint32_t pid, int timeoutMs = 5000)
    {
        std::optional<Frame> found;
        auto take = [&] {
            // Frames from other pids ahead of the match are kept in order for later calls.
            for (auto it = frames_.begin(); it != frames_.end(); ++it)
                if (it->pid == pid) {
                    found = *it;
                    frames_.erase(it);
                    return true;
                }
            return false;
        };
        if (!take()) waitUntil([&] { return take() || closed_; }, timeoutMs);
        return found;
    }
    size_t framesFrom(uint32_t pid) const
    {
        // Counts without removing, so later frameFrom() calls still find these frames.
        return static_cast<size_t>(
            std::count_if(frames_.begin(), frames_.end(), [pid](const Frame& f) { return f.pid == pid; }));
    }
    size_t frameCount() const { return frames_.size(); }
    bool waitClosed(int timeoutMs = 5000)
    {
        return waitUntil([this] { return closed_; }, timeoutMs);
    }
    bool closed() const { return closed_; }
    QWebSocketProtocol::CloseCode closeCode() const { return ws_.closeCode(); }
    void close() { ws_.close(); }
    void drop() { ws_.abort(); }

private:
    QWebSocket ws_;
    std::deque<Json> texts_;
    std::deque<Frame> frames_;
    bool closed_ = false;
};

// Three accounts share one server: owner creates it and bob and carol are added as members. `text`
// and `room` are its first and second channels, and `otherRoom` is a second voice channel created
// with no category.
class RelayTest : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        owner = signUp("owner");
        bob = signUp("bob");
        carol = signUp("carol");
        sid = serverWith(owner, {&bob, &carol});
        Json channels = call("GET", path(), nullptr, &owner).json()["channels"];
        text = channels[0]["id"];
        room = channels[1]["id"];
        Reply other = call("POST", path("/channels"),
                           Json{{"name", "lounge"}, {"kind", "voice"}, {"category_id", nullptr}}, &owner);
        ASSERT_EQ(other.status, 200) << other.body;
        otherRoom = other.json()["id"];
    }
    std::string path(const std::string& rest = "") { return "/api/servers/" + sid + rest; }
    std::string tokenFor(const Account& a, const std::string& channel)
    {
        // On failure the status is recorded and an empty token is returned, which the relay then
        // refuses.
        Reply r = call("POST", path("/channels/" + channel + "/voice-token"), Json::object(), &a);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json().value("token", "");
    }
    // The same "user/device" form that the relay reports as identity and that its byte and drop
    // counters are keyed by.
    std::string identityOf(const Account& a) const { return a.id + "/" + a.deviceId; }
    int64_t nowSeconds() const
    {
        // Seconds since the epoch of the fixture's now_, the time against which the tokens below
        // are given validity windows.
        return std::chrono::duration_cast<std::chrono::seconds>(now_.time_since_epoch()).count();
    }
    // A token signed with the service's own key, for claims the service
    // would not hand out.
    std::string signedToken(const std::string& identity, const std::string& channel, int64_t from,
                            int64_t lifetime = 3600)
    {
        // `from` is the first valid second and `lifetime` the length of the window in seconds. The
        // display name is fixed, since no test here checks it.
        return signVoiceToken(server_->service().voiceTokenKey(), identity, "someone", channel, from, lifetime);
    }
    // A participant of `channel`, joined; its pid in *pid.
    std::unique_ptr<RelayClient> joined(const Account& a, const std::string& channel, uint32_t* pid = nullptr)
    {
        // A join that fails is recorded but the client is still returned, so the test can go on
        // and look at its queue. *pid is written only when there is both an answer and a pointer.
        auto c = std::make_unique<RelayClient>(server_->port());
        auto answer = c->join(tokenFor(a, channel));
        EXPECT_TRUE(answer.has_value()) << a.username << " did not join";
        if (answer && pid) *pid = (*answer)["pid"].get<uint32_t>();
        return c;
    }
    Json voiceOf(const std::string& channel)
    {
        // Reads the voice list as owner; a channel missing from it gives null rather than an empty
        // array.
        for (const Json& entry : call("GET", path("/voice"), nullptr, &owner).json())
            if (entry["channel_id"] == channel) return entry["participants"];
        return nullptr;
    }
    Json seat(const Account& a, bool streaming = false)
    {
        // Expected shape of one voice-list entry; `streaming` turns true while the account
        // publishes a screen-share video track.
        return Json{{"user_id", a.id}, {"device_id", a.deviceId}, {"username", a.username}, {"streaming", streaming}};
    }

    Account owner, bob, carol;
    std::string sid, text, room, otherRoom;
};

TEST_F(RelayTest, FramesReachTheOthersOfTheRoomOnly)
{
    uint32_t ownerPid = 0, bobPid = 0, carolPid = 0;
    auto o = joined(owner, room, &ownerPid);
    auto c = joined(carol, otherRoom, &carolPid);
    // Bob joins by hand so the whole "joined" answer can be checked, not only its pid.
    auto b = std::make_unique<RelayClient>(server_->port());
    auto joinedAnswer = b->join(tokenFor(bob, room));
    ASSERT_TRUE(joinedAnswer);
    bobPid = (*joinedAnswer)["pid"];
    EXPECT_EQ(ownerPid, 1u);
    EXPECT_EQ(bobPid, 2u);
    EXPECT_EQ(carolPid, 1u);  // numbered per room
    EXPECT_EQ((*joinedAnswer)["identity"], identityOf(bob));
    // The answer lists only those already in the room, with their tracks, which are still none,
    // and never the joiner.
    EXPECT_EQ(
        (*joinedAnswer)["participants"],
        Json::array({{{"pid", 1}, {"identity", identityOf(owner)}, {"name", "owner"}, {"tracks", Json::array()}}}));
    auto announced = o->next("participant_joined");
    ASSERT_TRUE(announced);
    EXPECT_EQ(*announced,
              (Json{{"type", "participant_joined"}, {"pid", 2}, {"identity", identityOf(bob)}, {"name", "bob"}}));

    // With the default kind and source; the announcement adds "muted": false.
    o->publish(3);
    auto published = b->next("track_published");
    ASSERT_TRUE(published);
    EXPECT_EQ(*published, (Json{{"type", "track_published"},
                                {"pid", 1},
                                {"track", 3},
                                {"kind", "audio"},
                                {"source", "microphone"},
                                {"muted", false}}));
    b->publish(0, "video", "screen_share");
    ASSERT_TRUE(o->next("track_published"));

    // The explicit length of 11 sends the trailing NUL byte too, showing that data is forwarded
    // byte for byte.
    o->sendFrame(3, QByteArray("from owner\0", 11));
    b->sendFrame(0, "from bob");
    auto atBob = b->frameFrom(ownerPid);
    ASSERT_TRUE(atBob);
    EXPECT_EQ(atBob->track, 3);
    EXPECT_EQ(atBob->data, QByteArray("from owner\0", 11));
    auto atOwner = o->frameFrom(bobPid);
    ASSERT_TRUE(atOwner);
    EXPECT_EQ(atOwner->track, 0);
    EXPECT_EQ(atOwner->data, "from bob");

    o->send(Json{{"type", "mute"}, {"track", 3}, {"muted", true}});
    EXPECT_EQ(b->next("track_muted"), (Json{{"type", "track_muted"}, {"pid", 1}, {"track", 3}, {"muted", true}}));

    // A late joiner learns of everyone's tracks as they stand.
    auto late = std::make_unique<RelayClient>(server_->port());
    auto lateAnswer = late->join(tokenFor(carol, room));  // replaces carol's other call
    ASSERT_TRUE(lateAnswer);
    // Owner holds pid 1 and bob pid 2, so the next pid in this room is 3, even though carol
    // already has pid 1 in the other room.
    EXPECT_EQ((*lateAnswer)["pid"], 3);
    // Participants come in join order (owner, then bob), and each track shows its current mute
    // state, so owner's track 3 appears muted.
    EXPECT_EQ((*lateAnswer)["participants"][0]["tracks"],
              Json::array({{{"track", 3}, {"kind", "audio"}, {"source", "microphone"}, {"muted", true}}}));
    EXPECT_EQ((*lateAnswer)["participants"][1]["tracks"],
              Json::array({{{"track", 0}, {"kind", "video"}, {"source", "screen_share"}, {"muted", false}}}));

    // Nobody hears their own frames; the other room heard nothing at all up
    // to the error that the late join sent carol's first device, after all
    // of the above.
    EXPECT_TRUE(c->quietBefore("participant_joined", "error"));
    EXPECT_TRUE(c->quietBefore("track_published", "error"));
    EXPECT_EQ(c->frameCount(), 0u);
    // The owner received bob's frame but none of its own.
    EXPECT_EQ(o->framesFrom(ownerPid), 0u);
    ASSERT_TRUE(c->next("error"));  // carol's device joined the other room instead
    EXPECT_TRUE(c->waitClosed());
    // After the replacement the new connection receives owner's frames.
    o->sendFrame(3, "after");
    EXPECT_TRUE(late->frameFrom(ownerPid));
}

TEST_F(RelayTest, JoinsAndLeavesAreTheVoiceState)
{
    // Bob's event socket gets a voice_state push whenever the voice list of a channel in the
    // server changes.
    auto events = socketFor(bob);
    auto o = joined(owner, room);
    auto state = events->next("voice_state");
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, (Json{{"type", "voice_state"},
                            {"server_id", sid},
                            {"channel_id", room},
                            {"participants", Json::array({seat(owner)})}}));
    EXPECT_EQ(voiceOf(room), Json::array({seat(owner)}));

    uint32_t bobPid = 0;
    auto b = joined(bob, room, &bobPid);
    // value_or(Json()) turns a missing event into null, so the comparison fails plainly instead of
    // throwing.
    EXPECT_EQ(events->next("voice_state").value_or(Json())["participants"], Json::array({seat(owner), seat(bob)}));

    // A screen share is what the voice list calls streaming.
    b->publish(4, "video", "screen_share");
    EXPECT_EQ(events->next("voice_state").value_or(Json())["participants"],
              Json::array({seat(owner), seat(bob, true)}));
    // The screen-share audio track alone does not count as streaming: once video track 4 is
    // unpublished, bob's seat shows streaming false while track 5 is still published.
    b->publish(5, "audio", "screen_share_audio");
    b->send(Json{{"type", "unpublish"}, {"track", 4}});
    EXPECT_EQ(o->next("track_unpublished"), (Json{{"type", "track_unpublished"}, {"pid", bobPid}, {"track", 4}}));
    EXPECT_EQ(events->next("voice_state").value_or(Json())["participants"], Json::array({seat(owner), seat(bob)}));

    // Both a proper close and an abrupt drop remove the participant and update the voice list.
    b->close();  // a goodbye
    EXPECT_EQ(o->next("participant_left"), (Json{{"type", "participant_left"}, {"pid", bobPid}}));
    EXPECT_EQ(events->next("voice_state").value_or(Json())["participants"], Json::array({seat(owner)}));
    o->drop();  // no goodbye
    EXPECT_EQ(events->next("voice_state").value_or(Json())["participants"], Json::array());
    EXPECT_EQ(voiceOf(room), Json::array());

    // Pids of a room are not handed out twice.
    uint32_t again = 0;
    auto back = joined(bob, room, &again);
    // Owner had pid 1 and bob pid 2; the room is empty now, yet the next pid is 3.
    EXPECT_EQ(again, 3u);
}

TEST_F(RelayTest, RefusedJoinsLeaveTheRoomAlone)
{
    uint32_t ownerPid = 0;
    auto o = joined(owner, room, &ownerPid);
    auto b = joined(bob, room);
    ASSERT_TRUE(o->next("participant_joined"));
    // Dave is a signed-up account who never joins the server used by these tests.
    Account dave = signUp("dave");  // in no server of the room

    std::string good = tokenFor(carol, room);
    std::string otherRoomToken = tokenFor(carol, otherRoom);
    auto part = [](const std::string& t, int i) {
        // Splits at the first and the last dot: 0 is the header, 1 the claims and 2 the signature.
        // For "a.b.c", part 1 is "b".
        size_t a = t.find('.'), b = t.rfind('.');
        return i == 0 ? t.substr(0, a) : i == 1 ? t.substr(a + 1, b - a - 1) : t.substr(b + 1);
    };
    // The room moved to another channel under the original signature.
    std::string movedRoom = part(good, 0) + "." + part(otherRoomToken, 1) + "." + part(good, 2);

    struct Case {
        std::string name;
        std::function<void(RelayClient&)> send;
        std::string error;
    };
    // The token is captured by value, so each case's lambda holds its own copy after this call
    // returns.
    auto joinWith = [](std::string token) {
        return [token](RelayClient& c) { c.send(Json{{"type", "join"}, {"token", token}}); };
    };
    const std::string invalid = "The voice token isn't valid";
    const Case cases[] = {
        {"not a token", joinWith("not.a.token"), invalid},
        {"signature of another room", joinWith(movedRoom), invalid},
        {"another service's key",
         joinWith(signVoiceToken("another key", identityOf(carol), "carol", room, nowSeconds(), 3600)), invalid},
        {"expired", joinWith(signedToken(identityOf(carol), room, nowSeconds() - 7200)), "The voice token has expired"},
        {"not yet valid", joinWith(signedToken(identityOf(carol), room, nowSeconds() + 600)),
         "The voice token isn't valid yet"},
        {"someone else's device", joinWith(signedToken(carol.id + "/" + bob.deviceId, room, nowSeconds())),
         "That device isn't known here"},
        {"a text channel", joinWith(signedToken(identityOf(carol), text, nowSeconds())),
         "That voice channel doesn't exist"},
        {"not a member", joinWith(signedToken(identityOf(dave), room, nowSeconds())),
         "You can't join this voice channel"},
        {"publish first", [](RelayClient& c) { c.publish(1); }, "Join first"},
        {"a frame first", [](RelayClient& c) { c.sendFrame(1, "x"); }, "Join first"},
        {"not JSON", [](RelayClient& c) { c.sendText("{\"type\":"); }, "A message must be a JSON object"},
    };
    // Each case uses a fresh socket that must get an error with the expected text, get no "joined"
    // before it, and then be closed.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        RelayClient c(server_->port());
        k.send(c);
        EXPECT_TRUE(c.quietBefore("joined", "error"));
        auto error = c.next("error");
        ASSERT_TRUE(error);
        EXPECT_EQ((*error)["message"], k.error);
        EXPECT_TRUE(c.waitClosed());
    }

    // The token of a time gone by, through the service's own clock.
    advance(std::chrono::hours(7));
    RelayClient late(server_->port());
    EXPECT_FALSE(late.join(good));
    EXPECT_EQ(late.next("error").value_or(Json())["message"], "The voice token has expired");
    advance(-std::chrono::hours(7));

    // Each side's marker: a publication of the other, sent after the relay
    // handled every refused join.
    o->publish(1);
    b->publish(2);
    EXPECT_TRUE(o->quietBefore("participant_joined", "track_published"));
    EXPECT_TRUE(b->quietBefore("participant_left", "track_published"));
    ASSERT_TRUE(o->next("track_published"));
    ASSERT_TRUE(b->next("track_published"));
    // Only owner and bob remain in the room and in the voice list after all the refusals.
    EXPECT_EQ(server_->relay().participantsIn(room), 2);
    EXPECT_EQ(voiceOf(room), Json::array({seat(owner), seat(bob)}));
    o->sendFrame(1, "still here");
    auto frame = b->frameFrom(ownerPid);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->data, "still here");
}

TEST_F(RelayTest, MisbehavingParticipantsAreCutOffAlone)
{
    uint32_t ownerPid = 0;
    auto o = joined(owner, room, &ownerPid);
    auto b = joined(bob, room);
    o->publish(1);

    struct Case {
        std::string name;
        std::function<void(RelayClient&)> act;
        std::optional<std::string> error;  // none: cut off by the WebSocket layer
    };
    const Case cases[] = {
        {"a frame over the bound",
         [](RelayClient& c) { c.sendFrame(2, QByteArray(protocol::kMaxFrameBytes + 1, 'x')); },
         "The frame is too large"},
        {"a frame far over the bound", [](RelayClient& c) { c.sendFrame(2, QByteArray(3 * 1024 * 1024, 'x')); },
         std::nullopt},
        {"a flood",
         [](RelayClient& c) {
             // A burst of ten times the per-second frame limit.
             for (int i = 0; i < 10 * protocol::kMaxFramesPerSecond; ++i) c.sendFrame(2, "f");
         },
         "Too many frames a second"},
        {"a flood of announcements",
         [](RelayClient& c) {
             // A burst of ten times the frame limit, made of text messages instead of frames,
             // which hits the message-rate limit.
             for (int i = 0; i < 10 * protocol::kMaxFramesPerSecond; ++i)
                 c.send(Json{{"type", "mute"}, {"track", 2}, {"muted", i % 2 == 0}});
         },
         "Too many messages a second"},
        {"too many tracks",
         [](RelayClient& c) {
             // Track 2 is already published by the loop, so these kMaxTracks more publications go
             // one over the bound.
             for (int t = 3; t < 3 + protocol::kMaxTracks; ++t) c.publish(t);
         },
         "Too many tracks"},
        {"a track published twice", [](RelayClient& c) { c.publish(2); }, "Track 2 is already published"},
        {"a track out of range", [](RelayClient& c) { c.publish(256); }, "\"publish\" needs a \"track\" from 0 to 255"},
        {"an unknown kind", [](RelayClient& c) { c.publish(7, "smell"); }, "\"kind\" must be \"audio\" or \"video\""},
        {"a second join",
         [](RelayClient& c) {
             // Any second join is refused as "Already joined", whatever token it carries.
             c.send(Json{{"type", "join"}, {"token", "x"}});
         },
         "Already joined"},
        {"an unknown message",
         [](RelayClient& c) {
             c.send(Json{{"type", "shout"}});
         },
         "Unknown message type"},
        {"a long message",
         [](RelayClient& c) {
             // A 20000-character pad pushes this text message over the relay's size bound.
             c.send(Json{{"type", "mute"}, {"pad", std::string(20000, ' ')}});
         },
         "The message is too large"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        uint32_t pid = 0;
        // A fresh carol joins for each case and gets a new pid, since the previous one was cut
        // off.
        auto c = joined(carol, room, &pid);
        c->publish(2);
        // Waiting for bob to see the publication makes sure track 2 is published before the case
        // acts.
        ASSERT_TRUE(b->next("track_published"));
        k.act(*c);
        if (k.error) {
            auto error = c->next("error");
            ASSERT_TRUE(error);
            EXPECT_EQ((*error)["message"], *k.error);
        }
        EXPECT_TRUE(c->waitClosed());
        EXPECT_EQ(b->next("participant_left").value_or(Json())["pid"], pid);
        EXPECT_EQ(o->next("participant_left").value_or(Json())["pid"], pid);
        // Whatever got through before the cutoff stays within twice the per-second frame limit.
        EXPECT_LE(b->framesFrom(pid), static_cast<size_t>(2 * protocol::kMaxFramesPerSecond));

        // The case name travels as a frame, so a frame left over from an earlier case cannot be
        // taken for this one's.
        o->sendFrame(1, QByteArray::fromStdString(k.name));
        auto frame = b->frameFrom(ownerPid);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->data.toStdString(), k.name);
        EXPECT_EQ(voiceOf(room), Json::array({seat(owner), seat(bob)}));
        EXPECT_TRUE(o->connected());
        EXPECT_TRUE(b->connected());
    }
}

TEST_F(RelayTest, FramesOfUnpublishedTracksAreDropped)
{
    uint32_t carolPid = 0;
    auto b = joined(bob, room);
    auto c = joined(carol, room, &carolPid);
    // A frame for a track that was never published is dropped without an error; the socket stays
    // connected.
    c->sendFrame(7, "never published");
    c->publish(1);
    c->sendFrame(1, "published");
    c->send(Json{{"type", "unpublish"}, {"track", 1}});
    c->sendFrame(1, "unpublished");
    c->publish(2);
    c->sendFrame(2, "last");
    std::vector<QByteArray> got;
    // Only two frames arrive: the one sent while track 1 was published and the one on track 2.
    for (int i = 0; i < 2; ++i) {
        auto f = b->frameFrom(carolPid);
        ASSERT_TRUE(f);
        got.push_back(f->data);
    }
    EXPECT_EQ(got, (std::vector<QByteArray>{"published", "last"}));
    EXPECT_TRUE(c->connected());
    EXPECT_EQ(b->next("track_unpublished").value_or(Json())["track"], 1);
    // The two publications wait in the queue in order, and next() takes the first of its type each
    // time.
    for (int track : {1, 2}) EXPECT_EQ(b->next("track_published").value_or(Json())["track"], track);
    // Unpublishing or muting what was never published changes nothing.
    c->send(Json{{"type", "unpublish"}, {"track", 9}});
    c->send(Json{{"type", "mute"}, {"track", 9}, {"muted", true}});
    c->send(Json{{"type", "mute"}, {"track", 2}, {"muted", false}});  // as it was
    c->publish(3);                                                    // the marker
    EXPECT_TRUE(b->quietBefore("track_unpublished", "track_published"));
    EXPECT_TRUE(b->quietBefore("track_muted", "track_published"));
    EXPECT_EQ(b->next("track_published").value_or(Json())["track"], 3);
    EXPECT_TRUE(c->connected());
}

TEST_F(RelayTest, LosingTheChannelOrTheMembershipEndsTheCall)
{
    auto events = socketFor(owner);
    uint32_t bobPid = 0;
    auto o = joined(owner, room);
    auto b = joined(bob, room, &bobPid);
    auto c = joined(carol, otherRoom);
    // Drains the voice_state events from the three joins, waiting 200 ms for each, until none
    // comes.
    while (events->next("voice_state", 200)) {
    }

    // Removing bob from the server sends him an error, closes his call and frees his seat.
    ASSERT_EQ(call("DELETE", path("/members/" + bob.id), nullptr, &owner).status, 204);
    EXPECT_EQ(b->next("error").value_or(Json())["message"], "You're no longer a member of this server");
    EXPECT_TRUE(b->waitClosed());
    EXPECT_EQ(o->next("participant_left").value_or(Json())["pid"], bobPid);
    EXPECT_EQ(events->next("voice_state").value_or(Json())["participants"], Json::array({seat(owner)}));

    // Deleting the channel ends the call of everyone in it.
    ASSERT_EQ(call("DELETE", path("/channels/" + otherRoom), nullptr, &owner).status, 204);
    EXPECT_EQ(c->next("error").value_or(Json())["message"], "This voice channel was deleted");
    EXPECT_TRUE(c->waitClosed());
    EXPECT_EQ(server_->relay().participantsIn(otherRoom), 0);
    EXPECT_TRUE(o->connected());

    // A token handed out before the kick no longer lets its holder in.
    std::string token = tokenFor(carol, room);
    ASSERT_EQ(call("DELETE", path("/members/" + carol.id), nullptr, &carol).status, 204);
    RelayClient late(server_->port());
    EXPECT_FALSE(late.join(token));
    EXPECT_EQ(late.next("error").value_or(Json())["message"], "You can't join this voice channel");
}

// Kicked from an encrypted server and invited back, carol waits to be added
// to the group: the token she kept from before must not let her in meanwhile.
TEST_F(RelayTest, APendingMemberCannotJoinWithATokenFromBefore)
{
    auto o = joined(owner, room);
    const std::string token = tokenFor(carol, room);
    // After init, a member who comes back through an invite stays "pending" until added.
    ASSERT_EQ(call("POST", path("/mls/init"), Json::object(), &owner).status, 204);
    ASSERT_EQ(call("DELETE", path("/members/" + carol.id), nullptr, &owner).status, 204);
    ASSERT_EQ(call("POST", "/api/invites/accept", Json{{"token", inviteTo(sid, owner)}}, &carol).status, 200);
    ASSERT_EQ(call("GET", path(), nullptr, &carol).json()["status"], "pending");

    RelayClient late(server_->port());
    EXPECT_FALSE(late.join(token));
    EXPECT_EQ(late.next("error").value_or(Json())["message"], "You can't join this voice channel");
    EXPECT_TRUE(late.waitClosed());
    // The refused join leaves only owner in the room.
    EXPECT_EQ(server_->relay().participantsIn(room), 1);
    EXPECT_EQ(voiceOf(room), Json::array({seat(owner)}));
}

TEST_F(RelayTest, ADeviceJoiningAgainReplacesItsOlderConnection)
{
    auto events = socketFor(owner);
    auto o = joined(owner, room);
    uint32_t firstPid = 0, secondPid = 0;
    auto first = joined(bob, room, &firstPid);
    auto second = joined(bob, room, &secondPid);
    // The older connection gets an error and is closed, the room sees it leave, and the count
    // stays at two.
    EXPECT_EQ(first->next("error").value_or(Json())["message"], "This device joined a call again");
    EXPECT_TRUE(first->waitClosed());
    EXPECT_EQ(o->next("participant_left").value_or(Json())["pid"], firstPid);
    EXPECT_EQ(server_->relay().participantsIn(room), 2);
    EXPECT_EQ(voiceOf(room), Json::array({seat(owner), seat(bob)}));
}

// A participant that stops reading: a raw socket that shakes hands, joins
// and then leaves everything in the kernel's buffers.
class StalledClient {
public:
    // Builds the WebSocket handshake by hand over a raw TCP socket, so nothing reads the frames
    // the relay sends afterwards.
    StalledClient(quint16 port, const std::string& token)
    {
        socket_.connectToHost(QHostAddress::LocalHost, port);
        EXPECT_TRUE(socket_.waitForConnected(5000));
        socket_.write("GET /media HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        QByteArray head;
        waitUntil(
            [&] {
                // Up to the end of the head, not beyond.
                while (socket_.bytesAvailable() > 0 && !head.endsWith("\r\n\r\n")) head += socket_.read(1);
                return head.endsWith("\r\n\r\n");
            },
            5000);
        EXPECT_TRUE(head.startsWith("HTTP/1.1 101")) << head.toStdString();
        // With the read buffer capped at 16 KiB, Qt stops pulling from the kernel once it is full,
        // so the backlog builds up on the relay's side.
        socket_.setReadBufferSize(16 * 1024);
        // Client frames must be masked under the WebSocket standard, so the join is masked by
        // hand.
        socket_.write(maskedText(Json{{"type", "join"}, {"token", token}}.dump()));
    }

private:
    static QByteArray maskedText(const std::string& payload)
    {
        // 0x81 starts a final text frame and 0x80 sets the mask bit. Lengths below 126 fit in the
        // second byte; longer ones use 126 and a 16-bit big-endian length. A 300-byte payload
        // gives 0xFE, 0x01, 0x2C.
        QByteArray out;
        out.append(static_cast<char>(0x81));
        size_t n = payload.size();
        if (n < 126) {
            out.append(static_cast<char>(0x80 | n));
        } else {
            out.append(static_cast<char>(0x80 | 126));
            out.append(static_cast<char>(n >> 8));
            out.append(static_cast<char>(n & 0xff));
        }
        const char mask[4] = {0x11, 0x22, 0x33, 0x44};
        out.append(mask, 4);
        // Each payload byte is XORed with the fixed mask byte at position i mod 4.
        for (size_t i = 0; i < n; ++i) out.append(static_cast<char>(payload[i] ^ mask[i % 4]));
        return out;
    }
    QTcpSocket socket_;
};

TEST_F(RelayTest, AStalledReceiverMissesFramesInsteadOfPilingThemUp)
{
    uint32_t ownerPid = 0;
    auto o = joined(owner, room, &ownerPid);
    auto b = joined(bob, room);
    StalledClient stalled(server_->port(), tokenFor(carol, room));
    // Three participants means the relay has handled the stalled join.
    ASSERT_TRUE(waitUntil([this] { return server_->relay().participantsIn(room) == 3; }, 5000));
    o->publish(1);

    // Far more than the kernel's buffers and the relay's bound together,
    // within the rate.
    const int frames = 300;
    // 300 frames of 200 KiB each come to about 58 MiB.
    const QByteArray frame(200 * 1024, 'v');
    int64_t mostUnsent = 0;
    for (int i = 0; i < frames; ++i) {
        o->sendFrame(1, frame);
        // After every tenth frame (i = 9, 19, ...) the sender waits until bob has all i + 1
        // frames. This keeps the rate within the limit, and carol's unsent bytes are sampled at
        // the same moments.
        if (i % 10 == 9) {
            // Let the relay forward what came so far before sending on.
            waitUntil([&] { return b->framesFrom(ownerPid) >= static_cast<size_t>(i + 1); }, 10000);
            mostUnsent = std::max(mostUnsent, server_->relay().unsentBytesOf(identityOf(carol)));
        }
    }
    ASSERT_TRUE(waitUntil([&] { return b->framesFrom(ownerPid) == static_cast<size_t>(frames); }, 20000))
        << b->framesFrom(ownerPid);
    // Carol's backlog never went more than 64 bytes over the relay's bound, at any sample or at
    // the end.
    EXPECT_LE(mostUnsent, static_cast<int64_t>(protocol::kMaxBufferedBytes) + 64);
    EXPECT_LE(server_->relay().unsentBytesOf(identityOf(carol)),
              static_cast<int64_t>(protocol::kMaxBufferedBytes) + 64);
    // Only the stalled receiver lost frames; bob, who reads, lost none.
    EXPECT_GT(server_->relay().framesDroppedFor(identityOf(carol)), 0);
    EXPECT_EQ(server_->relay().framesDroppedFor(identityOf(bob)), 0);
}

class QuickRelayTest : public RelayTest {
    // Two seconds of silence count as gone, which keeps the test short.
    void configure(Options& o) override { o.relaySilenceMs = 2000; }
};

TEST_F(QuickRelayTest, ASilentParticipantIsTakenForGone)
{
    auto events = socketFor(bob);
    uint32_t ownerPid = 0;
    auto o = joined(owner, room, &ownerPid);
    StalledClient stalled(server_->port(), tokenFor(carol, room));
    ASSERT_TRUE(waitUntil([this] { return server_->relay().participantsIn(room) == 2; }, 5000));
    // The stalled socket did join, so carol holds a seat until the relay gives up on her.
    EXPECT_EQ(voiceOf(room), Json::array({seat(owner), seat(carol)}));

    // The stalled one answers no ping; the owner's socket answers them all.
    ASSERT_TRUE(o->next("participant_left", 15000));
    EXPECT_EQ(server_->relay().participantsIn(room), 1);
    EXPECT_EQ(voiceOf(room), Json::array({seat(owner)}));
    EXPECT_TRUE(o->connected());
    // After the silent one is removed, the room still forwards to a new joiner.
    o->publish(1);
    auto b = joined(bob, room);
    o->sendFrame(1, "alive");
    EXPECT_TRUE(b->frameFrom(ownerPid));
}

// ---- the readers on their own ----

TEST(RelayMessages, ReadStrictly)
{
    struct Case {
        std::string text;
        std::string error;  // empty: read
    };
    // Each text either parses, when error is empty, or fails with exactly the given error.
    const Case cases[] = {
        {R"({"type":"join","token":"t"})", ""},
        {R"({"type":"publish","track":0,"kind":"audio","source":"microphone"})", ""},
        {R"({"type":"publish","track":255,"kind":"video","source":"screen_share"})", ""},
        {R"({"type":"publish","track":1,"kind":"audio","source":"screen_share_audio"})", ""},
        {R"({"type":"unpublish","track":4})", ""},
        {R"({"type":"mute","track":4,"muted":false})", ""},
        {R"([])", "A message must be a JSON object"},
        {R"({"type":"join","token":"t")", "A message must be a JSON object"},
        {R"({"token":"t"})", "A message needs a \"type\""},
        {R"({"type":7})", "A message needs a \"type\""},
        {R"({"type":"join"})", "\"join\" needs a \"token\""},
        {R"({"type":"join","token":5})", "\"join\" needs a \"token\""},
        {R"({"type":"publish","track":-1,"kind":"audio","source":"microphone"})",
         "\"publish\" needs a \"track\" from 0 to 255"},
        {R"({"type":"publish","track":1.5,"kind":"audio","source":"microphone"})",
         "\"publish\" needs a \"track\" from 0 to 255"},
        {R"({"type":"unpublish","track":"1"})", "\"unpublish\" needs a \"track\" from 0 to 255"},
        {R"({"type":"mute","track":18446744073709551615,"muted":true})", "\"mute\" needs a \"track\" from 0 to 255"},
        {R"({"type":"publish","track":1,"kind":"audio"})",
         "\"source\" must be \"microphone\", \"screen_share\" or \"screen_share_audio\""},
        {R"({"type":"publish","track":1,"kind":"data","source":"microphone"})",
         "\"kind\" must be \"audio\" or \"video\""},
        {R"({"type":"mute","track":1,"muted":1})", "\"mute\" needs \"muted\" as true or false"},
        {R"({"type":"leave"})", "Unknown message type"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        relay::ReadMessage r = relay::readClientMessage(k.text);
        // A message is present exactly when there is no error.
        EXPECT_EQ(r.message.has_value(), k.error.empty());
        EXPECT_EQ(r.error, k.error);
    }
    auto publish = relay::readClientMessage(R"({"type":"publish","track":9,"kind":"video","source":"screen_share"})");
    ASSERT_TRUE(publish.message);
    // std::get throws if the parsed message is not a Publish.
    auto& p = std::get<relay::Publish>(*publish.message);
    EXPECT_EQ(p.track, 9);
    EXPECT_EQ(p.kind, "video");
    EXPECT_EQ(p.source, "screen_share");
}

TEST(VoiceTokens, OnlyTheKeysOwnTokensHoldAndOnlyInTheirTime)
{
    const std::string key = "the key";
    // Signed at second 1000 with a 60-second lifetime, so it holds from 1000 to 1059.
    std::string token = signVoiceToken(key, "u1/d1", "ann", "room-1", 1000, 60);
    auto ok = readVoiceToken(key, token, 1000);
    ASSERT_TRUE(ok.claims);
    EXPECT_EQ(ok.claims->identity, "u1/d1");
    EXPECT_EQ(ok.claims->name, "ann");
    EXPECT_EQ(ok.claims->room, "room-1");

    auto flipLast = [](std::string t) {
        // Changing the last character breaks the signature, whichever letter it was before.
        t.back() = t.back() == 'A' ? 'B' : 'A';
        return t;
    };
    std::string header = token.substr(0, token.find('.'));
    // Base64url without padding, the form used for each part of the token.
    auto b64url = [](const std::string& s) {
        return QByteArray::fromStdString(s)
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
            .toStdString();
    };
    // Claims put together by hand, sent under a header naming no algorithm and with an empty
    // signature; such a token must be refused.
    std::string unsignedClaims =
        b64url(R"({"sub":"u1/d1","name":"ann","nbf":0,"exp":99999,"video":{"room":"room-1"}})");
    struct Case {
        std::string name, token;
        int64_t now;
        std::string error;
    };
    const Case cases[] = {
        {"at its last second", token, 1059, ""},
        {"expired", token, 1060, "The voice token has expired"},
        {"early", token, 999, "The voice token isn't valid yet"},
        {"another key", signVoiceToken("other", "u1/d1", "ann", "room-1", 1000, 60), 1000,
         "The voice token isn't valid"},
        {"a changed signature", flipLast(token), 1000, "The voice token isn't valid"},
        {"unsigned", b64url(R"({"alg":"none"})") + "." + unsignedClaims + ".", 1000, "The voice token isn't valid"},
        {"four parts", token + ".x", 1000, "The voice token isn't valid"},
        {"two parts", token.substr(0, token.rfind('.')), 1000, "The voice token isn't valid"},
        {"empty", "", 1000, "The voice token isn't valid"},
        {"no identity", signVoiceToken(key, "", "ann", "room-1", 1000, 60), 1000, "The voice token isn't valid"},
        {"no room", signVoiceToken(key, "u1/d1", "ann", "", 1000, 60), 1000, "The voice token isn't valid"},
    };
    // Each token is read at its case's `now`; claims come back exactly when the error is empty.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto r = readVoiceToken(key, k.token, k.now);
        EXPECT_EQ(r.claims.has_value(), k.error.empty());
        EXPECT_EQ(r.error, k.error);
    }
}

}  // namespace
}  // namespace velmarth::devserver::test
