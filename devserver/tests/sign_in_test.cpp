// Signing in under load from strangers: small bodies only, hashing off the
// event loop, a limit on failures per address, and no hint of which user
// names exist.
#include "test_client.h"

#include "secrets.h"

#include <QNetworkReply>

#include <algorithm>

namespace velmarth::devserver::test {
namespace {

class SignInTest : public ServiceTest {
protected:
    void configure(Options& o) override
    {
        o.signInFailuresPerWindow = 3;
        o.signInFailureWindowSeconds = 600;
    }
    Reply login(const std::string& username, const std::string& password)
    {
        return call("POST", "/api/auth/login", Json{{"username", username}, {"password", password}});
    }
};

TEST_F(SignInTest, SignInRoutesTakeOnlySmallBodies)
{
    // Deeply nested and long: refused before any of it is read.
    std::string nested = "{\"username\":" + std::string(64 * 1024, '[');
    for (const char* path : {"/api/auth/login", "/api/auth/register"}) {
        SCOPED_TRACE(path);
        Reply r = raw("POST", path, QByteArray::fromStdString(nested), "application/json");
        EXPECT_EQ(r.status, 413);
    }
    // Other routes keep the general limit.
    Account a = signUp("alice");
    EXPECT_EQ(call("POST", "/api/servers", Json{{"name", "n"}, {"pad", std::string(64 * 1024, 'x')}}, &a).status, 200);
}

TEST_F(SignInTest, FailedSignInsFromOneAddressAreLimited)
{
    signUp("alice");
    EXPECT_EQ(login("alice", "wrong one").status, 401);
    EXPECT_EQ(login("nobody", "wrong one").status, 401);
    EXPECT_EQ(login("alice", "correct horse").status, 200);  // success doesn't count
    EXPECT_EQ(login("alice", "wrong two").status, 401);
    // Three failures: even the right password waits for the window to pass.
    Reply limited = login("alice", "correct horse");
    EXPECT_EQ(limited.status, 429);
    EXPECT_FALSE(limited.error().empty());
    advance(std::chrono::seconds(601));
    EXPECT_EQ(login("alice", "correct horse").status, 200);
}

TEST_F(SignInTest, AnUnknownNameCostsAHashLikeAWrongPassword)
{
    signUp("alice");
    struct Case {
        const char* what;
        std::string username;
    };
    for (const Case& c : {Case{"known name", "alice"}, Case{"unknown name", "mallory"}}) {
        SCOPED_TRACE(c.what);
        int64_t before = passwordHashesRun();
        EXPECT_EQ(login(c.username, "wrong password").status, 401);
        EXPECT_EQ(passwordHashesRun() - before, 1);
    }
}

class SlowHashTest : public ServiceTest {
protected:
    // Each hash takes a good part of a second (several under the sanitizers).
    void configure(Options& o) override { o.passwordIterations = 1'000'000; }
};

TEST_F(SlowHashTest, HashingDoesNotHoldUpOtherRequests)
{
    signUp("alice");
    const int64_t before = passwordHashesRun();
    std::vector<QNetworkReply*> logins;
    for (int i = 0; i < 4; ++i) {
        QNetworkRequest req(QUrl(QString::fromStdString(server_->origin() + "/api/auth/login")));
        req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        logins.push_back(nam_->post(req, R"({"username":"alice","password":"wrong password"})"));
    }
    // The sign-ins reach the service first: hashing has begun.
    ASSERT_TRUE(waitUntil([&] { return passwordHashesRun() > before; }, 60000));
    EXPECT_EQ(call("GET", "/release.json").status, 200);
    // Hashed on the event loop, every sign-in (they came first) would be
    // answered before this request; hashed aside, some are still running.
    EXPECT_FALSE(std::all_of(logins.begin(), logins.end(), [](QNetworkReply* r) { return r->isFinished(); }));
    EXPECT_TRUE(waitUntil(
        [&] { return std::all_of(logins.begin(), logins.end(), [](QNetworkReply* r) { return r->isFinished(); }); },
        120000));
    for (QNetworkReply* r : logins) {
        EXPECT_EQ(r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 401);
        r->deleteLater();
    }
}

}  // namespace
}  // namespace velmarth::devserver::test
