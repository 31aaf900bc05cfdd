/*
 * Tests ApiClient against a local HttpFixture server. Each test either queues one canned reply per
 * request with enqueue() or answers every request with setHandler(), runs one client call to
 * completion with runTask, and then checks the request the server recorded (method, target, body,
 * headers) or the exception the call threw. ApiClientTest owns the fixture, a
 * QNetworkAccessManager and a client whose update hook appends each call to mustUpdateCalls, so a
 * test can assert whether a 426 reached the hook. A few tests build their own client or server
 * when they need a fresh connection pool, a redirect target or an address where nothing listens.
 */
#include "api.h"
#include "http_fixture.h"
#include "run_task.h"

#include <QNetworkAccessManager>
#include <gtest/gtest.h>

#include <variant>

namespace velmarth {
namespace {

using testing::HttpFixture;
using testing::HttpReply;
using testing::HttpRequest;
using testing::runTask;

class ApiClientTest : public ::testing::Test {
protected:
    HttpFixture server;
    QNetworkAccessManager http;
    std::vector<std::optional<QString>> mustUpdateCalls;
    // Declared after server, http and mustUpdateCalls, so those members are built first; the
    // client keeps a reference to http and reads server.url() while it is constructed.
    ApiClient api{http, server.url(), [this](const std::optional<QString>& v) { mustUpdateCalls.push_back(v); }};

    // Only valid once at least one request has reached the server, because back() on an empty list
    // is undefined.
    const HttpRequest& lastRequest() const { return server.requests().back(); }

    // Our own headers, lower case, in the order they were sent.
    std::vector<QByteArray> ownHeaders() const
    {
        // Keeps only the four headers the client sets itself and drops any the HTTP library adds,
        // so the comparisons check both the set and its order.
        std::vector<QByteArray> names;
        for (const QByteArray& n : lastRequest().headerNames())
            if (n == "content-type" || n == "authorization" || n == "x-device-id" || n == "x-app-version")
                names.push_back(n);
        return names;
    }
};

// Runs one request of each kind; every one must send the same header set.
using Send = std::function<QCoro::Task<Json>(ApiClient&)>;
// The tests built on this list expect Content-Type: application/json even on GET and DELETE, which
// send no body.
const std::vector<std::pair<const char*, Send>> kEveryMethod = {
    {"GET", [](ApiClient& a) { return a.get("/me"); }},
    {"POST", [](ApiClient& a) { return a.post("/me"); }},
    {"PUT", [](ApiClient& a) { return a.put("/me", Json::object()); }},
    {"PATCH", [](ApiClient& a) { return a.patch("/me", Json::object()); }},
    {"DELETE", [](ApiClient& a) { return a.del("/me"); }},
};

TEST_F(ApiClientTest, HeadersWithoutSession)
{
    for (const auto& [method, send] : kEveryMethod) {
        // One queued reply per request; the loop sends exactly one request each time round.
        server.enqueue(HttpReply::json(200, "{}"));
        runTask(send(api));
        EXPECT_EQ(lastRequest().method, method);
        EXPECT_EQ(ownHeaders(), (std::vector<QByteArray>{"content-type", "x-app-version"})) << method;
        EXPECT_EQ(lastRequest().header("Content-Type"), "application/json") << method;
        EXPECT_EQ(lastRequest().header("X-App-Version"), "1.04") << method;
    }
}

TEST_F(ApiClientTest, HeadersWithTokenAndDeviceInOrder)
{
    // With both set, the expected order places authorization and x-device-id between content-type
    // and x-app-version.
    api.token = "tok-123";
    api.deviceId = "dev-9";
    for (const auto& [method, send] : kEveryMethod) {
        server.enqueue(HttpReply::json(200, "{}"));
        runTask(send(api));
        EXPECT_EQ(ownHeaders(),
                  (std::vector<QByteArray>{"content-type", "authorization", "x-device-id", "x-app-version"}))
            << method;
        EXPECT_EQ(lastRequest().header("Authorization"), "Bearer tok-123");
        EXPECT_EQ(lastRequest().header("X-Device-Id"), "dev-9");
    }
}

TEST_F(ApiClientTest, HeadersFollowChangesBetweenRequests)
{
    api.deviceId = "dev-9";
    server.enqueue(HttpReply::json(200, "{}"));
    runTask(api.get("/me"));
    EXPECT_EQ(ownHeaders(), (std::vector<QByteArray>{"content-type", "x-device-id", "x-app-version"}));

    // The header set is taken from token and deviceId when each request starts: clearing deviceId
    // drops X-Device-Id, and setting token adds Authorization.
    api.deviceId.reset();
    api.token = "tok";
    server.enqueue(HttpReply::json(200, "{}"));
    runTask(api.get("/me"));
    EXPECT_EQ(ownHeaders(), (std::vector<QByteArray>{"content-type", "authorization", "x-app-version"}));
}

TEST_F(ApiClientTest, BodiesAndPaths)
{
    // A handler answers any number of requests, so the queue does not need one entry per call
    // below.
    server.setHandler([](const HttpRequest&) { return HttpReply::json(200, "{}"); });

    // Every path is sent under /api, and post() with no body sends the two bytes {}.
    runTask(api.post("/auth/logout"));
    EXPECT_EQ(lastRequest().target, "/api/auth/logout");
    EXPECT_EQ(lastRequest().body, "{}");

    runTask(api.post("/auth/login", Json{{"username", "ann"}, {"password", "pw é"}}));
    EXPECT_EQ(lastRequest().body, R"({"username":"ann","password":"pw é"})");

    runTask(api.patch("/servers/s1/channels/c1", Json{{"retention_seconds", 3600}}));
    EXPECT_EQ(lastRequest().method, "PATCH");
    EXPECT_EQ(lastRequest().body, R"({"retention_seconds":3600})");

    runTask(api.put("/x", Json{{"b", 1}, {"a", 2}}));
    // Keys keep their insertion order, b before a, so Json does not sort object keys.
    EXPECT_EQ(lastRequest().body, R"({"b":1,"a":2})");

    runTask(api.get("/servers"));
    EXPECT_EQ(lastRequest().target, "/api/servers");
    EXPECT_TRUE(lastRequest().body.isEmpty());

    runTask(api.del("/servers/s1/members/u1"));
    EXPECT_EQ(lastRequest().method, "DELETE");
    EXPECT_EQ(lastRequest().target, "/api/servers/s1/members/u1");
    EXPECT_TRUE(lastRequest().body.isEmpty());
}

TEST_F(ApiClientTest, QueryParameters)
{
    server.setHandler([](const HttpRequest&) { return HttpReply::json(200, "[]"); });

    // A query written into the path is passed through unchanged when no Query is given.
    runTask(api.get("/admin/reports?all=false"));
    EXPECT_EQ(lastRequest().target, "/api/admin/reports?all=false");

    runTask(api.get("/search", ApiClient::Query{{"q", "a+b&c=d é"}, {"n", "1"}}));
    // Traced: + becomes %2B, & becomes %26, = becomes %3D, a space becomes %20 (not +), and é
    // becomes its UTF-8 bytes %C3%A9.
    EXPECT_EQ(lastRequest().target, "/api/search?q=a%2Bb%26c%3Dd%20%C3%A9&n=1");

    // Given parameters replace a query in the path.
    runTask(api.get("/admin/reports?all=false", ApiClient::Query{{"all", "true"}}));
    // The given Query replaces all=false instead of being appended to it.
    EXPECT_EQ(lastRequest().target, "/api/admin/reports?all=true");
}

TEST_F(ApiClientTest, IdsArePercentEncodedAsOnePathSegment)
{
    server.setHandler([](const HttpRequest&) { return HttpReply::json(200, "[]"); });
    // /, ?, #, space, % and é are all encoded, so the id stays one segment and nothing in it
    // starts a query or fragment.
    runTask(api.get("/servers/" + pathSegment("a/b?c#d e%é") + "/members"));
    EXPECT_EQ(lastRequest().path(), "/api/servers/a%2Fb%3Fc%23d%20e%25%C3%A9/members");
    // The encoded ? does not start a query.
    EXPECT_TRUE(lastRequest().query().isEmpty());

    // Unreserved characters (letters, digits, - . _ ~) pass through unchanged.
    EXPECT_EQ(pathSegment("3f2a-9c1b_x.y~z"), "3f2a-9c1b_x.y~z");
    // These three ids throw, whatever encoding could be applied.
    for (const char* id : {"", ".", ".."}) EXPECT_THROW(pathSegment(id), std::invalid_argument) << id;
}

TEST_F(ApiClientTest, RawBytes)
{
    // The explicit length of 10 is needed because the data starts with a NUL byte; without it,
    // construction from a char pointer would stop at that byte and leave the array empty.
    const QByteArray blob("\x00\x01\xff sealed", 10);
    server.enqueue(HttpReply::text(200, blob, "application/octet-stream"));
    EXPECT_EQ(runTask(api.getBytes("/attachments/a1")), blob);

    server.enqueue(HttpReply::json(200, R"({"id": "a2"})"));
    // postBytes decodes a JSON reply like the JSON calls do, and percent-encodes its query: "t 1"
    // is sent as t%201.
    const Json reply = runTask(api.postBytes("/attachments", blob, ApiClient::Query{{"ticket", "t 1"}}));
    EXPECT_EQ(reply["id"], "a2");
    EXPECT_EQ(lastRequest().method, "POST");
    EXPECT_EQ(lastRequest().target, "/api/attachments?ticket=t%201");
    EXPECT_EQ(lastRequest().body, blob);
    EXPECT_EQ(lastRequest().header("Content-Type"), "application/octet-stream");
    // Raw bytes replace the JSON content type with application/octet-stream; no session headers
    // are sent because token and deviceId are unset in this test.
    EXPECT_EQ(ownHeaders(), (std::vector<QByteArray>{"content-type", "x-app-version"}));

    // getBytes reads an error reply's "error" text just as get() does, even though a successful
    // reply is raw bytes.
    server.enqueue(HttpReply::json(404, R"({"error": "No such attachment"})"));
    try {
        runTask(api.getBytes("/attachments/gone"));
        ADD_FAILURE() << "no failure";
    } catch (const ApiException& e) {
        EXPECT_EQ(e.statusCode(), 404);
        EXPECT_EQ(e.message(), "No such attachment");
    }
}

struct ReplyCase {
    const char* name;
    HttpReply reply;
    // The decoded value, or the failure: an ApiException's status and text,
    // or a FormatError (status 0).
    std::variant<Json, std::pair<int, const char*>> expected;
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
std::ostream& operator<<(std::ostream& os, const ReplyCase& c) { return os << c.name; }

class ApiReplies : public ApiClientTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ApiReplies, DecodedOrFailed)
{
    const ReplyCase& c = GetParam();
    server.enqueue(c.reply);
    if (const Json* value = std::get_if<Json>(&c.expected)) {
        EXPECT_EQ(runTask(api.get("/x")), *value);
    } else {
        const auto [status, message] = std::get<std::pair<int, const char*>>(c.expected);
        try {
            runTask(api.get("/x"));
            ADD_FAILURE() << "no failure";
        } catch (const ApiException& e) {
            EXPECT_EQ(e.statusCode(), status);
            EXPECT_EQ(e.message(), message);
            // what() carries the same text as message(), since the tests compare it directly
            // against the user-facing string.
            EXPECT_STREQ(e.what(), message);
        } catch (const FormatError&) {
            // Reached only for a 2xx body that is not JSON; a FormatError expected for any other
            // status fails here.
            EXPECT_EQ(status, 0) << "format error";
        }
    }
    // No status other than 426 calls the update hook, including 401, 403 and 5xx replies.
    EXPECT_TRUE(mustUpdateCalls.empty());
}

using Failure = std::pair<int, const char*>;

// 200, 201 and 204 decode their body, and an empty body gives null Json. A non-JSON 2xx body fails
// with FormatError. An error reply uses its "error" value only when that value is a string in an
// object; anything else, such as a number, an empty object, a list, no body, plain text or an HTML
// proxy page, gives "Request failed (N)". Test names come from ReplyCase::name, which gtest
// accepts only with letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApiReplies,
    ::testing::Values(
        ReplyCase{"ObjectReply", HttpReply::json(200, R"({"b": 1, "a": [true]})"), Json{{"b", 1}, {"a", {true}}}},
        ReplyCase{"ListReply", HttpReply::json(201, "[1, 2]"), Json{1, 2}},
        ReplyCase{"NoContent", HttpReply::json(204, ""), Json()},
        ReplyCase{"EmptyOk", HttpReply::json(200, ""), Json()},
        ReplyCase{"HtmlOnSuccess", HttpReply::text(200, "<html>hi</html>", "text/html"), Failure{0, ""}},
        ReplyCase{"ErrorText", HttpReply::json(403, R"({"error": "Only admins can do that"})"),
                  Failure{403, "Only admins can do that"}},
        ReplyCase{"ErrorNotText", HttpReply::json(403, R"({"error": 5})"), Failure{403, "Request failed (403)"}},
        ReplyCase{"ErrorEmptyObject", HttpReply::json(403, "{}"), Failure{403, "Request failed (403)"}},
        ReplyCase{"ErrorList", HttpReply::json(409, R"(["error"])"), Failure{409, "Request failed (409)"}},
        ReplyCase{"ErrorNoBody", HttpReply::json(404, ""), Failure{404, "Request failed (404)"}},
        ReplyCase{"PlainText401", HttpReply::text(401, "Unauthorized"), Failure{401, "Request failed (401)"}},
        ReplyCase{"ProxyPage502", HttpReply::text(502, "<html><h1>Bad Gateway</h1></html>", "text/html"),
                  Failure{502, "Request failed (502)"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApiClientTest, UpgradeRequiredTellsTheHookThenFails)
{
    struct Case {
        HttpReply reply;
        std::optional<QString> version;
        const char* message;
    };
    // The hook gets the version only when "update_required" is a string in an object; a number, a
    // list, plain text or no body give nullopt. The message still follows the usual "error" rule.
    const Case cases[] = {
        {HttpReply::json(426, R"({"error": "Please update", "update_required": "1.05"})"), "1.05", "Please update"},
        {HttpReply::json(426, ""), std::nullopt, "Request failed (426)"},
        {HttpReply::json(426, R"({"update_required": 105})"), std::nullopt, "Request failed (426)"},
        {HttpReply::json(426, R"(["1.05"])"), std::nullopt, "Request failed (426)"},
        {HttpReply::text(426, "Upgrade Required"), std::nullopt, "Request failed (426)"},
    };
    for (const Case& c : cases) {
        // Cleared each round, so each case must leave exactly one call behind.
        mustUpdateCalls.clear();
        server.enqueue(c.reply);
        try {
            runTask(api.post("/auth/login", Json{{"username", "ann"}}));
            ADD_FAILURE() << "no failure";
        } catch (const ApiException& e) {
            EXPECT_EQ(e.statusCode(), 426);
            EXPECT_EQ(e.message(), c.message);
        }
        // The hook runs once for every 426, even when no version can be read, and before the call
        // fails.
        EXPECT_EQ(mustUpdateCalls, std::vector<std::optional<QString>>{c.version}) << c.reply.body.toStdString();
    }
}

// What a user reads after "Couldn't send: " must say what happened; Qt
// calls a connection dropped under a request that goes out once "Unknown
// error".
TEST_F(ApiClientTest, ADroppedConnectionFailsWithASentenceAndMayHaveArrived)
{
    // Every request on this server loses its connection before any reply is sent.
    server.setHandler([](const HttpRequest&) { return HttpReply::dropConnection(); });
    const std::vector<std::pair<const char*, Send>> sends = {
        {"GET", [](ApiClient& a) { return a.get("/me"); }},
        {"GET bytes",
         [](ApiClient& a) -> QCoro::Task<Json> {
             co_await a.getBytes("/attachments/a1");
             co_return Json();
         }},
        {"POST",
         [](ApiClient& a) {
             return a.post("/servers/s1/mls/messages", Json{{"data", "AAAA"}});
         }},
    };
    for (const auto& [name, send] : sends) {
        try {
            runTask(send(api));
            ADD_FAILURE() << name << ": no failure";
        } catch (const NetworkError& e) {
            EXPECT_STREQ(e.what(), "The connection dropped before the service answered") << name;
            // A dropped connection leaves open whether the service acted, so mayHaveArrived stays
            // true.
            EXPECT_TRUE(e.mayHaveArrived()) << name;
        }
    }
}

// The service may have acted on a request whose connection closed before the
// reply: sent again, a message would be posted twice or an applied commit
// refused. A request with a body goes out once and the call fails.
TEST_F(ApiClientTest, RequestsWithABodyAreNotSentAgainAfterADroppedConnection)
{
    server.setHandler([](const HttpRequest&) { return HttpReply::dropConnection(); });
    const std::vector<std::pair<const char*, Send>> sends = {
        {"POST",
         [](ApiClient& a) {
             return a.post("/servers/s1/mls/messages", Json{{"data", "AAAA"}});
         }},
        {"POST without a body", [](ApiClient& a) { return a.post("/auth/logout"); }},
        {"PUT",
         [](ApiClient& a) {
             return a.put("/servers/s1/mls/group-info", Json{{"epoch", 1}});
         }},
        {"PATCH",
         [](ApiClient& a) {
             return a.patch("/servers/s1/channels/c1", Json{{"name", "x"}});
         }},
        {"POST bytes", [](ApiClient& a) { return a.postBytes("/servers/s1/attachments", "sealed"); }},
    };
    for (const auto& [name, send] : sends) {
        // A fresh client each time: the HTTP client's connections remember
        // how often they have already sent again.
        QNetworkAccessManager fresh;
        // The empty update hook is acceptable here because a dropped connection never produces a
        // 426.
        ApiClient client(fresh, server.url(), {});
        const size_t before = server.requests().size();
        EXPECT_THROW(runTask(send(client)), NetworkError) << name;
        // Exactly one request per call reached the server, counted from before the call so earlier
        // rounds do not count.
        EXPECT_EQ(server.requests().size() - before, 1u) << name;
    }
}

// A redirect is a non-2xx reply like any other: following it would carry the
// session token to wherever it points and turn a POST into a GET that
// "succeeds" without doing anything.
TEST_F(ApiClientTest, RedirectsFailAndAreNotFollowed)
{
    // A second server that the Location header points at; it must end the test without having
    // received a single request.
    HttpFixture elsewhere;
    elsewhere.setHandler([](const HttpRequest&) { return HttpReply::json(200, "{}"); });
    const QByteArray target = elsewhere.url().toUtf8() + "/api/landed";
    struct Case {
        const char* name;
        int status;
        QByteArray body;
        Send send;
        const char* message;
    };
    const Case cases[] = {
        {"GET 302", 302, "", [](ApiClient& a) { return a.get("/me"); }, "Request failed (302)"},
        {"GET 301 with an error text", 301, R"({"error": "Moved"})", [](ApiClient& a) { return a.get("/servers"); },
         "Moved"},
        {"POST 302", 302, "",
         [](ApiClient& a) {
             return a.post("/suggestions", Json{{"title", "t"}});
         },
         "Request failed (302)"},
        {"POST 307", 307, "", [](ApiClient& a) { return a.post("/auth/logout"); }, "Request failed (307)"},
        {"DELETE 308", 308, "", [](ApiClient& a) { return a.del("/servers/s1"); }, "Request failed (308)"},
    };
    api.token = "secret-token";
    for (const Case& c : cases) {
        HttpReply reply = HttpReply::json(c.status, c.body);
        // Every case carries a Location pointing to the other server, so following it would show
        // up in elsewhere.requests().
        reply.headers.emplace_back("Location", target);
        server.enqueue(reply);
        try {
            runTask(c.send(api));
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const ApiException& e) {
            EXPECT_EQ(e.statusCode(), c.status) << c.name;
            // A redirect's "error" text is used like any other failure's, as the 301 case with
            // "Moved" shows.
            EXPECT_EQ(e.message(), c.message) << c.name;
        }
    }
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(ApiClient, AnUnreachableServiceFailsWithASentenceAndTheRequestNeverArrived)
{
    QString url;
    {
        // The fixture is destroyed at the end of this block, so the saved URL points at a port
        // where nothing listens and the connection is refused.
        HttpFixture gone;
        url = gone.url();
    }
    QNetworkAccessManager http;
    ApiClient api(http, url, {});
    try {
        runTask(api.post("/servers/s1/mls/messages", Json{{"data", "AAAA"}}));
        ADD_FAILURE() << "no failure";
    } catch (const NetworkError& e) {
        EXPECT_STREQ(e.what(), "The service refused the connection");
        // A refused connection means the service never saw the request, so mayHaveArrived is
        // false.
        EXPECT_FALSE(e.mayHaveArrived());
    }
}

TEST(ApiClient, WebSocketUriAndInviteLink)
{
    QNetworkAccessManager http;
    const ApiClient secure(http, "https://chat.example", {});
    // https maps to wss, http to ws, and the socket path is /api/ws.
    EXPECT_EQ(secure.webSocketUri(), QUrl("wss://chat.example/api/ws"));
    EXPECT_EQ(secure.inviteLink("abc"), "https://chat.example/#/invite/abc");

    // The trailing slash in this base URL must not lead to a doubled slash in either result.
    const ApiClient local(http, "http://127.0.0.1:8471/", {});
    EXPECT_EQ(local.webSocketUri(), QUrl("ws://127.0.0.1:8471/api/ws"));
    EXPECT_EQ(local.inviteLink("abc"), "http://127.0.0.1:8471/#/invite/abc");
}

TEST(ParseInviteToken, LinksAndBareTokens)
{
    // Twenty characters from letters, digits, _ and -.
    const QString token20 = "Ab3_-xYz0123456789Qw";
    struct Case {
        QString text;
        std::optional<QString> token;
    };
    // Accepted: the bare token with surrounding whitespace, and a link, alone or inside other text
    // or followed by ?x=1. Rejected: 19 characters, a trailing !, two halves split by a space, an
    // empty text, and an upper-case INVITE path.
    const Case cases[] = {
        {token20, token20},
        {"  " + token20 + "\n", token20},
        {"https://chat.example/#/invite/" + token20, token20},
        {"Join us: https://chat.example/#/invite/" + token20 + " see you", token20},
        {"https://chat.example/#/invite/" + token20 + "?x=1", token20},
        {token20.left(19), std::nullopt},
        {"https://chat.example/#/invite/" + token20.left(19), std::nullopt},
        {token20 + "!", std::nullopt},
        {token20.left(10) + " " + token20.left(10), std::nullopt},
        {"", std::nullopt},
        {"https://chat.example/#/INVITE/" + token20, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parseInviteToken(c.text), c.token) << c.text.toStdString();
}

}  // namespace
}  // namespace velmarth
