// Work that outlives its moment: a sign-in road that meets a sign-out, and
// store operations still waiting when the store itself is destroyed.

#include "fake_e2ee.h"
#include "store_fixture.h"

#include "api.h"
#include "http_fixture.h"
#include "run_task.h"
#include "wait_until.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

namespace velmarth {
namespace {

using namespace std::chrono_literals;
using testing::FakeE2ee;
using testing::HttpReply;
using testing::HttpRequest;
using testing::runTask;
using testing::settle;
using testing::waitUntil;

const User kAdmin{.id = "u1", .username = "ann", .isAdmin = true};

class Lifetime : public ::testing::Test {
protected:
    testing::HttpFixture http;
    testing::StoreParts parts;
    std::vector<std::shared_ptr<FakeE2ee>> built;
    // Only the first E2ee built takes a second of the clock to start.
    bool slowFirstStart = true;

    void SetUp() override
    {
        http.setHandler([](const HttpRequest& r) {
            const QByteArray key = r.method + " " + r.path();
            if (key == "GET /api/me") return HttpReply::json(503, R"({"error":"Down for maintenance"})");
            if (key == "POST /api/dms")
                return HttpReply::json(200, R"({"id":"d1","name":"bob","owner_id":"u1","role":"member",
                    "is_dm":true,"encrypted":false,"categories":[],"channels":[]})");
            if (r.method == "GET") return HttpReply::json(200, "[]");
            return HttpReply::json(200, "{}");
        });
    }

    E2eeFactory factory()
    {
        return [this](ApiClient&, const User&) {
            auto e = std::make_shared<FakeE2ee>();
            if (built.empty() && slowFirstStart) e->slowStart = parts.clock;
            built.push_back(e);
            return std::shared_ptr<E2ee>(e);
        };
    }

    std::unique_ptr<ChatStore> signedInStore()
    {
        auto store = parts.makeStore(http.url(), factory());
        store->user = kAdmin;
        store->api->token = QStringLiteral("tok");
        return store;
    }

    int requestsTo(const QByteArray& method, const QByteArray& path) const
    {
        int n = 0;
        for (const auto& r : http.requests()) n += r.method == method && r.path() == path;
        return n;
    }

    // The task waits on the manual clock (a sleep is a pending timer).
    bool waitsOnTheClock()
    {
        return waitUntil([this] { return parts.clock->pendingTimers() > 0; }, 5s);
    }
};

// A sign-out while the road waits for the encryption start ends the road: it
// starts no timers, neither on the signed-out store nor for a sign-in that
// followed the sign-out and has set up its own.
TEST_F(Lifetime, ASignOutStopsTheSignInRoadThatIsUnderWay)
{
    struct Case {
        const char* name;
        bool signInAgain;
    };
    for (const Case c : {Case{"signed out", false}, Case{"signed out and in again", true}}) {
        built.clear();
        auto store = signedInStore();
        auto first = store->_afterSignIn();
        ASSERT_TRUE(waitsOnTheClock()) << c.name;

        runTask(store->logout());
        if (c.signInAgain) {
            store->user = kAdmin;
            store->api->token = QStringLiteral("tok-2");
            runTask(store->_afterSignIn());
            ASSERT_TRUE(store->housekeepingTimer && store->inboxTimer && store->activityTimer) << c.name;
            // Its first housekeeping pass has loaded the servers again.
            ASSERT_TRUE(waitUntil([&] { return built.back()->calls.contains("purgeExpired"); }, 5s)) << c.name;
            settle();
        }
        const auto housekeeping = store->housekeepingTimer;
        const auto inbox = store->inboxTimer;
        const auto activity = store->activityTimer;
        const int serverLoads = requestsTo("GET", "/api/servers");

        parts.clock->advance(1s);
        runTask(std::move(first));
        settle();

        EXPECT_EQ(store->housekeepingTimer, housekeeping) << c.name;
        EXPECT_EQ(store->inboxTimer, inbox) << c.name;
        EXPECT_EQ(store->activityTimer, activity) << c.name;
        EXPECT_EQ(requestsTo("GET", "/api/servers"), serverLoads) << c.name;
        EXPECT_TRUE(built.front()->disposed) << c.name;
        if (c.signInAgain) {
            ASSERT_EQ(built.size(), 2u);
            EXPECT_EQ(store->e2ee, built.back()) << c.name;
        } else {
            EXPECT_FALSE(store->user) << c.name;
            EXPECT_EQ(parts.clock->pendingTimers(), 0) << c.name;
        }
        store.reset();
        settle();
    }
}

// What an operation waits on may outlive the store (its E2ee, the clock);
// when it resumes it must leave everything alone.
TEST_F(Lifetime, AnOperationResumingAfterTheStoreIsGoneTouchesNothing)
{
    struct Case {
        const char* name;
        std::function<QCoro::Task<void>(ChatStore&, const std::shared_ptr<FakeE2ee>&)> start;
    };
    const std::vector<Case> cases{
        {"a conversation waiting for its group",
         [this](ChatStore& s, const std::shared_ptr<FakeE2ee>& fake) {
             fake->slowClock = parts.clock;
             fake->slowCalls = {"createGroup d1"};
             s.e2ee = fake;
             return s.openDm("u2");
         }},
        {"a restore waiting to try again",
         [this](ChatStore& s, const std::shared_ptr<FakeE2ee>&) {
             runTask(parts.secureStore->write("session_token", "tok"));
             return s.restoreSession();
         }},
        {"a sign-in road waiting for the encryption start",
         [](ChatStore& s, const std::shared_ptr<FakeE2ee>&) { return s._afterSignIn(); }},
    };
    for (const Case& c : cases) {
        built.clear();
        auto store = signedInStore();
        auto fake = std::make_shared<FakeE2ee>();
        auto task = c.start(*store, fake);
        ASSERT_TRUE(waitsOnTheClock()) << c.name;
        settle();
        const size_t requests = http.requests().size();
        const QStringList calls = fake->calls;

        store.reset();
        parts.clock->advance(5s);
        settle();

        EXPECT_TRUE(task.isReady()) << c.name;
        EXPECT_EQ(http.requests().size(), requests) << c.name;
        // Only the step that was under way finished (and the store let go of
        // its E2ee as it died).
        for (const QString& call : fake->calls.mid(calls.size()))
            EXPECT_TRUE(call == "createGroup d1" || call == "dispose") << c.name << ": " << call.toStdString();
        for (const auto& e : built) EXPECT_TRUE(e->disposed) << c.name;
    }
}

// Looking for the running game may take longer than the store lives.
TEST_F(Lifetime, AnActivityStartOutlivedByItsGameDetectionSharesNothing)
{
    struct SlowPrograms final : ProgramLister {
        std::shared_ptr<ManualClock> clock;
        QCoro::Task<QSet<QString>> programNames() override
        {
            co_await clock->sleep(1s);
            co_return QSet<QString>{};
        }
    };
    auto slow = std::make_shared<SlowPrograms>();
    slow->clock = parts.clock;
    parts.programs = slow;
    auto store = signedInStore();
    auto fake = std::make_shared<FakeE2ee>();
    fake->held.insert("s1");
    store->e2ee = fake;
    store->servers = {ServerSummary{.id = "s1", .name = "S", .ownerId = "u1", .role = "owner", .encrypted = true}};
    auto task = store->_startActivity();
    ASSERT_TRUE(waitsOnTheClock());

    store.reset();
    parts.clock->advance(1s);
    settle();

    EXPECT_TRUE(task.isReady());
    EXPECT_TRUE(fake->sealedGames.isEmpty());
    EXPECT_EQ(requestsTo("POST", "/api/servers/s1/presence"), 0);
}

// The store's requests die with its network manager: a load on its way when
// the store is destroyed never comes back.
TEST_F(Lifetime, ALoadOnItsWayWhenTheStoreIsDestroyedNeverResumes)
{
    // Takes the requests and never answers.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    std::vector<QTcpSocket*> connections;
    QObject::connect(&silent, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* c = silent.nextPendingConnection()) connections.push_back(c);
    });
    auto store = parts.makeStore(QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort()));
    ServerDetail open;
    open.summary = ServerSummary{.id = "s1", .name = "S", .ownerId = "u1", .role = "owner"};
    store->current = open;
    std::vector<QCoro::Task<void>> loads;
    loads.push_back(store->loadServers());
    loads.push_back(store->selectServer("s1"));
    loads.push_back(store->_loadMembers("s1"));
    ASSERT_TRUE(waitUntil([&] { return connections.size() == 3; }, 5s));
    store.reset();
    settle();
    for (const auto& load : loads) EXPECT_FALSE(load.isReady());
}

}  // namespace
}  // namespace velmarth
