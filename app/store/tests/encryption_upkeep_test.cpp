// The housekeeping pass and its per-server steps: their order, which failures
// end the pass, which move on to the next server, and which become notices.
// A recording encryption and a scripted service stand in for the real ones.

#include "fake_e2ee.h"
#include "store_fixture.h"
#include "http_fixture.h"
#include "run_task.h"

#include "api.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace velmarth {
namespace {

using testing::FakeE2ee;
using testing::HttpReply;
using testing::HttpRequest;
using testing::runTask;

// Builds one server entry as GET /api/servers answers it: the owner id is always "u-owner", and
// only the id, role and encrypted flag vary between servers.
Json summaryJson(const QString& id, const QString& role, bool encrypted)
{
    return Json{{"id", id.toStdString()},
                {"name", ("name-" + id).toStdString()},
                {"owner_id", "u-owner"},
                {"role", role.toStdString()},
                {"encrypted", encrypted}};
}

// A text channel at position 0 with no category, named after its id, which tests build as "c-"
// plus the server id.
Channel textChannel(const QString& id, const QString& serverId)
{
    return Channel{
        .id = id, .serverId = serverId, .categoryId = std::nullopt, .name = id, .kind = "text", .position = 0};
}

// A message by "u2" whose id and content both carry the sequence number, so seq 3 gives id
// "e2ee-3" and content "m3"; tests mostly count these per channel.
Message message(const QString& channelId, int64_t seq)
{
    return Message{.id = QStringLiteral("e2ee-%1").arg(seq),
                   .channelId = channelId,
                   .authorId = "u2",
                   .content = QStringLiteral("m%1").arg(seq),
                   .seq = seq};
}

// Each test gets a new store signed in as the non-admin "u1", with `fake` installed as its e2ee
// and every request answered by the handler set up below.
class Upkeep : public ::testing::Test {
protected:
    // What the service answers; `forced` replies win, keyed "METHOD path".
    Json serverList = Json::array();
    // Rows for GET /api/me/retention; each row should carry channel_id and seconds, and a row
    // without them makes the purge throw.
    Json retention = Json::array();
    // Keys are built the way the handler builds them, method, one space, then the full path with
    // its /api prefix, for example "GET /api/servers".
    std::map<QByteArray, HttpReply> forced;
    // Replaces `serverList` after the first GET /servers.
    std::optional<Json> laterServerList;

    testing::HttpFixture http;
    testing::StoreParts parts;
    std::unique_ptr<ChatStore> store;
    // Shared with the store through e2ee, so its calls list shows what the store asked; a test
    // that replaces store->e2ee must also repoint this.
    std::shared_ptr<FakeE2ee> fake = std::make_shared<FakeE2ee>();

    void SetUp() override
    {
        // Forced replies are checked first, then the server list, retention and presence reads;
        // anything else gets 200 with an empty object, so writes such as POST presence succeed and
        // show up only in http.requests().
        http.setHandler([this](const HttpRequest& r) {
            const QByteArray key = r.method + " " + r.path();
            if (auto it = forced.find(key); it != forced.end()) return it->second;
            if (key == "GET /api/servers") {
                const Json answer = serverList;
                // The answer is taken before the swap, so the GET that consumes laterServerList
                // still returns the old list and only the following GET sees the new one.
                if (laterServerList) serverList = *std::exchange(laterServerList, std::nullopt);
                return HttpReply::json(200, QByteArray::fromStdString(answer.dump()));
            }
            if (key == "GET /api/me/retention")
                return HttpReply::json(200, QByteArray::fromStdString(retention.dump()));
            // Every presence read answers an empty list, whatever server it names.
            if (r.method == "GET" && r.path().endsWith("/presence")) return HttpReply::json(200, "[]");
            return HttpReply::json(200, "{}");
        });
        store = parts.makeStore(http.url());
        // Set directly, so no sign-in road runs; isAdmin false is what the ordered-steps test
        // relies on for the changelog.
        store->user = User{.id = "u1", .username = "ann", .isAdmin = false};
        store->e2ee = fake;
    }

    // The open server, with one open text channel.
    void open(const QString& serverId, bool encrypted = true)
    {
        // The open copy always has the role "member", whatever role serverList gives that server.
        ServerSummary summary = ServerSummary::fromJson(summaryJson(serverId, "member", encrypted));
        const Channel c = textChannel("c-" + serverId, serverId);
        store->current = ServerDetail{.summary = summary, .categories = {}, .channels = {c}};
        store->channel = c;
        // Only an empty list gets this summary; a list already loaded keeps its own entry, which
        // is a separate copy from store->current.
        if (store->servers.empty()) store->servers = {summary};
    }

    // Counts requests matching method and path exactly, so "/api/servers" never counts
    // "/api/servers/s1/presence".
    int requestsTo(const QByteArray& method, const QByteArray& path) const
    {
        int n = 0;
        for (const auto& r : http.requests()) n += r.method == method && r.path() == path;
        return n;
    }

    void loadList() { runTask(store->loadServers()); }
};

TEST_F(Upkeep, WithoutEncryptionAPassDoesNothing)
{
    // Without an e2ee the pass must send nothing, not even its server-list reload.
    store->e2ee.reset();
    runTask(store->_encryptionHousekeeping());
    EXPECT_TRUE(http.requests().empty());
    EXPECT_TRUE(fake->calls.isEmpty());
}

TEST_F(Upkeep, APassRunsItsStepsInOrder)
{
    // s1 to encrypt, s2 held, s3 joinable, s4 without group information yet,
    // s5 neither managed nor encrypted.
    serverList = Json::array({summaryJson("s1", "owner", false), summaryJson("s2", "member", true),
                              summaryJson("s3", "member", true), summaryJson("s4", "member", true),
                              summaryJson("s5", "member", false)});
    fake->held = {"s2"};
    // s4 is neither held nor joinable, so its selfJoin answers false and no sync follows for it.
    fake->joinable = {"s3"};

    runTask(store->_encryptionHousekeeping());

    // Welcomes first, then the encryption of s1, the one unencrypted server with a managing role,
    // then in list order sync, adminWork and publishJoinKit for held servers or selfJoin for the
    // rest, and last the key top-up and the purge; s5 never appears.
    EXPECT_EQ(fake->calls, QStringList({
                               "acceptWelcomes",
                               "createGroup s1",
                               "adminWork s1",  // started by the encryption of s1
                               // s1 is marked encrypted locally, so the
                               // per-server step takes it too
                               "sync s1",
                               "adminWork s1",
                               "publishJoinKit s1",
                               "sync s2",
                               "adminWork s2",
                               "publishJoinKit s2",
                               "selfJoin s3",
                               "sync s3",
                               "adminWork s3",
                               "publishJoinKit s3",
                               "selfJoin s4",
                               "topUpKeyPackages",
                               "purgeExpired",
                           }));
    // The purge reads retention exactly once per pass.
    EXPECT_EQ(requestsTo("GET", "/api/me/retention"), 1);
    // Not a global admin: the release notes are none of this client's business.
    EXPECT_TRUE(store->changelogDone);
    // Together with the flag above: the changelog step counts as done without posting anything.
    EXPECT_EQ(requestsTo("POST", "/api/admin/changelog/1.04"), 0);
}

TEST_F(Upkeep, ThePassWalksTheListAsItWasWhenTheStepBegan)
{
    serverList = Json::array({summaryJson("s3", "member", true), summaryJson("s2", "member", true)});
    fake->held = {"s2"};
    fake->joinable = {"s3"};
    // This first GET runs before laterServerList is set, so the pass's own reload still returns s3
    // and s2; only the reload after s3's self-join loses s2.
    runTask(store->loadServers());
    // The self-join of s3 reloads the list, which by then has lost s2.
    laterServerList = Json::array({summaryJson("s3", "member", true)});
    runTask(store->_encryptionHousekeeping());
    EXPECT_TRUE(fake->calls.contains("publishJoinKit s2"));
    EXPECT_TRUE(fake->calls.contains("publishJoinKit s3"));
}

// One scripted failure and its reach: the named call fails with a 500, and the test checks which
// calls still run and which never do.
struct ScopeCase {
    const char* name;
    QString failingCall;   // scripted on the fake, or "GET /api/..." on the service
    QStringList expected;  // these calls happen
    QStringList absent;    // these do not
};

// Lets gtest print the case's name rather than its bytes when a case fails.
void PrintTo(const ScopeCase& c, std::ostream* os) { *os << c.name; }

class FailureScope : public Upkeep, public ::testing::WithParamInterface<ScopeCase> {};

TEST_P(FailureScope, EndsThePassOrMovesOnToTheNextServer)
{
    const ScopeCase& c = GetParam();
    serverList = Json::array(
        {summaryJson("s1", "owner", false), summaryJson("s2", "member", true), summaryJson("s3", "member", true)});
    fake->held = {"s2"};
    fake->joinable = {"s3"};
    // Service failures are keyed by method and path; anything else is a call text on the fake,
    // whose record() adds the call before throwing, so the failing call itself still appears in
    // calls.
    if (c.failingCall.startsWith("GET ")) {
        forced[c.failingCall.toUtf8()] = HttpReply::json(500, R"({"error":"down"})");
    } else {
        fake->failOn[c.failingCall] = [] { throw ApiException(500, "down"); };
    }
    // Reversed server order when s3 has to fail before s2 is reached.
    if (c.failingCall == "selfJoin s3")
        serverList = Json::array({summaryJson("s3", "member", true), summaryJson("s2", "member", true)});

    // Whatever fails, no exception may leave the pass.
    EXPECT_NO_THROW(runTask(store->_encryptionHousekeeping()));
    for (const QString& call : c.expected)
        EXPECT_TRUE(fake->calls.contains(call))
            << call.toStdString() << " missing from " << fake->calls.join(", ").toStdString();
    for (const QString& call : c.absent)
        EXPECT_FALSE(fake->calls.contains(call)) << call.toStdString() << " should not run";
}

// Read together: a failed reload stops the pass before welcomes; failed welcomes or group creation
// stop it before the key top-up; a failed selfJoin skips only that server's sync; failed sync,
// adminWork or publish leave even the same server's later steps running; a failed top-up or
// retention read stops the purge.
INSTANTIATE_TEST_SUITE_P(
    Upkeep, FailureScope,
    ::testing::Values(
        ScopeCase{"ReloadingTheServers", "GET /api/servers", {}, {"acceptWelcomes"}},
        ScopeCase{"AcceptingWelcomes", "acceptWelcomes", {"acceptWelcomes"}, {"createGroup s1", "topUpKeyPackages"}},
        ScopeCase{"CreatingAGroup", "createGroup s1", {"createGroup s1"}, {"sync s2", "topUpKeyPackages"}},
        ScopeCase{"SelfJoiningOneServer",
                  "selfJoin s3",
                  {"selfJoin s3", "publishJoinKit s2", "topUpKeyPackages"},
                  {"sync s3"}},
        ScopeCase{"SyncingOneServer",
                  "sync s2",
                  {"adminWork s2", "publishJoinKit s2", "publishJoinKit s3", "topUpKeyPackages"},
                  {}},
        ScopeCase{
            "AdminWorkOfOneServer", "adminWork s2", {"publishJoinKit s2", "publishJoinKit s3", "topUpKeyPackages"}, {}},
        ScopeCase{"PublishingOneServer", "publishJoinKit s2", {"publishJoinKit s3", "topUpKeyPackages"}, {}},
        ScopeCase{"ToppingUpKeyPackages", "topUpKeyPackages", {"topUpKeyPackages"}, {"purgeExpired"}},
        ScopeCase{"ReadingRetention", "GET /api/me/retention", {"topUpKeyPackages"}, {"purgeExpired"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A 409 from createGroup is expected to trigger a second server-list GET instead of marking s1
// encrypted, and adminWork must not follow.
TEST_F(Upkeep, AGroupTheServiceAlreadyHasReloadsTheListInsteadOfMarkingIt)
{
    serverList = Json::array({summaryJson("s1", "owner", false)});
    fake->failOn["createGroup s1"] = [] { throw ApiException(409, "This server already has a group"); };
    loadList();
    runTask(store->_encryptIfNeeded("s1"));
    EXPECT_EQ(requestsTo("GET", "/api/servers"), 2);
    EXPECT_FALSE(store->servers.at(0).encrypted);
    EXPECT_FALSE(fake->calls.contains("adminWork s1"));

    // In a pass it does not end the pass; the next pass sees what the
    // service says now.
    serverList = Json::array({summaryJson("s1", "owner", true)});
    fake->failOn.clear();
    fake->held = {"s1"};
    runTask(store->_encryptionHousekeeping());
    EXPECT_TRUE(fake->calls.contains("publishJoinKit s1"));
    EXPECT_EQ(fake->calls.count("createGroup s1"), 1);
}

// Of m (member), a (admin), e (owner, already encrypted) and an id not in the list, only a gets a
// group.
TEST_F(Upkeep, OnlyManagersEncryptAServer)
{
    serverList = Json::array(
        {summaryJson("m", "member", false), summaryJson("a", "admin", false), summaryJson("e", "owner", true)});
    loadList();
    for (const char* id : {"m", "a", "e", "unknown"}) runTask(store->_encryptIfNeeded(id));
    EXPECT_EQ(fake->calls, QStringList({"createGroup a", "adminWork a"}));
    // Index 1 is "a": the loaded list is expected to keep serverList's order.
    EXPECT_TRUE(store->servers.at(1).encrypted);
    EXPECT_FALSE(store->servers.at(0).encrypted);
}

TEST_F(Upkeep, EncryptingTheOpenServerFillsItsOpenChannel)
{
    serverList = Json::array({summaryJson("s1", "owner", false)});
    loadList();
    open("s1", false);
    // Keyed by server and channel id, matching the "c-s1" channel open() made.
    fake->heldMessages[{"s1", "c-s1"}] = {message("c-s1", 1)};
    runTask(store->_encryptIfNeeded("s1"));
    EXPECT_TRUE(store->current->summary.encrypted);
    ASSERT_EQ(store->messages.at("c-s1").size(), 1u);
    // Chatting depends on the open server now being encrypted in store->current, not just in the
    // list.
    EXPECT_TRUE(store->canChatInCurrentServer());
}

TEST_F(Upkeep, SyncFailuresBecomeNoticesEvenForServersThatAreNotOpen)
{
    struct Case {
        std::function<void()> fail;
        QString notice;
    };
    // Each failure kind becomes one notice, "Encryption problem: " followed by the failure text,
    // although s2 is not the open server.
    const std::vector<Case> cases{
        {[] { throw ApiException(503, "Service unavailable"); }, "Encryption problem: Service unavailable"},
        {[] { throw E2eeException("This device couldn't rejoin the group."); },
         "Encryption problem: This device couldn't rejoin the group."},
        // The binding's failures carry their type and the library's text.
        {[] { throw std::runtime_error("CryptoLibException(MLS error: bad epoch)"); },
         "Encryption problem: CryptoLibException(MLS error: bad epoch)"},
    };
    open("open-one");
    fake->held = {"s2"};
    QSignalSpy notices(store.get(), &ChatStore::notices);
    for (const Case& c : cases) {
        fake->failOn["sync s2"] = c.fail;
        EXPECT_NO_THROW(runTask(store->_syncEncrypted("s2")));
        ASSERT_FALSE(notices.isEmpty());
        // takeFirst removes the notice, so a second notice from an earlier case would make a later
        // case compare the wrong text.
        EXPECT_EQ(notices.takeFirst().at(0).toString(), c.notice);
    }
}

// A sync of an E2ee the store has let go of may still fail afterwards (a
// disposed one stops with "Encryption has stopped for this sign-in"); that is
// no news to the user of this store.
TEST_F(Upkeep, AFailingSyncOfAnE2eeTheStoreLetGoOfPostsNothing)
{
    struct Case {
        const char* name;
        std::function<void(ChatStore&)> letGo;
    };
    const std::vector<Case> cases{
        {"signed out", [](ChatStore& s) { runTask(s.logout()); }},
        {"signed in anew", [](ChatStore& s) { s.e2ee = std::make_shared<FakeE2ee>(); }},
    };
    for (const Case& c : cases) {
        // A new store per case, so the first case's logout does not carry into the second.
        store = parts.makeStore(http.url());
        store->user = User{.id = "u1", .username = "ann", .isAdmin = false};
        fake = std::make_shared<FakeE2ee>();
        store->e2ee = fake;
        fake->held = {"s2"};
        // sync s2 first sleeps a second on this clock, so letGo runs while the sync waits;
        // advancing the clock lets it record the call and throw.
        fake->slowClock = parts.clock;
        fake->slowCalls = {"sync s2"};
        fake->failOn["sync s2"] = [] { throw E2eeException("Encryption has stopped for this sign-in"); };
        QSignalSpy notices(store.get(), &ChatStore::notices);

        auto sync = store->_syncEncrypted("s2");
        c.letGo(*store);
        parts.clock->advance(std::chrono::seconds(1));
        runTask(std::move(sync));

        EXPECT_TRUE(fake->calls.contains("sync s2")) << c.name;
        // The failing sync still ran, but since the store no longer uses that e2ee, no notice may
        // follow.
        EXPECT_TRUE(notices.isEmpty()) << c.name << ": " << notices.value(0).value(0).toString().toStdString();
    }
}

TEST_F(Upkeep, SyncShowsChangesAndSharesPresenceOnlyInANewEpoch)
{
    open("s1");
    // An existing entry marks c-other as opened before; c-never has none, so its held message must
    // not appear.
    store->messages["c-other"] = {};  // opened before: refreshed too
    store->current->channels.push_back(textChannel("c-other", "s1"));
    store->current->channels.push_back(textChannel("c-never", "s1"));
    fake->held = {"s1"};
    fake->syncChanges = {"s1"};
    fake->heldMessages[{"s1", "c-s1"}] = {message("c-s1", 1), message("c-s1", 2)};
    fake->heldMessages[{"s1", "c-never"}] = {message("c-never", 3)};
    fake->epochs["s1"] = 4;
    // Equal to the fake's epoch 4, so the first sync shares no presence.
    store->presenceEpochs["s1"] = 4;

    runTask(store->_syncEncrypted("s1"));
    EXPECT_EQ(store->messages.at("c-s1").size(), 2u);
    EXPECT_EQ(store->messages.count("c-other"), 1u);
    EXPECT_EQ(store->messages.count("c-never"), 0u);  // never opened: stays absent
    EXPECT_EQ(requestsTo("POST", "/api/servers/s1/presence"), 0);

    // The epoch now differs from the one last shared, so one POST follows and, as s1 is open, one
    // presence GET.
    fake->epochs["s1"] = 5;  // a commit moved the group on
    runTask(store->_syncEncrypted("s1"));
    EXPECT_EQ(requestsTo("POST", "/api/servers/s1/presence"), 1);
    EXPECT_EQ(requestsTo("GET", "/api/servers/s1/presence"), 1);  // the open server reloads what others shared

    // Without a held group nothing is synced.
    fake->calls.clear();
    // The fake holds no "not-held" group, so the store must not even call sync.
    runTask(store->_syncEncrypted("not-held"));
    EXPECT_TRUE(fake->calls.isEmpty());
}

TEST_F(Upkeep, SelfJoiningTheOpenServerSyncsAndShowsIt)
{
    serverList = Json::array({summaryJson("s1", "member", true)});
    open("s1");
    fake->joinable = {"s1"};
    fake->heldMessages[{"s1", "c-s1"}] = {message("c-s1", 1)};
    EXPECT_TRUE(runTask(store->_selfJoin("s1")));
    EXPECT_EQ(fake->calls, QStringList({"selfJoin s1", "sync s1"}));
    // One list reload follows the successful join.
    EXPECT_EQ(requestsTo("GET", "/api/servers"), 1);
    EXPECT_EQ(store->messages.at("c-s1").size(), 1u);

    // Already held: nothing to do; no group information yet: false.
    fake->calls.clear();
    // s1 is now held, so the store returns true without calling selfJoin; s2 is not joinable, so
    // selfJoin is called and answers false; with no e2ee the answer is false.
    EXPECT_TRUE(runTask(store->_selfJoin("s1")));
    EXPECT_FALSE(runTask(store->_selfJoin("s2")));
    EXPECT_EQ(fake->calls, QStringList({"selfJoin s2"}));
    store->e2ee.reset();
    EXPECT_FALSE(runTask(store->_selfJoin("s1")));
}

TEST_F(Upkeep, AdminWorkRunsOnlyForHeldEncryptedServersAndNeverFails)
{
    serverList = Json::array({summaryJson("plain", "owner", false), summaryJson("locked", "member", true),
                              summaryJson("held", "member", true)});
    loadList();
    fake->held = {"plain", "held"};
    // plain is held but unencrypted, locked is encrypted but not held, unknown is not listed; only
    // held qualifies.
    for (const char* id : {"plain", "locked", "held", "unknown"}) runTask(store->_adminWork(id));
    EXPECT_EQ(fake->calls, QStringList({"adminWork held"}));

    fake->failOn["adminWork held"] = [] { throw ApiException(500, "down"); };
    // A failing adminWork is absorbed, never rethrown.
    EXPECT_NO_THROW(runTask(store->_adminWork("held")));
}

TEST_F(Upkeep, WelcomesReloadTheListAndShowTheJoinedServer)
{
    serverList = Json::array({summaryJson("s1", "member", true)});
    open("s1");
    fake->welcomes = {"s1"};
    fake->heldMessages[{"s1", "c-s1"}] = {message("c-s1", 9)};
    runTask(store->_encryptionHousekeeping());
    // Two GETs: the pass's own reload and one after the welcome joined s1.
    EXPECT_EQ(requestsTo("GET", "/api/servers"), 2);
    EXPECT_EQ(store->messages.at("c-s1").size(), 1u);
    // The welcome put s1 into held, so the pass skips its selfJoin.
    EXPECT_FALSE(fake->calls.contains("selfJoin s1"));  // held by the welcome
}

TEST_F(Upkeep, PurgingReadsRetentionAndRefreshesTheOpenServer)
{
    open("s1");
    fake->held = {"s1"};
    fake->purgeChanges = {"s1"};
    fake->heldMessages[{"s1", "c-s1"}] = {message("c-s1", 2)};

    // With no retention rows the fake answers no changed servers, so no channel is refreshed.
    runTask(store->_purgeExpired());  // an empty list purges nothing
    ASSERT_EQ(fake->purgeRequests.size(), 1u);
    EXPECT_TRUE(fake->purgeRequests[0].empty());
    EXPECT_EQ(store->messages.count("c-s1"), 0u);

    retention =
        Json::array({Json{{"channel_id", "c-s1"}, {"seconds", 60}}, Json{{"channel_id", "c-x"}, {"seconds", 3600}},
                     Json{{"channel_id", "c-s1"}, {"seconds", 30}}});
    runTask(store->_purgeExpired());
    ASSERT_EQ(fake->purgeRequests.size(), 2u);
    // Duplicate rows for one channel keep the shorter period: c-s1 at 60 and 30 seconds becomes
    // 30; c-x stays 3600.
    EXPECT_EQ(fake->purgeRequests[1], (std::map<QString, int64_t>{{"c-s1", 30}, {"c-x", 3600}}));
    EXPECT_EQ(store->messages.at("c-s1").size(), 1u);

    retention = Json::array({Json{{"channel_id", "c-s1"}}});  // malformed: the caller hears of it
    // A row without seconds surfaces as a FormatError from _purgeExpired rather than being
    // skipped.
    EXPECT_THROW(runTask(store->_purgeExpired()), FormatError);
}

}  // namespace
}  // namespace velmarth
