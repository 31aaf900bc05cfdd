// Test hooks: forced replies, a dropped commit reply, raw frames, dropped
// sockets and injected log entries.
#include "test_client.h"

#include <QElapsedTimer>

namespace velmarth::devserver::test {
namespace {

// Fixture shared by the hook tests: each test starts with a signed-up owner and the id of the
// bootstrap server.
class HooksTest : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        owner = signUp("owner");
        sid = bootstrapServerId();
    }
    Account owner;
    std::string sid;
};

TEST_F(HooksTest, ForcedReplyReplacesTheNextReplyOnce)
{
    // The force hook answers 204 at once. The forced 503 with its body then replaces only the very
    // next GET /api/me, and the call after it gets the real reply again.
    ASSERT_EQ(call("POST", "/api/test/force",
                   Json{{"method", "GET"}, {"path", "/api/me"}, {"status", 503}, {"body", {{"error", "down"}}}})
                  .status,
              204);
    Reply forced = call("GET", "/api/me", nullptr, &owner);
    EXPECT_EQ(forced.status, 503);
    EXPECT_EQ(forced.error(), "down");
    EXPECT_EQ(call("GET", "/api/me", nullptr, &owner).status, 200);

    // A forced status runs nothing: the server is not created.
    call("POST", "/api/test/force", Json{{"method", "POST"}, {"path", "/api/servers"}, {"status", 204}});
    EXPECT_EQ(call("POST", "/api/servers", Json{{"name", "x"}}, &owner).status, 204);
    // One server is still listed, the bootstrap one from SetUp, so the forced POST created
    // nothing.
    EXPECT_EQ(call("GET", "/api/servers", nullptr, &owner).json().size(), 1u);
}

TEST_F(HooksTest, DelayedReplyStillRunsTheRoute)
{
    call("POST", "/api/test/force", Json{{"method", "GET"}, {"path", "/api/me"}, {"delay_ms", 150}});
    QElapsedTimer t;
    t.start();
    Reply r = call("GET", "/api/me", nullptr, &owner);
    EXPECT_EQ(r.status, 200);
    // The forced delay is 150 ms; the check allows 140 ms to leave some slack for timer precision,
    // while the status shows the route still ran.
    EXPECT_GE(t.elapsed(), 140);
}

TEST_F(HooksTest, ACutOffReplyStillRunsTheRouteAndNeverArrives)
{
    // The request runs, then after 20 ms the connection is closed without any reply being written.
    call("POST", "/api/test/force",
         Json{{"method", "POST"}, {"path", "/api/servers"}, {"cut_off", true}, {"delay_ms", 20}});
    // A raw client: an HTTP client would send the request again on the new
    // connection, and the second one be answered.
    RawClient client(server_->port());
    const std::string body = R"({"name":"kept"})";
    client.send("POST /api/servers HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + owner.token
                + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"
                + body);
    // The socket is closed and not a single byte of reply arrived.
    EXPECT_TRUE(client.waitClosed());
    EXPECT_EQ(client.received(), "");
    // Two servers, bootstrap plus "kept", prove the cut-off request was carried out; the next POST
    // is answered normally, so the cut-off applied only once.
    EXPECT_EQ(call("GET", "/api/servers", nullptr, &owner).json().size(), 2u);
    EXPECT_EQ(call("POST", "/api/servers", Json{{"name", "answered"}}, &owner).status, 200);

    // Cutting a reply off and also forcing a status contradict each other, so the hook refuses the
    // pair with 400.
    EXPECT_EQ(call("POST", "/api/test/force",
                   Json{{"method", "GET"}, {"path", "/api/me"}, {"cut_off", true}, {"status", 200}})
                  .status,
              400);
}

TEST_F(HooksTest, DroppedCommitReplyStillAppliesTheCommit)
{
    // The group must be initialised before a commit for epoch 0 is accepted.
    ASSERT_EQ(call("POST", "/api/servers/" + sid + "/mls/init", Json::object(), &owner).status, 204);
    call("POST", "/api/test/drop-commit-reply", Json::object());
    Json body{{"epoch", 0}, {"commit", b64(mlsMessage(2, sid, 0))}};
    Reply lost = call("POST", "/api/servers/" + sid + "/mls/commits", body, &owner);
    // The commit reply is dropped, so the client sees a network failure rather than a status.
    EXPECT_TRUE(lost.networkError);
    Json log = call("GET", "/api/servers/" + sid + "/mls/messages?after=0", nullptr, &owner).json();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["sender_device_id"], owner.deviceId);
    // Sending the same epoch-0 commit again is a conflict, because the first copy was applied and
    // the epoch moved on.
    EXPECT_EQ(call("POST", "/api/servers/" + sid + "/mls/commits", body, &owner).status, 409);
}

TEST_F(HooksTest, PushDropAndInject)
{
    auto socket = socketFor(owner);
    call("POST", "/api/test/push", Json{{"user_id", owner.id}, {"frame", {{"type", "resync"}}}});
    EXPECT_TRUE(socket->next("resync"));

    Reply injected =
        call("POST", "/api/test/inject", Json{{"server_id", sid}, {"kind", "application"}, {"data", b64("junk")}});
    // No log entries exist yet for this server, so the injected one gets seq 1.
    EXPECT_EQ(injected.json(), (Json{{"seq", 1}}));
    auto event = socket->next("group_message");
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["message"]["data"], b64("junk"));

    // Dropping sockets closes every event connection, including this one.
    call("POST", "/api/test/drop-sockets", Json::object());
    EXPECT_TRUE(socket->waitClosed());
}

TEST_F(HooksTest, VoiceStateIsAnnounced)
{
    auto socket = socketFor(owner);
    Json channels = call("GET", "/api/servers/" + sid, nullptr, &owner).json()["channels"];
    // Index 1 of the channel list is taken as the voice channel.
    std::string voice = channels[1]["id"];
    Json seat{{"user_id", owner.id}, {"device_id", owner.deviceId}, {"username", "owner"}, {"streaming", true}};
    ASSERT_EQ(call("POST", "/api/test/voice", Json{{"server_id", sid}, {"channel_id", voice}, {"participants", {seat}}})
                  .status,
              204);
    auto event = socket->next("voice_state");
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["participants"], Json::array({seat}));
    EXPECT_EQ(call("GET", "/api/servers/" + sid + "/voice", nullptr, &owner).json()[0]["participants"],
              Json::array({seat}));
}

class NoHooksTest : public ServiceTest {
    void configure(Options& o) override { o.testHooks = false; }
};

TEST_F(NoHooksTest, HooksExistOnlyWhenAskedFor)
{
    // With testHooks off, the test routes are not registered and answer 404.
    EXPECT_EQ(call("POST", "/api/test/drop-sockets", Json::object()).status, 404);
}

}  // namespace
}  // namespace velmarth::devserver::test
