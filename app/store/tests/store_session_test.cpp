// Sign-in bookkeeping that needs no service: token storage and its move out
// of the preferences, the encryption start, sign-out with the service gone,
// and the socket's reconnect rule.

#include "fake_e2ee.h"
#include "store_fixture.h"

#include "api.h"
#include "http_fixture.h"
#include "run_task.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <map>

namespace velmarth {
namespace {

using namespace std::chrono_literals;
using testing::FakeE2ee;
using testing::runTask;

// built records every FakeE2ee the factory makes, in creation order. Tests use it to check which
// instances were disposed and which one the store kept.
class Session : public ::testing::Test {
protected:
    testing::StoreParts parts;
    std::vector<std::shared_ptr<FakeE2ee>> built;

    // The factory makes a fresh FakeE2ee per call, lets the test configure it through setUp,
    // records it and returns it as the base E2ee. It captures this, so it must not outlive the
    // fixture.
    E2eeFactory recordingFactory(std::function<void(FakeE2ee&)> setUp = {})
    {
        return [this, setUp](ApiClient&, const User&) {
            auto e = std::make_shared<FakeE2ee>();
            if (setUp) setUp(*e);
            built.push_back(e);
            return std::shared_ptr<E2ee>(e);
        };
    }
};

// A token kept under "session_token" in the preferences is returned by the read, removed from the
// preferences and written to the secure store. sessionNotRemembered stays false because the secure
// store accepted it.
TEST_F(Session, LegacyTokenMovesIntoTheSecureStore)
{
    parts.preferences->setValue("session_token", "legacy-token");
    auto store = parts.makeStore();
    EXPECT_EQ(runTask(store->_readToken()), std::optional<QString>("legacy-token"));
    EXPECT_FALSE(parts.preferences->contains("session_token"));
    EXPECT_EQ(parts.secureStore->entries().at("session_token"), "legacy-token");
    EXPECT_FALSE(store->sessionNotRemembered);
}

// With the token only in the secure store, the read returns it. After the delete, the store holds
// no entry and a second read gives nullopt.
TEST_F(Session, TokenFoundOnlyInTheSecureStore)
{
    runTask(parts.secureStore->write("session_token", "kept"));
    auto store = parts.makeStore();
    EXPECT_EQ(runTask(store->_readToken()), std::optional<QString>("kept"));
    runTask(store->_deleteToken());
    EXPECT_TRUE(parts.secureStore->entries().empty());
    EXPECT_EQ(runTask(store->_readToken()), std::nullopt);
}

TEST_F(Session, WithoutAKeystoreNothingSecretIsKeptInTheClear)
{
    // With the keystore unavailable, the legacy token can only be read once and deleted. The store
    // then marks the session as not remembered.
    parts.secureStore->setAvailable(false);
    parts.preferences->setValue("session_token", "legacy-token");
    auto store = parts.makeStore();
    QSignalSpy changed(store.get(), &ChatStore::changed);

    // The old clear-text copy still serves this session, but is removed.
    EXPECT_EQ(runTask(store->_readToken()), std::optional<QString>("legacy-token"));
    EXPECT_FALSE(parts.preferences->contains("session_token"));
    ASSERT_TRUE(store->sessionNotRemembered);

    // Neither write lands anywhere while the keystore is down. The spy, created before the read,
    // sees a single changed across the read and both writes.
    runTask(store->_writeToken("new-token"));
    runTask(store->_writeToken("newer-token"));
    EXPECT_FALSE(parts.preferences->contains("session_token"));
    EXPECT_TRUE(parts.secureStore->entries().empty());
    EXPECT_EQ(changed.count(), 1);  // said once
}

// A locked or refused secure store is not an empty one: the restore ends
// signed out, and the kept token is neither deleted nor replaced.
TEST_F(Session, AnUnreadableSecureStoreEndsTheRestoreAndKeepsTheToken)
{
    // The token is written while the keystore is available, then the keystore is made unavailable
    // so the restore cannot read it. The restore must finish without a user and without
    // restoreError, and the entry must survive.
    runTask(parts.secureStore->write("session_token", "kept"));
    parts.secureStore->setAvailable(false);
    auto store = parts.makeStore();
    runTask(store->restoreSession(), 2s);
    EXPECT_FALSE(store->restoring);
    EXPECT_FALSE(store->user);
    EXPECT_FALSE(store->restoreError);
    EXPECT_EQ(parts.secureStore->entries().at("session_token"), "kept");
}

TEST_F(Session, RestoreWithoutATokenEndsAtOnce)
{
    auto store = parts.makeStore();
    QSignalSpy changed(store.get(), &ChatStore::changed);
    // Without a stored token, the restore finishes with restoring false and a single changed.
    runTask(store->restoreSession(), 2s);
    EXPECT_FALSE(store->restoring);
    EXPECT_FALSE(store->user);
    EXPECT_FALSE(store->restoreError);
    EXPECT_EQ(changed.count(), 1);
}

// What drops a store waits until no sign-in is under way: the mark must
// cover every step a sign-in waits on, also for an account with no server to
// open, and fall once the road is over.
TEST_F(Session, SigningInCoversTheWholeRoadAndEndsWithIt)
{
    using testing::HttpReply;
    using testing::HttpRequest;
    // The store whose signingIn() the handler samples. It is null between roads, so requests made
    // then record nothing.
    ChatStore* watched = nullptr;
    bool meFails = false;
    std::map<QByteArray, bool> markedAt;  // awaited request → signingIn() when it arrived
    testing::HttpFixture http;
    http.setHandler([&](const HttpRequest& r) {
        const QByteArray path = r.path();
        // Only the first arrival of each path per road is recorded, so a repeated request cannot
        // overwrite the mark seen at the start.
        if (watched && !markedAt.contains(path)) markedAt[path] = watched->signingIn();
        if (path == "/api/auth/login" || path == "/api/auth/register") {
            // Any body containing "wrong" is refused with 401; the refused case below relies on
            // this.
            if (r.body.contains("wrong")) return HttpReply::json(401, R"({"error":"Invalid username or password"})");
            return HttpReply::json(200, R"({"token":"tok"})");
        }
        if (path == "/api/me") {
            if (meFails) return HttpReply::json(500, R"({"error":"busy"})");
            return HttpReply::json(200, R"({"id":"u1","username":"one","is_admin":false})");
        }
        if (path == "/api/servers") return HttpReply::json(200, "[]");
        return HttpReply::json(404, "{}");
    });

    // Each road gives how it starts and every request it waits on. The restore road skips
    // authentication because it reads the kept token.
    const struct {
        const char* name;
        std::function<QCoro::Task<void>(ChatStore&)> start;
        std::vector<QByteArray> awaited;
    } roads[] = {
        {"login", [](ChatStore& s) { return s.login("one", "pw"); }, {"/api/auth/login", "/api/me", "/api/servers"}},
        {"register",
         [](ChatStore& s) { return s.registerAccount("one", "pw", true, "inv"); },
         {"/api/auth/register", "/api/me", "/api/servers"}},
        {"restore", [](ChatStore& s) { return s.restoreSession(); }, {"/api/me", "/api/servers"}},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        // Each road gets its own parts and store, so one road's state and token do not reach the
        // next.
        testing::StoreParts own;
        runTask(own.secureStore->write("session_token", "kept"));
        auto store = own.makeStore(http.url());
        watched = store.get();
        markedAt.clear();
        runTask(road.start(*store), 10s);
        watched = nullptr;
        for (const QByteArray& path : road.awaited) {
            ASSERT_TRUE(markedAt.contains(path)) << path.constData();
            EXPECT_TRUE(markedAt[path]) << path.constData();
        }
        EXPECT_TRUE(store->user);
        // The server list is empty, so nothing is opened, and the mark must be down once the road
        // returns.
        EXPECT_FALSE(store->current);
        EXPECT_FALSE(store->signingIn());
    }

    {
        SCOPED_TRACE("refused");
        auto store = parts.makeStore(http.url());
        // The 401 surfaces as an ApiException from the task, and the mark must still fall after
        // the failure.
        EXPECT_THROW(runTask(store->login("one", "wrong"), 10s), ApiException);
        EXPECT_FALSE(store->user);
        EXPECT_FALSE(store->signingIn());
    }

    {
        // With /api/me failing, the first attempt sets restoreError while restoring stays true.
        // Waiting for a retry does not count as signing in. Advancing the fake clock by 5s
        // releases the retry, which must raise the mark again when it reaches /api/me.
        SCOPED_TRACE("restore waiting to try again");
        runTask(parts.secureStore->write("session_token", "kept"));
        auto store = parts.makeStore(http.url());
        meFails = true;
        QSignalSpy changed(store.get(), &ChatStore::changed);
        auto restore = store->restoreSession();
        // Spins the event loop until the failed first attempt reports through changed.
        ASSERT_TRUE(changed.wait(5000));
        ASSERT_TRUE(store->restoreError);
        EXPECT_TRUE(store->restoring);
        EXPECT_FALSE(store->signingIn());
        // The next attempt is a road of its own.
        meFails = false;
        watched = store.get();
        markedAt.clear();
        parts.clock->advance(5s);
        runTask(std::move(restore), 10s);
        watched = nullptr;
        EXPECT_TRUE(markedAt["/api/me"]);
        EXPECT_TRUE(store->user);
        EXPECT_FALSE(store->signingIn());
    }
}

// The store is built with no factory, so the start leaves both e2ee and its error empty.
// createServer and openDm then refuse with a fixed E2eeException text.
TEST_F(Session, NoFactoryLeavesEncryptionAbsentAndOperationsRefuse)
{
    auto store = parts.makeStore();
    store->user = User{"u1", "one", false};
    runTask(store->_startEncryption());
    EXPECT_FALSE(store->e2ee);
    EXPECT_FALSE(store->e2eeError);
    // The unary + turns each captureless lambda into a function pointer, so both share one type in
    // the initializer list.
    for (auto* op : {+[](ChatStore& s) { return s.createServer("x"); }, +[](ChatStore& s) { return s.openDm("u2"); }}) {
        try {
            runTask(op(*store));
            ADD_FAILURE() << "expected E2eeException";
        } catch (const E2eeException& e) {
            EXPECT_EQ(e.message(), "Encryption isn't available on this device");
        }
    }
}

// When the start throws, its message is kept as e2eeError and the one built instance is disposed.
// Later operations throw that same message.
TEST_F(Session, FailedStartKeepsItsTextForTheOperations)
{
    auto store = parts.makeStore("http://127.0.0.1:1", recordingFactory([](FakeE2ee& e) {
                                     e.failStart = [] { throw E2eeException("The vault on this device is damaged."); };
                                 }));
    store->user = User{"u1", "one", false};
    runTask(store->_startEncryption());
    EXPECT_FALSE(store->e2ee);
    EXPECT_EQ(store->e2eeError, std::optional<QString>("The vault on this device is damaged."));
    ASSERT_EQ(built.size(), 1u);
    EXPECT_TRUE(built[0]->disposed);
    try {
        runTask(store->createServer("x"));
        ADD_FAILURE() << "expected E2eeException";
    } catch (const E2eeException& e) {
        EXPECT_EQ(e.message(), "The vault on this device is damaged.");
    }
}

// A secure store that could not be read is a passing failure: nothing was
// set aside, and the next housekeeping pass starts encryption again until
// it works. Other failures wait for the next sign-in.
TEST_F(Session, OnlyAPassingStartFailureIsRetriedByHousekeeping)
{
    struct Case {
        const char* name;
        std::function<void()> failure;
        int failingStarts;
        size_t builtAfterTwoPasses;
    };
    // In the first row, the first two starts throw E2eeRetryLater. The initial start and the first
    // housekeeping pass fail, and the second pass builds a third instance that works. In the other
    // rows the start fails once, housekeeping does not retry, and only one instance is ever built.
    const Case cases[] = {
        {"secure store unreadable, then readable", [] { throw E2eeRetryLater("Couldn't read the encryption key."); }, 2,
         3},
        {"vault damaged", [] { throw E2eeException("The vault on this device is damaged."); }, 1, 1},
        {"registration refused", [] { throw ApiException(403, "No more devices"); }, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        built.clear();
        int failing = c.failingStarts;
        auto store = parts.makeStore("http://127.0.0.1:1", recordingFactory([&](FakeE2ee& e) {
                                         // The post-decrement gives exactly failingStarts
                                         // instances the failure; every later instance starts
                                         // normally.
                                         if (failing-- > 0) e.failStart = c.failure;
                                     }));
        store->user = User{"u1", "one", false};
        runTask(store->_startEncryption());
        ASSERT_TRUE(store->e2eeError);

        runTask(store->_encryptionHousekeeping());
        runTask(store->_encryptionHousekeeping());
        EXPECT_EQ(built.size(), c.builtAfterTwoPasses);
        // A retry that succeeded leaves e2ee set and the error cleared. Otherwise e2ee stays empty
        // and the error is kept.
        const bool retried = c.builtAfterTwoPasses > 1;
        EXPECT_EQ(store->e2ee != nullptr, retried);
        EXPECT_EQ(store->e2eeError.has_value(), !retried);
        // Every instance except the last must have been disposed.
        for (size_t i = 0; i + 1 < built.size(); ++i) EXPECT_TRUE(built[i]->disposed);
    }
}

// A second sign-in road (a login during a restore's wait) must not leave the
// first E2ee running beside the new one against the same vault.
TEST_F(Session, ASecondStartDisposesTheFirst)
{
    // The second start disposes the first instance and keeps the second as e2ee.
    auto store = parts.makeStore("http://127.0.0.1:1", recordingFactory());
    store->user = User{"u1", "one", false};
    runTask(store->_startEncryption());
    runTask(store->_startEncryption());
    ASSERT_EQ(built.size(), 2u);
    EXPECT_TRUE(built[0]->disposed);
    EXPECT_FALSE(built[1]->disposed);
    EXPECT_EQ(store->e2ee, built[1]);
}

TEST_F(Session, StartsRacingEachOtherLeaveOnlyTheNewest)
{
    // slowStart holds each start until the fake clock advances, so both starts are in flight at
    // once.
    auto store =
        parts.makeStore("http://127.0.0.1:1", recordingFactory([this](FakeE2ee& e) { e.slowStart = parts.clock; }));
    store->user = User{"u1", "one", false};
    auto first = store->_startEncryption();
    auto second = store->_startEncryption();
    // The first is stopped at once, while its start still runs.
    ASSERT_EQ(built.size(), 2u);
    EXPECT_TRUE(built[0]->disposed);
    // Advancing the clock lets both starts finish. The first, already disposed, must not reclaim
    // e2ee.
    parts.clock->advance(1s);
    runTask(std::move(first));
    runTask(std::move(second));
    ASSERT_EQ(built.size(), 2u);
    EXPECT_TRUE(built[0]->disposed);
    EXPECT_EQ(store->e2ee, built[1]);
}

TEST_F(Session, SignOutDuringAStartDropsTheLateE2ee)
{
    // slowStart keeps the start waiting on the fake clock, so logout runs while the start is still
    // unfinished.
    auto store =
        parts.makeStore("http://127.0.0.1:1", recordingFactory([this](FakeE2ee& e) { e.slowStart = parts.clock; }));
    store->user = User{"u1", "one", false};
    auto start = store->_startEncryption();
    runTask(store->logout());
    ASSERT_EQ(built.size(), 1u);
    EXPECT_TRUE(built[0]->disposed);  // while its start still runs
    parts.clock->advance(1s);
    runTask(std::move(start));
    // When the late start finishes, the store keeps no E2ee.
    EXPECT_FALSE(store->e2ee);
    ASSERT_EQ(built.size(), 1u);
    EXPECT_TRUE(built[0]->disposed);
}

// A reply of the old account that arrives after sign-out installs nothing:
// the next user must not see the last one's servers, inbox or standing.
TEST_F(Session, RepliesArrivingAfterSignOutAreDropped)
{
    using testing::HttpReply;
    using testing::HttpRequest;
    testing::HttpFixture http;
    // Every path below answers with data that would install servers, a server, a conversation, an
    // inbox or an image standing. Any other path gets 404.
    http.setHandler([](const HttpRequest& r) {
        const QByteArray path = r.path();
        if (path == "/api/servers" && r.method == "GET")
            return HttpReply::json(200, R"([{"id":"s1","name":"Old","owner_id":"u1","role":"owner"}])");
        if (path == "/api/servers/s1")
            return HttpReply::json(200, R"({"id":"s1","name":"Old","owner_id":"u1","role":"owner",
                "categories":[],"channels":[]})");
        if (path == "/api/dms" || path == "/api/invites/accept")
            return HttpReply::json(200, R"({"id":"d1","name":"","owner_id":"u1","role":"owner","is_dm":true,
                "encrypted":true,"categories":[],"channels":[]})");
        if (path == "/api/admin/reports")
            return HttpReply::json(200, R"([{"id":"r1","reporter_username":"a","server_name":"S",
                "channel_name":"c","author_username":"b","content":"x","reason":"y",
                "created_at":"2026-01-01T00:00:00Z"}])");
        if (path == "/api/admin/suggestions")
            return HttpReply::json(200, R"([{"id":"g1","username":"a","title":"t","details":"d",
                "status":"open","admin_note":"","created_at":"2026-01-01T00:00:00Z"}])");
        if (path == "/api/me/images") return HttpReply::json(200, R"({"available":true})");
        return HttpReply::json(404, "{}");
    });
    const struct {
        const char* name;
        std::function<QCoro::Task<void>(ChatStore&)> start;
    } cases[] = {
        {"server list", [](ChatStore& s) { return s.loadServers(); }},
        {"open server", [](ChatStore& s) { return s.selectServer("s1"); }},
        {"conversation", [](ChatStore& s) { return s.openDm("u2"); }},
        {"accepted invite", [](ChatStore& s) { return s.acceptInvite("tok"); }},
        {"reports", [](ChatStore& s) { return s.loadReports(); }},
        {"suggestions", [](ChatStore& s) { return s.loadSuggestions(); }},
        {"image standing", [](ChatStore& s) { return s.loadImageStanding(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = parts.makeStore(http.url(), recordingFactory());
        store->api->token = "tok";
        store->user = User{"u1", "one", true};
        runTask(store->_startEncryption());
        // The load is started before sign-out, so its reply arrives only after sign-out has
        // cleared the state.
        auto pending = c.start(*store);
        // Sign-out clears the state before its first wait; the reply is
        // still on its way.
        auto signOut = store->_signOutLocally();
        // The load is awaited before the sign-out finishes, so its reply is applied while the
        // sign-out is still pending.
        runTask(std::move(pending));
        runTask(std::move(signOut));
        // None of the data carried by the late reply may be in the store.
        EXPECT_TRUE(store->servers.empty());
        EXPECT_FALSE(store->current);
        EXPECT_TRUE(store->reports.empty());
        EXPECT_TRUE(store->suggestions.empty());
        EXPECT_FALSE(store->imageStanding);
    }
}

TEST_F(Session, LogoutWithTheServiceUnreachableStillClearsEverything)
{
    runTask(parts.secureStore->write("session_token", "tok"));
    auto store = parts.makeStore("http://127.0.0.1:1", recordingFactory());
    store->api->token = "tok";
    store->api->deviceId = "dev";
    store->user = User{"u1", "one", true};
    runTask(store->_startEncryption());
    store->servers = {ServerSummary{.id = "s1", .name = "S", .ownerId = "u1", .role = "owner"}};
    store->mutedUsers = {"u9"};
    store->userVolumes["u9"] = 0.3;
    store->pendingInvite = "tok-invite";
    store->hadReady = true;
    // A periodic timer on the fake clock, so that pendingTimers can show logout cancelled it.
    store->housekeepingTimer = parts.clock->periodic(30s, [] {});
    QSignalSpy changed(store.get(), &ChatStore::changed);

    runTask(store->logout(), 10s);

    // All of sign-out is reported as a single changed.
    EXPECT_EQ(changed.count(), 1);
    EXPECT_FALSE(store->user);
    EXPECT_FALSE(store->api->token);
    EXPECT_FALSE(store->api->deviceId);
    EXPECT_FALSE(store->e2ee);
    EXPECT_TRUE(built[0]->disposed);
    EXPECT_TRUE(store->servers.empty());
    EXPECT_FALSE(store->pendingInvite);
    EXPECT_FALSE(store->hadReady);
    EXPECT_FALSE(store->housekeepingTimer);
    EXPECT_TRUE(parts.secureStore->entries().empty());
    // Local choices survive sign-out.
    EXPECT_EQ(store->mutedUsers, std::set<QString>{"u9"});
    EXPECT_EQ(store->userVolumes["u9"], 0.3);
    // No timer of any kind may remain on the fake clock.
    EXPECT_EQ(parts.clock->pendingTimers(), 0);
}

// A token the secure store would not give up at sign-out is removed at the
// next start, and the signed-out session is never restored from it.
TEST_F(Session, ASignedOutTokenThatCouldNotBeRemovedIsNeverRestored)
{
    testing::HttpFixture service;
    // The service answers every request with an empty 200 object. Logout runs with the secure
    // store refusing access, so the token stays stored.
    service.setHandler([](const testing::HttpRequest&) { return testing::HttpReply::json(200, "{}"); });
    runTask(parts.secureStore->write("session_token", "tok"));
    auto store = parts.makeStore(service.url());
    store->api->token = "tok";
    store->user = User{"u1", "one", false};
    parts.secureStore->setAvailable(false);
    runTask(store->logout(), 10s);
    EXPECT_FALSE(store->user);
    EXPECT_EQ(parts.secureStore->entries().at("session_token"), "tok");
    store.reset();
    // The request count before the restarts. Each restore below must not send anything.
    const size_t requests = service.requests().size();

    // On the first restart the store still refuses access, so the token stays. On the second the
    // store is readable and the token is removed. Neither restart restores the session.
    for (const bool removable : {false, true}) {
        SCOPED_TRACE(removable ? "removed at this start" : "still refused");
        parts.secureStore->setAvailable(removable);
        auto next = parts.makeStore(service.url());
        runTask(next->restoreSession(), 10s);
        EXPECT_FALSE(next->restoring);
        EXPECT_FALSE(next->user);
        EXPECT_FALSE(next->api->token);
        EXPECT_EQ(parts.secureStore->entries().count("session_token"), removable ? 0u : 1u);
    }
    EXPECT_EQ(service.requests().size(), requests);

    // The token of a later sign-in is read as usual.
    auto again = parts.makeStore(service.url());
    // A later sign-in's token, written by one store, is read back as usual by a fresh store.
    runTask(again->_writeToken("tok-2"));
    EXPECT_EQ(runTask(parts.makeStore(service.url())->_readToken()), std::optional<QString>("tok-2"));
}

TEST_F(Session, SocketReconnectsThreeSecondsAfterACloseWhileSignedIn)
{
    auto store = parts.makeStore();
    store->api->token = "tok";
    store->_connectSocket();
    ASSERT_NE(store->socket, nullptr);
    // Nothing listens there: the attempt fails and a reconnect is scheduled.
    QSignalSpy changed(store.get(), &ChatStore::changed);
    ASSERT_TRUE(changed.wait(5000));
    EXPECT_EQ(store->socket, nullptr);
    EXPECT_FALSE(store->online);
    ASSERT_TRUE(store->reconnectTimer);
    EXPECT_TRUE(store->reconnectTimer->isActive());

    parts.clock->advance(2999ms);
    EXPECT_EQ(store->socket, nullptr);
    parts.clock->advance(1ms);
    EXPECT_NE(store->socket, nullptr);

    // Signed out meanwhile: the next close schedules nothing.
    store->api->token.reset();
    ASSERT_TRUE(changed.wait(5000));
    EXPECT_EQ(store->socket, nullptr);
    EXPECT_FALSE(store->reconnectTimer && store->reconnectTimer->isActive());
    EXPECT_EQ(parts.clock->pendingTimers(), 0);
}

TEST_F(Session, ClosingTheSocketCancelsThePendingReconnect)
{
    auto store = parts.makeStore();
    store->api->token = "tok";
    store->_connectSocket();
    QSignalSpy changed(store.get(), &ChatStore::changed);
    ASSERT_TRUE(changed.wait(5000));
    ASSERT_TRUE(store->reconnectTimer);
    store->_closeSocket();
    parts.clock->advance(10s);
    EXPECT_EQ(store->socket, nullptr);
    EXPECT_EQ(parts.clock->pendingTimers(), 0);
}

}  // namespace
}  // namespace velmarth
