// Accounts, sessions, the event socket's handshake and the HTTP edge cases
// every route shares.
#include "test_client.h"

#include <QTcpSocket>

namespace velmarth::devserver::test {
namespace {

using AuthTest = ServiceTest;

// The first account gets is_admin and the owner role in the bootstrap server, while a later one
// sees that server with role "member" and no admin flag.
TEST_F(AuthTest, FirstAccountIsGlobalAdminAndOwnsTheBootstrapServer)
{
    Account first = signUp("first");
    Account second = signUp("second");
    Reply me = call("GET", "/api/me", nullptr, &first);
    EXPECT_EQ(me.status, 200);
    EXPECT_EQ(me.json(), (Json{{"id", first.id}, {"username", "first"}, {"is_admin", true}}));
    EXPECT_FALSE(call("GET", "/api/me", nullptr, &second).json()["is_admin"].get<bool>());

    Reply servers = call("GET", "/api/servers", nullptr, &first);
    ASSERT_EQ(servers.json().size(), 1u);
    EXPECT_EQ(servers.json()[0]["role"], "owner");
    EXPECT_EQ(servers.json()[0]["owner_id"], first.id);
    EXPECT_EQ(call("GET", "/api/servers", nullptr, &second).json()[0]["role"], "member");
}

TEST_F(AuthTest, RegisterRefusesBadInput)
{
    signUp("taken");
    struct Case {
        const char* name;
        Json body;
        int status;
    };
    const std::string invite = bootstrapToken();
    // Each case differs from an acceptable body in one field. A mangled invite answers 404 rather
    // than 400, and "TAKEN" colliding with "taken" gives 409, which shows names are compared
    // without regard to case.
    const Case cases[] = {
        {"terms not accepted",
         {{"username", "bob"}, {"password", "correct horse"}, {"invite", invite}, {"accept_terms", false}},
         400},
        {"terms as text",
         {{"username", "bob"}, {"password", "correct horse"}, {"invite", invite}, {"accept_terms", "yes"}},
         400},
        {"unknown invite",
         {{"username", "bob"}, {"password", "correct horse"}, {"invite", "x" + invite}, {"accept_terms", true}},
         404},
        {"short password",
         {{"username", "bob"}, {"password", "short"}, {"invite", invite}, {"accept_terms", true}},
         400},
        {"bad user name",
         {{"username", "b b"}, {"password", "correct horse"}, {"invite", invite}, {"accept_terms", true}},
         400},
        {"name taken in other case",
         {{"username", "TAKEN"}, {"password", "correct horse"}, {"invite", invite}, {"accept_terms", true}},
         409},
        {"missing invite", {{"username", "bob"}, {"password", "correct horse"}, {"accept_terms", true}}, 400},
    };
    for (const auto& c : cases) {
        Reply r = call("POST", "/api/auth/register", c.body);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        EXPECT_FALSE(r.error().empty()) << c.name;
    }
    // Only "taken" exists afterwards, so none of the refused bodies created an account.
    EXPECT_EQ(server_->service().state().users.size(), 1u);
}

TEST_F(AuthTest, LoginLogoutAndTokens)
{
    Account a = signUp("alice");
    Reply bad = call("POST", "/api/auth/login", Json{{"username", "alice"}, {"password", "wrong password"}});
    EXPECT_EQ(bad.status, 401);
    EXPECT_EQ(bad.error(), "Wrong user name or password");
    // A wrong password and an unknown name give the same text, so the reply doesn't reveal which
    // names exist.
    EXPECT_EQ(call("POST", "/api/auth/login", Json{{"username", "nobody"}, {"password", "wrong password"}}).error(),
              bad.error());

    Reply ok = call("POST", "/api/auth/login", Json{{"username", "ALICE"}, {"password", "correct horse"}});
    ASSERT_EQ(ok.status, 200);
    Account second = a;
    second.token = ok.json()["token"];
    EXPECT_NE(second.token, a.token);
    EXPECT_EQ(second.token.size(), 43u);  // 32 random bytes, base64url

    // Logging out ends only that session's token: the second token then gets 401, while the first
    // still gets 200.
    EXPECT_EQ(call("POST", "/api/auth/logout", Json::object(), &second).status, 204);
    EXPECT_EQ(call("GET", "/api/me", nullptr, &second).status, 401);
    EXPECT_EQ(call("GET", "/api/me", nullptr, &a).status, 200);

    // An account with an empty token is refused just like a request with no token at all.
    Account none;
    EXPECT_EQ(call("GET", "/api/me", nullptr, &none).status, 401);
    EXPECT_EQ(call("GET", "/api/me").status, 401);
}

TEST_F(AuthTest, PasswordsAndTokensAreNotKeptInTheClear)
{
    Account a = signUp("alice");
    // The whole serialized state is searched for the plain password, the session token and the
    // invite token.
    std::string state = server_->service().state().toJson().dump();
    EXPECT_EQ(state.find("correct horse"), std::string::npos);
    EXPECT_EQ(state.find(a.token), std::string::npos);
    EXPECT_EQ(state.find(bootstrapToken()), std::string::npos);
}

TEST_F(AuthTest, MalformedBodiesAnswer400AndChangeNothing)
{
    Account a = signUp("alice");
    const std::pair<const char*, QByteArray> cases[] = {
        {"not json", "{nope"},
        {"array", "[1,2]"},
        {"wrong type", R"({"name": 5})"},
        {"null name", R"({"name": null})"},
    };
    for (const auto& [name, body] : cases) {
        Reply r = raw("POST", "/api/servers", body, "application/json", &a);
        EXPECT_EQ(r.status, 400) << name;
        EXPECT_FALSE(r.error().empty()) << name;
    }
    // Only the bootstrap server exists, so no malformed body created one.
    EXPECT_EQ(server_->service().state().servers.size(), 1u);
}

TEST_F(AuthTest, UnknownRoutesMethodsAndIds)
{
    Account a = signUp("alice");
    // An unknown path answers 404 and a known path with the wrong method 405. An id holding an
    // encoded slash or longer than 64 characters is refused with 400 before lookup, and a
    // well-formed unknown id gives 404.
    EXPECT_EQ(call("GET", "/api/nothing-here", nullptr, &a).status, 404);
    EXPECT_EQ(call("PUT", "/api/me", Json::object(), &a).status, 405);
    EXPECT_EQ(call("GET", "/api/servers/bad%2Fid", nullptr, &a).status, 400);
    EXPECT_EQ(call("GET", "/api/servers/" + std::string(65, 'a'), nullptr, &a).status, 400);
    EXPECT_EQ(call("GET", "/api/servers/unknown", nullptr, &a).status, 404);
}

class SmallBodyTest : public ServiceTest {
    // The limit is shrunk so that an 8000-character name overflows 4096 bytes; the next request at
    // 649 shows the server still serves after the 413.
    void configure(Options& o) override { o.maxBodyBytes = 4096; }
};

TEST_F(SmallBodyTest, OversizedBodyAnswers413)
{
    Account a = signUp("alice");
    std::string name(8000, 'x');
    Reply r = call("POST", "/api/servers", Json{{"name", name}}, &a);
    EXPECT_EQ(r.status, 413);
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(call("GET", "/api/me", nullptr, &a).status, 200);
}

class MinimumVersionTest : public ServiceTest {
    void configure(Options& o) override
    {
        o.minVersion = "1.05";
        o.releaseVersion = "1.05";
    }
};

TEST_F(MinimumVersionTest, OldClientsGet426WithTheVersionToInstall)
{
    Reply r = call("POST", "/api/auth/login", Json{{"username", "a"}, {"password", "b"}});  // sends 1.04
    EXPECT_EQ(r.status, 426);
    EXPECT_EQ(r.json()["update_required"], "1.05");
    Reply ok = raw("GET", "/api/me", {}, "application/json", nullptr, {{"X-App-Version", "1.10"}});
    // A 401 rather than 426 shows that "1.10" passes the gate and the request reaches the sign-in
    // check.
    EXPECT_EQ(ok.status, 401);
    // Outside /api nothing is refused.
    EXPECT_EQ(call("GET", "/release.json").status, 200);
}

TEST_F(AuthTest, KeepAliveServesSeveralRequestsOnOneConnection)
{
    QTcpSocket sock;
    sock.connectToHost("127.0.0.1", server_->port());
    ASSERT_TRUE(sock.waitForConnected(5000));
    // Two pipelined requests; the second closes the connection.
    sock.write("GET /release.json HTTP/1.1\r\nHost: x\r\n\r\n"
               "GET /release.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    QByteArray all;
    (void)waitUntil(
        [&] {
            all += sock.readAll();
            return sock.state() == QAbstractSocket::UnconnectedState || all.count("HTTP/1.1 200") == 2;
        },
        5000);
    EXPECT_EQ(all.count("HTTP/1.1 200 OK"), 2) << all.toStdString();
    EXPECT_TRUE(all.contains("Connection: keep-alive"));
}

TEST_F(AuthTest, SocketAuthenticatesAndRefusesBadTokens)
{
    Account a = signUp("alice");
    auto good = socketFor(a);
    EXPECT_TRUE(good->connected());

    EventSocket bad(QUrl(QString("ws://127.0.0.1:%1/api/ws").arg(server_->port())));
    // A bad token fails authentication and the server closes the socket; a non-JSON text frame
    // sent before auth closes it too.
    EXPECT_FALSE(bad.authenticate("not-a-token"));
    EXPECT_TRUE(bad.waitClosed());

    EventSocket garbage(QUrl(QString("ws://127.0.0.1:%1/api/ws").arg(server_->port())));
    ASSERT_TRUE(waitUntil([&] { return garbage.connected(); }, 5000));
    garbage.sendText("hello");
    EXPECT_TRUE(garbage.waitClosed());

    // Logging out ends the sockets of that session.
    call("POST", "/api/auth/logout", Json::object(), &a);
    EXPECT_TRUE(good->waitClosed());
}

TEST_F(AuthTest, LargeSocketMessagesCloseTheSocket)
{
    Account a = signUp("alice");
    // A well-formed auth frame, only far too long.
    const std::string big = Json{{"type", "auth"}, {"token", a.token}, {"pad", std::string(64 * 1024, 'x')}}.dump();
    struct Case {
        const char* what;
        bool signedIn;
        quint64 frameSize;
    };
    // The same oversized message is sent as one 1 MiB frame or as many 1 KiB frames, both before
    // and after sign-in, so the limit covers the whole message, not a single frame.
    const Case cases[] = {
        {"one large frame before the auth frame", false, 1 << 20},
        {"many small frames before the auth frame", false, 1024},
        {"one large frame after signing in", true, 1 << 20},
        {"many small frames after signing in", true, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EventSocket s(QUrl(QString("ws://127.0.0.1:%1/api/ws").arg(server_->port())));
        if (c.signedIn)
            ASSERT_TRUE(s.authenticate(a.token));
        else
            ASSERT_TRUE(waitUntil([&] { return s.connected(); }, 5000));
        s.setOutgoingFrameSize(c.frameSize);
        s.sendText(big);
        EXPECT_TRUE(s.waitClosed());
    }
    // An auth frame of the usual size still gets through.
    EXPECT_TRUE(socketFor(a)->connected());
}

TEST_F(AuthTest, TermsAndReleaseManifest)
{
    Reply release = call("GET", "/release.json");
    // The manifest's version matches the 1.04 the test client sends by default.
    EXPECT_EQ(release.json(), (Json{{"version", "1.04"}}));
    Reply terms = call("GET", "/terms.txt");
    EXPECT_EQ(terms.status, 200);
    EXPECT_NE(terms.body.find("terms of use"), std::string::npos);
    // rfind at position 0 tests for a prefix, so a charset parameter after "text/plain" still
    // passes.
    EXPECT_EQ(terms.contentType.rfind("text/plain", 0), 0u);
}

}  // namespace
}  // namespace velmarth::devserver::test
