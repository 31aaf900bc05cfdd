// --state: everything survives a restart; the file is replaced atomically.
#include "test_client.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace velmarth::devserver::test {
namespace {

class PersistenceTest : public ServiceTest {
protected:
    void configure(Options& o) override { o.stateFile = (dir.path() + "/state.json").toStdString(); }
    QTemporaryDir dir;
};

TEST_F(PersistenceTest, StateSurvivesARestart)
{
    Account a = signUp("alice");
    Reply created = call("POST", "/api/servers", Json{{"name", "Kept"}}, &a);
    std::string sid = created.json()["id"];
    std::string oldInvite = bootstrapToken();

    restart([](Options&) {});
    // The session, the server and the device are still there.
    EXPECT_EQ(call("GET", "/api/me", nullptr, &a).json()["username"], "alice");
    EXPECT_EQ(call("GET", "/api/servers/" + sid, nullptr, &a).json(), created.json());
    EXPECT_EQ(call("GET", "/api/device/key-packages", nullptr, &a).status, 200);
    EXPECT_EQ(call("POST", "/api/auth/login", Json{{"username", "alice"}, {"password", "correct horse"}}).status, 200);
    // A fresh bootstrap invite replaces the old one.
    EXPECT_NE(bootstrapToken(), oldInvite);
    EXPECT_EQ(call("POST", "/api/invites/preview", Json{{"token", oldInvite}}, &a).status, 404);
    EXPECT_EQ(call("POST", "/api/invites/preview", Json{{"token", bootstrapToken()}}, &a).status, 200);
    // Nothing but the state file is left in the folder, readable by its owner only.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"state.json"});
    EXPECT_EQ(QFile(dir.path() + "/state.json").permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
              QFileDevice::Permissions());
}

TEST_F(PersistenceTest, AFailedSaveAnswers500AndUndoesTheChange)
{
    Account alice = signUp("alice");
    Account bob = signUp("bob");
    std::string sid = serverWith(alice, {});
    std::string invite = inviteTo(sid, alice);
    auto aliceEvents = socketFor(alice);

    // The folder of the state file is gone: no write can be saved.
    ASSERT_TRUE(QDir(dir.path()).removeRecursively());
    struct Case {
        const char* what;
        std::string method, path;
        Json body;
        const Account* as;
    };
    const Case cases[] = {
        {"create a server", "POST", "/api/servers", Json{{"name", "Lost"}}, &alice},
        {"join a server", "POST", "/api/invites/accept", Json{{"token", invite}}, &bob},
        {"register", "POST", "/api/auth/register",
         Json{{"username", "carol"}, {"password", "correct horse"}, {"invite", bootstrapToken()}, {"accept_terms", true}},
         nullptr},
        {"sign out", "POST", "/api/auth/logout", nullptr, &bob},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = call(c.method, c.path, c.body, c.as);
        EXPECT_EQ(r.status, 500) << r.body;
    }
    // Memory is as it was before each of them, and nobody heard of them.
    EXPECT_EQ(call("GET", "/api/servers", nullptr, &alice).json().size(), 2u);
    EXPECT_EQ(call("GET", "/api/servers/" + sid + "/members", nullptr, &alice).json().size(), 1u);
    EXPECT_EQ(call("POST", "/api/auth/login", Json{{"username", "carol"}, {"password", "correct horse"}}).status, 401);
    EXPECT_EQ(call("GET", "/api/me", nullptr, &bob).status, 200);
    EXPECT_TRUE(aliceEvents->quiet("member_joined"));

    // Once the folder is back, the same write is saved and kept over a restart.
    ASSERT_TRUE(QDir().mkpath(dir.path()));
    EXPECT_EQ(call("POST", "/api/invites/accept", Json{{"token", invite}}, &bob).status, 200);
    restart([](Options&) {});
    EXPECT_EQ(call("GET", "/api/servers/" + sid + "/members", nullptr, &alice).json().size(), 2u);
}

TEST_F(PersistenceTest, AfterARevokedBootstrapInviteTheNextStartLeadsToTheSameServer)
{
    Account a = signUp("alice");
    std::string bootstrap = bootstrapServerId();
    Json listed = call("GET", "/api/servers/" + bootstrap + "/invites", nullptr, &a).json();
    ASSERT_EQ(listed.size(), 1u);
    ASSERT_EQ(call("DELETE", "/api/servers/" + bootstrap + "/invites/" + listed[0]["id"].get<std::string>(), nullptr, &a).status, 204);

    restart([](Options&) {});
    EXPECT_EQ(bootstrapServerId(), bootstrap);
    EXPECT_EQ(call("POST", "/api/invites/preview", Json{{"token", bootstrapToken()}}, &a).json()["server_id"], bootstrap);
    EXPECT_EQ(call("GET", "/api/servers", nullptr, &a).json().size(), 1u);
}

TEST_F(PersistenceTest, ACorruptStateFileStopsTheStartAndIsKept)
{
    server_.reset();
    QFile f(dir.path() + "/state.json");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("{\"format\": 1, \"users\": [");
    f.close();
    DevServer broken(options_);
    EXPECT_THROW(broken.start(), std::runtime_error);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("{\"format\": 1, \"users\": ["));
}

} // namespace
} // namespace velmarth::devserver::test
