// --state: everything survives a restart; the file is replaced atomically.
#include "test_client.h"

#include <QDir>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace velmarth::devserver::test {
namespace {

class PersistenceTest : public ServiceTest {
protected:
    void configure(Options& o) override { o.stateFile = (dir.path() + "/state.json").toStdString(); }
    // Uploads `bytes` as an image attachment to the first channel of `sid`.
    std::string attach(const Account& a, const std::string& sid, const std::string& bytes)
    {
        std::string channel = call("GET", "/api/servers/" + sid, nullptr, &a).json()["channels"][0]["id"];
        std::string ticket = call("POST", "/api/servers/" + sid + "/images/check",
                                  Json{{"channel_id", channel}, {"image", b64("jpeg")}}, &a)
                                 .json()["ticket"];
        Reply r = raw("POST", "/api/servers/" + sid + "/attachments?ticket=" + ticket + "&channel_id=" + channel,
                      QByteArray::fromStdString(bytes), "application/octet-stream", &a);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json().value("id", "");
    }
    Json stateJson()
    {
        QFile f(dir.path() + "/state.json");
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return Json::parse(f.readAll().toStdString());
    }
    QString attachmentFile(const std::string& id)
    {
        return dir.path() + "/state.json.attachments/" + QString::fromStdString(id);
    }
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
         Json{{"username", "carol"},
              {"password", "correct horse"},
              {"invite", bootstrapToken()},
              {"accept_terms", true}},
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
    ASSERT_EQ(
        call("DELETE", "/api/servers/" + bootstrap + "/invites/" + listed[0]["id"].get<std::string>(), nullptr, &a)
            .status,
        204);

    restart([](Options&) {});
    EXPECT_EQ(bootstrapServerId(), bootstrap);
    EXPECT_EQ(call("POST", "/api/invites/preview", Json{{"token", bootstrapToken()}}, &a).json()["server_id"],
              bootstrap);
    EXPECT_EQ(call("GET", "/api/servers", nullptr, &a).json().size(), 1u);
}

TEST_F(PersistenceTest, AttachmentsAreFilesWrittenOnceAndKeptOverARestart)
{
    Account a = signUp("alice");
    std::string sid = bootstrapServerId();
    const std::string sealed(256 * 1024, '\x5a');
    std::string id = attach(a, sid, sealed);

    // The state names the attachment; its bytes are in a file of their own.
    Json state = stateJson();
    EXPECT_EQ(state["attachments"][id]["uploaderId"], a.id);
    EXPECT_FALSE(state["attachments"][id].contains("data"));
    EXPECT_LT(QFileInfo(dir.path() + "/state.json").size(), 64 * 1024);
    QFileInfo file(attachmentFile(id));
    ASSERT_TRUE(file.exists());
    EXPECT_EQ(file.size(), static_cast<qint64>(sealed.size()));
    EXPECT_EQ(file.permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), QFileDevice::Permissions());
    QDateTime written = file.lastModified();

    // Later changes leave it alone.
    waitUntil([] { return false; }, 20);
    ASSERT_EQ(call("POST", "/api/servers", Json{{"name", "More"}}, &a).status, 200);
    EXPECT_EQ(QFileInfo(attachmentFile(id)).lastModified(), written);

    restart([](Options&) {});
    Reply got = call("GET", "/api/servers/" + sid + "/attachments/" + id, nullptr, &a);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, sealed);
    ASSERT_EQ(call("DELETE", "/api/servers/" + sid + "/attachments/" + id, nullptr, &a).status, 204);
    EXPECT_FALSE(QFileInfo::exists(attachmentFile(id)));
}

TEST_F(PersistenceTest, AStateFileWithInlineAttachmentsStillLoads)
{
    Account a = signUp("alice");
    std::string sid = bootstrapServerId();
    std::string id = attach(a, sid, "sealed bytes");
    // The first format: the bytes inline as Base64, no attachment files.
    server_.reset();
    Json old = stateJson();
    old["format"] = 1;
    old["attachments"][id]["data"] = b64("sealed bytes");
    old.erase("bootstrap_server_id");
    ASSERT_TRUE(QDir(dir.path() + "/state.json.attachments").removeRecursively());
    {
        QFile f(dir.path() + "/state.json");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray::fromStdString(old.dump()));
    }

    restart([](Options&) {});
    EXPECT_EQ(bootstrapServerId(), sid);
    EXPECT_EQ(call("GET", "/api/servers/" + sid + "/attachments/" + id, nullptr, &a).body, "sealed bytes");
    // Rewritten in the new form at once.
    Json now = stateJson();
    EXPECT_EQ(now["format"], 2);
    EXPECT_FALSE(now["attachments"][id].contains("data"));
    EXPECT_TRUE(QFileInfo::exists(attachmentFile(id)));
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

}  // namespace
}  // namespace velmarth::devserver::test
