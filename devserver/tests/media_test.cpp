// Image check and sealed attachments, voice, the music bot and presence.
#include "models.h"
#include "test_client.h"

namespace velmarth::devserver::test {
namespace {

// Fixture with an owner and bob in one server; the first listed channel is used as the text
// channel and the second as the voice channel.
class MediaTest : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        owner = signUp("owner");
        bob = signUp("bob");
        sid = serverWith(owner, {&bob});
        Json channels = call("GET", path(), nullptr, &owner).json()["channels"];
        text = channels[0]["id"];
        voice = channels[1]["id"];
    }
    std::string path(const std::string& rest = "") { return "/api/servers/" + sid + rest; }
    // Asks the server to check a small image for a channel; a reply with allowed true carries the
    // single-use ticket the upload needs.
    Reply check(const Account& as, const std::string& channel)
    {
        return call("POST", path("/images/check"), Json{{"channel_id", channel}, {"image", b64("\xff\xd8\xff jpeg")}},
                    &as);
    }
    // Uploads raw bytes as octet-stream; ticket and channel travel in the query string, not in a
    // JSON body.
    Reply upload(const Account& as, const std::string& ticket, const std::string& channel, const QByteArray& bytes)
    {
        return raw("POST", path("/attachments?ticket=" + ticket + "&channel_id=" + channel), bytes,
                   "application/octet-stream", &as);
    }
    Account owner, bob;
    std::string sid, text, voice;
};

TEST_F(MediaTest, CheckedImagesUploadOnceWithTheirTicket)
{
    Reply r = check(bob, text);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["allowed"], true);
    EXPECT_EQ(r.json()["status"]["available"], true);
    std::string ticket = r.json()["ticket"];
    EXPECT_FALSE(ticket.empty());

    EXPECT_EQ(upload(owner, ticket, text, "sealed").status, 403);  // someone else's ticket
    // The length 12 is passed explicitly, so the embedded NUL and the five bytes after it are sent
    // ("sealed" 6 + NUL 1 + "bytes" 5).
    Reply up = upload(bob, ticket, text, QByteArray("sealed\0bytes", 12));
    ASSERT_EQ(up.status, 200) << up.body;
    std::string id = up.json()["id"];
    EXPECT_EQ(upload(bob, ticket, text, "again").status, 403);  // single use

    Reply got = call("GET", path("/attachments/" + id), nullptr, &owner);
    EXPECT_EQ(got.status, 200);
    // The comparison also uses an explicit length of 12, so a body cut off at the NUL would fail
    // it.
    EXPECT_EQ(got.body, std::string("sealed\0bytes", 12));
    EXPECT_EQ(got.contentType, "application/octet-stream");

    std::string other = check(bob, text).json()["ticket"];
    std::string made =
        call("POST", path("/channels"), Json{{"name", "b"}, {"kind", "text"}, {"category_id", nullptr}}, &owner)
            .json()["id"];
    EXPECT_EQ(upload(bob, other, made, "x").status, 403);  // another channel
    // An empty upload body is refused with 400.
    EXPECT_EQ(upload(bob, other, text, "").status, 400);

    Account carol = signUp("carol");
    // A non-member cannot even learn that the attachment exists: 404, not 403.
    EXPECT_EQ(call("GET", path("/attachments/" + id), nullptr, &carol).status, 404);
    EXPECT_EQ(call("DELETE", path("/attachments/" + id), nullptr, &owner).status, 204);  // an owner may
    EXPECT_EQ(call("GET", path("/attachments/" + id), nullptr, &owner).status, 404);
    // Once deleted, the attachment is gone for reads and for a second delete alike.
    EXPECT_EQ(call("DELETE", path("/attachments/" + id), nullptr, &owner).status, 404);
    // Image checks are only for text channels; the voice channel gives 400.
    EXPECT_EQ(check(bob, voice).status, 400);
    // "**" is not valid base64 for the image, so it gives 400.
    EXPECT_EQ(call("POST", path("/images/check"), Json{{"channel_id", text}, {"image", "**"}}, &bob).status, 400);
}

// Every check is blocked; 2 warnings lead to a pause of 1 day, and 2 pauses revoke image rights.
class BlockedImagesTest : public MediaTest {
    void configure(Options& o) override
    {
        o.imagePolicy = ImagePolicy::Block;
        o.warningsPerPause = 2;
        o.pauseDays = 1;
        o.pausesToRevoke = 2;
    }
};

TEST_F(BlockedImagesTest, WarningsPauseAndThenRevoke)
{
    // The first blocked check adds a warning (1) and comes with a non-empty message for the user.
    Reply first = check(bob, text);
    EXPECT_EQ(first.json()["allowed"], false);
    EXPECT_FALSE(first.json()["message"].get<std::string>().empty());
    EXPECT_EQ(first.json()["status"]["warnings"], 1);
    // The second warning reaches warnings_per_pause, so it starts pause 1 and sets paused_until.
    Reply second = check(bob, text);
    EXPECT_EQ(second.json()["status"]["pauses"], 1);
    EXPECT_TRUE(second.json()["status"]["paused_until"].is_string());
    // While paused, a check adds no warning, so the count stays at 0 after the reset.
    EXPECT_EQ(check(bob, text).json()["status"]["warnings"], 0);  // paused: no new warning

    // 25 hours passes the 1-day pause, so paused_until is null again.
    advance(std::chrono::hours(25));
    Json standing = call("GET", "/api/me/images", nullptr, &bob).json();
    EXPECT_TRUE(standing["paused_until"].is_null());
    check(bob, text);
    // Two more warnings cause the second pause, which equals pauses_to_revoke, so rights are
    // revoked. The status also echoes the configured limits.
    Reply revoked = check(bob, text);
    EXPECT_EQ(revoked.json()["status"]["revoked"], true);
    EXPECT_EQ(revoked.json()["status"]["warnings_per_pause"], 2);
    EXPECT_EQ(revoked.json()["status"]["pause_days"], 1);
    EXPECT_EQ(revoked.json()["status"]["pauses_to_revoke"], 2);
    // Standing is kept per user; the owner is not affected.
    EXPECT_EQ(call("GET", "/api/me/images", nullptr, &owner).json()["revoked"], false);
}

class ImagesOffTest : public MediaTest {
    // With the policy off, checks are refused and report images as unavailable.
    void configure(Options& o) override { o.imagePolicy = ImagePolicy::Off; }
};

TEST_F(ImagesOffTest, ImagesAreNotAvailable)
{
    Reply r = check(bob, text);
    EXPECT_EQ(r.json()["allowed"], false);
    EXPECT_EQ(r.json()["status"]["available"], false);
    EXPECT_EQ(call("GET", "/api/me/images", nullptr, &bob).json()["available"], false);
}

TEST_F(MediaTest, VoiceChannelsAndTokens)
{
    Json states = call("GET", path("/voice"), nullptr, &bob).json();
    // Only the voice channel has a voice state, starting with no participants.
    EXPECT_EQ(states, (Json::array({{{"channel_id", voice}, {"participants", Json::array()}}})));

    Reply token = call("POST", path("/channels/" + voice + "/voice-token"), Json::object(), &bob);
    ASSERT_EQ(token.status, 200);
    // Without a configured voice URL, the token points at the service's own relay on its own port.
    EXPECT_EQ(token.json()["url"], "ws://127.0.0.1:" + std::to_string(server_->port()) + "/media");  // the relay
    std::string jwt = token.json()["token"];
    // Takes the JWT's middle segment between the first and the last dot; for "h.c.s", find gives 1
    // and rfind gives 3, so the length is 3-1-1=1 and the claims are "c".
    std::string claims = jwt.substr(jwt.find('.') + 1, jwt.rfind('.') - jwt.find('.') - 1);
    auto decoded = QByteArray::fromBase64(QByteArray::fromStdString(claims), QByteArray::Base64UrlEncoding);
    // The subject of the token is user id and device id joined by a slash.
    EXPECT_EQ(Json::parse(decoded.toStdString())["sub"], bob.id + "/" + bob.deviceId);

    // Voice tokens exist only for voice channels: the text channel gives 400.
    EXPECT_EQ(call("POST", path("/channels/" + text + "/voice-token"), Json::object(), &bob).status, 400);
    Account noDevice = bob;
    noDevice.deviceId.clear();
    // The account copy with no device id gets 404, since a token is issued per device.
    EXPECT_EQ(call("POST", path("/channels/" + voice + "/voice-token"), Json::object(), &noDevice).status, 404);
}

class ElsewhereVoiceTest : public MediaTest {
    // A configured voice URL is returned as it is in place of the relay address.
    void configure(Options& o) override { o.voiceUrl = "wss://media.example/rtc"; }
};

TEST_F(ElsewhereVoiceTest, TokensNameTheConfiguredAddress)
{
    Reply token = call("POST", path("/channels/" + voice + "/voice-token"), Json::object(), &bob);
    ASSERT_EQ(token.status, 200);
    EXPECT_EQ(token.json()["url"], "wss://media.example/rtc");
}

TEST_F(MediaTest, MusicBotQueuesSkipsAndStops)
{
    auto socket = socketFor(owner);
    struct Step {
        std::string action, query, message;
        Json nowPlaying;  // title, or null
        size_t queued;
    };
    // Each step: the action, its query, the reply message, the title expected to be playing (null
    // when nothing plays) and the queue length after it.
    const Step steps[] = {
        {"play", "first song", "Now playing: first song", "first song", 0},
        {"play", "second song", "Queued: second song (#1)", "first song", 1},
        {"skip", "", "Skipped: first song", "second song", 0},
        {"stop", "", "Stopped the music", nullptr, 0},
        {"skip", "", "Nothing is playing", nullptr, 0},
    };
    for (const auto& s : steps) {
        Reply r = call("POST", path("/music"), Json{{"action", s.action}, {"query", s.query}}, &bob);
        ASSERT_EQ(r.status, 200) << s.action << r.body;
        EXPECT_EQ(r.json()["message"], s.message);
        // Each action, even a skip with nothing playing, sends a music_state event for the voice
        // channel to members.
        auto event = socket->next("music_state");
        ASSERT_TRUE(event) << s.action;
        EXPECT_EQ((*event)["channel_id"], voice);
        if (s.nowPlaying.is_null()) {
            EXPECT_TRUE((*event)["state"].is_null()) << s.action;
        } else {
            EXPECT_EQ((*event)["state"]["now_playing"]["title"], s.nowPlaying);
            EXPECT_EQ((*event)["state"]["now_playing"]["requested_by"], "bob");
            EXPECT_EQ((*event)["state"]["queue"].size(), s.queued);
            EXPECT_NO_THROW(velmarth::MusicState::fromJson((*event)["state"]));
        }
    }
    // After stop the music list is empty; playing again lists the voice channel.
    EXPECT_EQ(call("GET", path("/music"), nullptr, &bob).json(), Json::array());
    call("POST", path("/music"), Json{{"action", "play"}, {"query", "again"}}, &bob);
    Json music = call("GET", path("/music"), nullptr, &bob).json();
    ASSERT_EQ(music.size(), 1u);
    EXPECT_EQ(music[0]["channel_id"], voice);
    // An unknown action and a query of only spaces are each refused with 400.
    EXPECT_EQ(call("POST", path("/music"), Json{{"action", "dance"}, {"query", ""}}, &bob).status, 400);
    EXPECT_EQ(call("POST", path("/music"), Json{{"action", "play"}, {"query", "  "}}, &bob).status, 400);
}

TEST_F(MediaTest, MusicMovesOnWhenASongsLengthHasPassed)
{
    auto socket = socketFor(owner);
    // Queues four songs; the event each play sends is drained so later checks see only new ones.
    for (const char* title : {"first", "second", "third", "fourth"}) {
        ASSERT_EQ(call("POST", path("/music"), Json{{"action", "play"}, {"query", title}}, &bob).status, 200);
        ASSERT_TRUE(socket->next("music_state"));
    }
    auto state = [&] {
        Json list = call("GET", path("/music"), nullptr, &bob).json();
        return list.empty() ? Json() : list[0]["state"];
    };
    // Turns a song's duration field into seconds so it can be used with advance.
    auto seconds = [](const Json& song) { return std::chrono::seconds(song["duration"].get<int64_t>()); };
    Json now = state();
    ASSERT_EQ(now["now_playing"]["title"], "first");
    ASSERT_GT(now["now_playing"]["duration"].get<int64_t>(), 0);
    const auto first = seconds(now["now_playing"]);
    const auto second = seconds(now["queue"][0]);

    // A second before its end the song still plays, and nobody is told anything.
    advance(first - std::chrono::seconds(1));
    server_->service().moveMusicOn();
    EXPECT_TRUE(socket->quiet("music_state"));
    EXPECT_EQ(state()["now_playing"]["title"], "first");

    // Its length has passed: the reply already says so, and the timer's
    // move tells every member.
    advance(std::chrono::seconds(1));
    // Reading the state already shows the next song once the clock passes the length, before
    // moveMusicOn has run.
    EXPECT_EQ(state()["now_playing"]["title"], "second");
    server_->service().moveMusicOn();
    auto event = socket->next("music_state");
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["channel_id"], voice);
    EXPECT_EQ((*event)["state"]["now_playing"]["title"], "second");
    // After "second" starts playing, "third" and "fourth" are still queued.
    EXPECT_EQ((*event)["state"]["queue"].size(), 2u);

    // Skipping after "second" has ended skips the song playing then.
    advance(second + std::chrono::seconds(1));
    Reply skip = call("POST", path("/music"), Json{{"action", "skip"}, {"query", ""}}, &bob);
    EXPECT_EQ(skip.json()["message"], "Skipped: third");
    ASSERT_TRUE(socket->next("music_state"));
    Json last = state();
    EXPECT_EQ(last["now_playing"]["title"], "fourth");
    EXPECT_TRUE(last["queue"].empty());

    // The last song runs out: the music ends, for the list and the members.
    advance(seconds(last["now_playing"]));
    EXPECT_TRUE(state().is_null());
    server_->service().moveMusicOn();
    event = socket->next("music_state");
    ASSERT_TRUE(event);
    EXPECT_TRUE((*event)["state"].is_null());
}

TEST_F(MediaTest, PresenceIsKeptPerDeviceAndRelayed)
{
    auto socket = socketFor(owner);
    Json presence{{"epoch", 3}, {"data", b64("sealed presence")}};
    ASSERT_EQ(call("POST", path("/presence"), presence, &bob).status, 204);
    Json expected{{"device_id", bob.deviceId}, {"user_id", bob.id}, {"epoch", 3}, {"data", b64("sealed presence")}};
    auto event = socket->next("presence");
    ASSERT_TRUE(event);
    // The relayed event wraps the stored entry, which gains the sender's user and device ids, in a
    // typed event with the server id.
    EXPECT_EQ(*event, (Json{{"type", "presence"}, {"server_id", sid}, {"presence", expected}}));

    presence["epoch"] = 4;
    call("POST", path("/presence"), presence, &bob);
    expected["epoch"] = 4;
    // Presence is kept per device: epoch 4 replaces the epoch 3 entry, so one entry remains.
    EXPECT_EQ(call("GET", path("/presence"), nullptr, &owner).json(), Json::array({expected}));

    Account noDevice = bob;
    noDevice.deviceId.clear();
    // A caller with no device id gets 404, and data that is not valid base64 ("!!") gives 400.
    EXPECT_EQ(call("POST", path("/presence"), presence, &noDevice).status, 404);
    EXPECT_EQ(call("POST", path("/presence"), Json{{"epoch", 1}, {"data", "!!"}}, &bob).status, 400);
}

}  // namespace
}  // namespace velmarth::devserver::test
