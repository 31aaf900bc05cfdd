// What the store puts on the wire where the order of keys is fixed, checked
// byte for byte against a recording loopback server.

#include "store_fixture.h"

#include "api.h"
#include "http_fixture.h"
#include "run_task.h"

#include <gtest/gtest.h>

namespace velmarth {
namespace {

using testing::HttpReply;
using testing::HttpRequest;
using testing::runTask;

// Used both inside a pasted invite link and on its own. This lets the register table check that
// the same token reaches the body either way.
const QByteArray kToken = "abcdefghijklmnopqrstuvwxyz0123";

// Points a store at a recording loopback server whose replies are canned per path. Tests then
// compare the recorded request bodies byte for byte with the expected JSON, including its key
// order.
class Requests : public ::testing::Test {
protected:
    testing::HttpFixture http;
    testing::StoreParts parts;
    std::unique_ptr<ChatStore> store;

    void SetUp() override
    {
        // Login and register both hand out "session-1", which the logout test later expects in the
        // Authorization header. Any path not listed gets a 200 with an empty object, so no call in
        // these tests fails on an unknown route.
        http.setHandler([](const HttpRequest& r) {
            const QByteArray path = r.path();
            if (path == "/api/auth/register" || path == "/api/auth/login")
                return HttpReply::json(200, R"({"token":"session-1"})");
            if (path == "/api/me") return HttpReply::json(200, R"({"id":"u1","username":"ann"})");
            if (path == "/api/servers" && r.method == "GET") return HttpReply::json(200, "[]");
            if (path == "/api/servers/s1/invites")
                return HttpReply::json(200, R"({"invite":{"id":"i1","created_by_username":"ann",
                    "created_at":"2026-01-01T00:00:00Z","uses":0},"token":"tok-123"})");
            if (path == "/api/servers/s1/channels")
                return HttpReply::json(200, R"({"id":"c9","server_id":"s1","name":"new","kind":"voice",
                    "position":3})");
            if (path == "/api/servers/s1/members/u2/role")
                return HttpReply::json(200, R"({"user_id":"u2","username":"bob","role":"admin",
                    "joined_at":"2026-01-01T00:00:00Z"})");
            return HttpReply::json(200, "{}");
        });
        store = parts.makeStore(http.url());
    }

    // Collects the body of every recorded request with this method and path, in arrival order.
    // Tests can then assert both how many calls were made and in which order.
    std::vector<QByteArray> bodiesOf(const QByteArray& method, const QByteArray& path) const
    {
        std::vector<QByteArray> out;
        for (const auto& r : http.requests())
            if (r.method == method && r.path() == path) out.push_back(r.body);
        return out;
    }

    // Puts server s1 in place as both the open server and the only list entry, without any
    // request. Its owner u1 matches the id that /api/me returns, and the server operations below
    // address s1's paths.
    void openServer()
    {
        ServerDetail detail;
        detail.summary = ServerSummary{.id = "s1", .name = "S", .ownerId = "u1", .role = "owner"};
        store->current = detail;
        store->servers = {detail.summary};
    }
};

// One row of the register table: what the user pasted into the invite field, and the exact invite
// string expected in the body.
struct RegisterCase {
    const char* name;
    QString pasted;
    QByteArray sentInvite;
};

// Lets gtest name a failing row by its label instead of dumping the struct's bytes.
void PrintTo(const RegisterCase& c, std::ostream* os) { *os << c.name; }

class RegisterInvite : public Requests, public ::testing::WithParamInterface<RegisterCase> {};

// The quote in the password shows that the body escapes it. The keys must come in the order
// username, password, invite, accept_terms. The signed-in user is then taken from the /api/me
// reply.
TEST_P(RegisterInvite, SendsTheBodyInItsKeyOrder)
{
    runTask(store->registerAccount("ann", "pa\"ss", true, GetParam().pasted));
    const auto bodies = bodiesOf("POST", "/api/auth/register");
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0], R"({"username":"ann","password":"pa\"ss","invite":")" + GetParam().sentInvite
                             + R"(","accept_terms":true})");
    EXPECT_EQ(store->user->id, "u1");
}

// In the first row, the link with spaces and a trailing newline reduces to the bare token. In the
// second, the bare token passes unchanged. In the third, text that is not token-shaped is sent
// with only its surrounding whitespace trimmed. The last argument names each instance after its
// row.
INSTANTIATE_TEST_SUITE_P(
    Table, RegisterInvite,
    ::testing::Values(RegisterCase{"pasted_link", "  https://chat.example/#/invite/" + kToken + "\n", kToken},
                      RegisterCase{"bare_token", kToken, kToken},
                      RegisterCase{"no_token_sent_trimmed_as_typed", "  short-one \t", "short-one"}),
    [](const auto& info) { return std::string(info.param.name); });

// Login sends only the username and password. Logout posts an empty object, and it must carry the
// session token handed out by the login.
TEST_F(Requests, LoginAndLogoutBodies)
{
    runTask(store->login("ann", "secret"));
    EXPECT_EQ(bodiesOf("POST", "/api/auth/login"),
              std::vector<QByteArray>{R"({"username":"ann","password":"secret"})"});
    runTask(store->logout());
    EXPECT_EQ(bodiesOf("POST", "/api/auth/logout"), std::vector<QByteArray>{"{}"});
    // The sign-out request still carried the session.
    for (const auto& r : http.requests()) {
        if (r.path() == "/api/auth/logout") {
            EXPECT_EQ(r.header("Authorization"), std::optional<QByteArray>("Bearer session-1"));
        }
    }
}

// Runs twice. On the second run the handler switches the open server to s2 while the create
// request is still in flight. The created channel is opened only when s1 is still the open server
// as its reply arrives.
TEST_F(Requests, ANewTextChannelOpensOnlyWhileItsServerIsOpen)
{
    for (const bool switched : {false, true}) {
        SCOPED_TRACE(switched ? "another server opened meanwhile" : "server still open");
        openServer();
        // Drops the channel left by the previous iteration, so the checks below see only what this
        // createChannel did.
        store->channel.reset();
        // Replaces the fixture's handler for this test. It captures this so the reply can change
        // the store mid-request.
        http.setHandler([this, switched](const HttpRequest& r) {
            if (r.path() != "/api/servers/s1/channels") return HttpReply::json(200, "{}");
            if (switched) {
                ServerDetail other;
                other.summary = ServerSummary{.id = "s2", .name = "T", .ownerId = "u1", .role = "owner"};
                store->current = other;
            }
            return HttpReply::json(200, R"({"id":"c9","server_id":"s1","name":"new","kind":"text","position":3})");
        });
        runTask(store->createChannel("new", "text", std::nullopt));
        if (switched) {
            EXPECT_FALSE(store->channel);
        } else {
            ASSERT_TRUE(store->channel);
            EXPECT_EQ(store->channel->id, "c9");
        }
    }
}

TEST_F(Requests, ServerOperationBodies)
{
    openServer();
    // With no limits, both keys are still sent, as explicit nulls. The returned link is the URL
    // the store was built with + "/#/invite/" + the token from the reply.
    auto created = runTask(store->createInvite(std::nullopt, std::nullopt));
    EXPECT_EQ(created.link, http.url() + "/#/invite/tok-123");
    runTask(store->createInvite(30, 5));
    EXPECT_EQ(bodiesOf("POST", "/api/servers/s1/invites"),
              (std::vector<QByteArray>{R"({"expires_in_minutes":null,"max_uses":null})",
                                       R"({"expires_in_minutes":30,"max_uses":5})"}));

    // category_id is always the last key: null when absent, a string when given.
    runTask(store->createChannel("new", "voice", std::nullopt));
    runTask(store->createChannel("new", "voice", QStringLiteral("k1")));
    EXPECT_EQ(bodiesOf("POST", "/api/servers/s1/channels"),
              (std::vector<QByteArray>{R"({"name":"new","kind":"voice","category_id":null})",
                                       R"({"name":"new","kind":"voice","category_id":"k1"})"}));

    runTask(store->setRole("u2", "admin"));
    EXPECT_EQ(bodiesOf("POST", "/api/servers/s1/members/u2/role"), std::vector<QByteArray>{R"({"role":"admin"})"});

    // Only the id of the suggestion or report is needed, because it forms the request path.
    runTask(store->decideSuggestion(Suggestion{.id = "g1"}, "declined", "No"));
    EXPECT_EQ(bodiesOf("POST", "/api/admin/suggestions/g1"),
              std::vector<QByteArray>{R"({"status":"declined","note":"No"})"});
    runTask(store->resolveReport(Report{.id = "r1"}));
    EXPECT_EQ(bodiesOf("POST", "/api/admin/reports/r1/resolve"), std::vector<QByteArray>{"{}"});
}

// A member id containing a slash is percent-encoded. "../admin" therefore stays inside the members
// segment as "..%2Fadmin" instead of walking up a level.
TEST_F(Requests, IdsInPathsStayOneSegment)
{
    openServer();
    runTask(store->kick("../admin"));
    ASSERT_FALSE(http.requests().empty());
    EXPECT_EQ(http.requests().back().path(), "/api/servers/s1/members/..%2Fadmin");
}

// For a user who is not a global admin, both loads return without any request. For an admin,
// reports are fetched with all=false, then suggestions, in call order.
TEST_F(Requests, InboxLoadsOnlyForGlobalAdmins)
{
    store->user = User{"u1", "ann", false};
    runTask(store->loadReports());
    runTask(store->loadSuggestions());
    EXPECT_TRUE(http.requests().empty());

    store->user = User{"u1", "ann", true};
    http.setHandler([](const HttpRequest&) { return HttpReply::json(200, "[]"); });
    runTask(store->loadReports());
    runTask(store->loadSuggestions());
    ASSERT_EQ(http.requests().size(), 2u);
    EXPECT_EQ(http.requests()[0].target, "/api/admin/reports?all=false");
    EXPECT_EQ(http.requests()[1].target, "/api/admin/suggestions");
}

}  // namespace
}  // namespace velmarth
