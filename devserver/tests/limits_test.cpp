// Slow, idle, oversized and surplus clients: each is answered or cut off
// by a limit, and the service keeps serving everyone else.
#include "test_client.h"

#include "http_server.h"
#include "hub.h"

namespace velmarth::devserver::test {
namespace {

const std::string kGet = "GET /release.json HTTP/1.1\r\nHost: x\r\n\r\n";

class LimitsTest : public ServiceTest {
protected:
    void configure(Options& o) override
    {
        o.headerTimeoutMs = 300;
        o.bodyTimeoutMs = 300;
        o.idleTimeoutMs = 300;
        o.maxConnections = 6;
        o.maxBufferedBodyBytes = 64 * 1024;
        o.maxBodyBytes = 48 * 1024;
    }
    quint16 port() { return server_->port(); }
};

TEST_F(LimitsTest, SlowAndIdleConnectionsAreClosed)
{
    struct Case {
        const char* what;
        std::string sent;
        int status;  // of the reply before the close; 0 for none
    };
    const Case cases[] = {
        {"nothing sent", "", 408},
        {"half a head", "POST /api/auth/login HTTP/1.1\r\nHost: x\r\n", 408},
        {"unfinished body", "POST /api/auth/login HTTP/1.1\r\nContent-Length: 1000\r\n\r\n{\"user", 408},
        {"idle after a reply", kGet, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient client(port());
        client.send(c.sent);
        EXPECT_TRUE(client.waitClosed());
        EXPECT_EQ(client.status(), c.status) << client.received();
    }
    // Each was let go: the server still answers.
    EXPECT_EQ(call("GET", "/release.json").status, 200);
}

TEST_F(LimitsTest, AKeptAliveConnectionServesRequestsWithinTheIdleLimit)
{
    RawClient client(port());
    for (int i = 0; i < 3; ++i) {
        client.send(kGet);
        ASSERT_TRUE(client.waitFor("\"version\"")) << i;
        waitUntil([] { return false; }, 150);  // half the idle limit
    }
    EXPECT_FALSE(client.waitClosed(50));
}

TEST_F(LimitsTest, ConnectionsBeyondTheCapAreRefusedAtOnce)
{
    restart([](Options& o) { o.headerTimeoutMs = o.idleTimeoutMs = 60000; });
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 5; ++i) held.push_back(std::make_unique<RawClient>(port()));
    // An event socket counts as well.
    auto events = std::make_unique<EventSocket>(
        QUrl(QString::fromStdString("ws://127.0.0.1:" + std::to_string(port()) + "/api/ws")));
    ASSERT_TRUE(waitUntil([&] { return events->connected(); }, 5000));

    RawClient refused(port());
    EXPECT_TRUE(refused.waitClosed());
    EXPECT_EQ(refused.status(), 503);

    // Once one goes, there is room again.
    events.reset();
    ASSERT_TRUE(waitUntil([&] { return server_->hub().connectionCount() == 0; }, 5000));
    RawClient admitted(port());
    admitted.send(kGet);
    EXPECT_TRUE(admitted.waitFor("\"version\""));
    EXPECT_EQ(admitted.status(), 200);
}

TEST_F(LimitsTest, DeclaredBodiesBeyondTheBudgetAreRefused)
{
    restart([](Options& o) { o.headerTimeoutMs = o.bodyTimeoutMs = 60000; });
    auto head = [](size_t length) {
        return "POST /api/servers HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: "
               + std::to_string(length) + "\r\n\r\n";
    };
    RawClient first(port());
    first.send(head(40 * 1024) + "{");
    RawClient second(port());
    second.send(head(40 * 1024) + "{");
    EXPECT_TRUE(second.waitClosed());
    EXPECT_EQ(second.status(), 503);
    // Too large for any budget: 413 at once.
    RawClient huge(port());
    huge.send(head(16 * 1024 * 1024));
    EXPECT_TRUE(huge.waitFor("HTTP/1.1 413"));

    // The first one finishes and is answered (not signed in); its share is free again.
    first.send(std::string(40 * 1024 - 1, ' '));
    EXPECT_TRUE(first.waitFor("HTTP/1.1 401"));
    RawClient third(port());
    third.send(head(2) + "{}");
    EXPECT_TRUE(third.waitFor("HTTP/1.1 401"));
}

}  // namespace
}  // namespace velmarth::devserver::test
