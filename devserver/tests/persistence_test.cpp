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
