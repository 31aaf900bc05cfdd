// --state: everything survives a restart; each change is one transaction of
// the rows it changes; JSON state files are converted.
#include "devserver_process.h"
#include "file_size_limit.h"
#include "test_client.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QTemporaryDir>

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>

#if defined(Q_OS_UNIX)
#endif

namespace velmarth::devserver::test {
namespace {

// The read and write bits of group and others. A file's permissions masked with this are empty
// exactly when no one but the owner may read or write it.
constexpr QFileDevice::Permissions kNotOwner =
    QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther | QFileDevice::WriteOther;

// Every file under a folder by its path there: its bytes and mode (the
// bits of owner, group and others).
using Files = std::map<QString, std::pair<QByteArray, int>>;

// The nine Unix mode bits only. Qt's separate bits for the current user are masked out, so a mode
// compares alike wherever it is read. Printed in hex, owner read and write is 6000.
constexpr QFileDevice::Permissions kModeBits = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                               | QFileDevice::ReadGroup | QFileDevice::WriteGroup
                                               | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                               | QFileDevice::WriteOther | QFileDevice::ExeOther;

// Walks the folder and its subfolders, including hidden files such as the attachments'
// .database-id. Each file is keyed by its path relative to `root`, such as
// "state.json.attachments/photo". Folders themselves are not recorded.
Files filesUnder(const QString& root)
{
    Files out;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QString path = it.next();
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
        out[QDir(root).relativeFilePath(path)] = {f.readAll(), static_cast<int>(f.permissions() & kModeBits)};
    }
    return out;
}

// Names, sizes, modes and digests: what tells files apart, short enough to show.
std::map<QString, std::string> summary(const Files& files)
{
    std::map<QString, std::string> out;
    // For example, an owner-only file shows "12 bytes, mode 6000, " and then the first 16 hex
    // digits of its SHA-256. A failed comparison then lists the differing files without dumping
    // their contents.
    for (const auto& [name, file] : files)
        out[name] = std::to_string(file.first.size()) + " bytes, mode " + QString::number(file.second, 16).toStdString()
                    + ", "
                    + QCryptographicHash::hash(file.first, QCryptographicHash::Sha256).toHex().left(16).toStdString();
    return out;
}

// Recreates files with their bytes and modes, making parent folders as needed.
void putFiles(const QString& root, const Files& files)
{
    for (const auto& [name, file] : files) {
        QString path = root + "/" + name;
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
        f.write(file.first);
        f.close();
        // The mode is set only after writing and closing, so a read-only mode such as ReadOwner
        // alone does not stop the write.
        QFile::setPermissions(path, QFileDevice::Permissions(file.second));
    }
}

// Runs the service on a state file in a temporary folder of its own, so restart() reopens the same
// database. The helpers reach the database directly through the running service.
class PersistenceTest : public ServiceTest {
protected:
    void configure(Options& o) override { o.stateFile = statePath().toStdString(); }
    // Named state.json, although after a start it holds an SQLite database (see
    // StateSurvivesARestart).
    QString statePath() const { return dir.path() + "/state.json"; }
    // Uploads `bytes` as an image attachment to the first channel of `sid`.
    std::string attach(const Account& a, const std::string& sid, const std::string& bytes)
    {
        // An attachment needs a ticket from the image check of the same channel. The bytes are
        // then sent raw with that ticket, and "" is returned when the answer has no id.
        std::string channel = call("GET", "/api/servers/" + sid, nullptr, &a).json()["channels"][0]["id"];
        std::string ticket = call("POST", "/api/servers/" + sid + "/images/check",
                                  Json{{"channel_id", channel}, {"image", b64("jpeg")}}, &a)
                                 .json()["ticket"];
        Reply r = raw("POST", "/api/servers/" + sid + "/attachments?ticket=" + ticket + "&channel_id=" + channel,
                      QByteArray::fromStdString(bytes), "application/octet-stream", &a);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json().value("id", "");
    }
    QString attachmentFile(const std::string& id)
    {
        // Each attachment's bytes live in a file named by its id, in a folder beside the state
        // file.
        return dir.path() + "/state.json.attachments/" + QString::fromStdString(id);
    }
    // The service's own connection, so statements run here see its uncommitted state and its
    // counters.
    Database& database() { return server_->service().store().database(); }
    // SQLite's total_changes() counts the rows inserted, updated or deleted on this connection
    // since it opened. The difference over one request is the number of rows that request wrote.
    // It returns -1 if no row came back.
    int64_t rowsChanged()
    {
        Statement& q = database().statement("SELECT total_changes()");
        q.bind({});
        int64_t n = q.next() ? q.integer(0) : -1;
        q.run();
        return n;
    }
    // An encrypted server of `owner`'s, with their device in the group.
    std::string encryptedServer(const Account& owner)
    {
        std::string sid = call("POST", "/api/servers", Json{{"name", "Sealed"}}, &owner).json()["id"];
        EXPECT_EQ(call("POST", "/api/servers/" + sid + "/mls/init", Json::object(), &owner).status, 204);
        return sid;
    }
    Reply post(const Account& as, const std::string& sid, const std::string& text)
    {
        // The first channel is looked up on each call, since the server differs between tests.
        std::string general = call("GET", "/api/servers/" + sid, nullptr, &as).json()["channels"][0]["id"];
        return call("POST", "/api/servers/" + sid + "/mls/messages",
                    Json{{"epoch", 0}, {"channel_id", general}, {"data", b64(text)}}, &as);
    }
    // Every row of every table as text, each table's rows in a fixed order.
    std::string allRows()
    {
        std::vector<std::string> tables;
        // Only tables of the main schema are listed here, so temporary objects do not change the
        // snapshot.
        Statement& names = database().statement("SELECT name FROM sqlite_schema WHERE type='table' ORDER BY name");
        names.bind({});
        while (names.next()) tables.push_back(names.text(0));
        std::string out;
        for (const std::string& table : tables) {
            std::string row;
            Statement& columns = database().statement("SELECT name FROM pragma_table_info(?)");
            columns.bind({table});
            while (columns.next()) row += (row.empty() ? "quote(\"" : "||','||quote(\"") + columns.text(0) + "\")";
            // Rows are ordered by their first column, so two snapshots of the same contents
            // compare equal.
            Statement& rows = database().statement("SELECT " + row + " FROM \"" + table + "\" ORDER BY 1");
            rows.bind({});
            out += table + ":\n";
            while (rows.next()) out += "  " + rows.text(0) + "\n";
        }
        return out;
    }
    QByteArray readFile(const QString& path)
    {
        QFile f(path);
        // A failed open is recorded as a test failure, and an empty array is returned.
        EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
        return f.readAll();
    }
    void writeFile(const QString& path, const QByteArray& bytes)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
        f.write(bytes);
    }
    // The state file, its WAL and shared memory, the attachments folder and any backup all live
    // here.
    QTemporaryDir dir;
};

TEST_F(PersistenceTest, StateSurvivesARestart)
{
    Account a = signUp("alice");
    Reply created = call("POST", "/api/servers", Json{{"name", "Kept"}}, &a);
    std::string sid = created.json()["id"];
    // Kept to show that the restart replaces it.
    std::string oldInvite = bootstrapToken();

    restart([](Options&) {});
    // The session, the server and the device are still there.
    EXPECT_EQ(call("GET", "/api/me", nullptr, &a).json()["username"], "alice");
    // The server's detail after the restart equals the answer it got when it was created, byte for
    // byte once parsed.
    EXPECT_EQ(call("GET", "/api/servers/" + sid, nullptr, &a).json(), created.json());
    // The device is still known: 200 rather than the 404 an unknown device gets.
    EXPECT_EQ(call("GET", "/api/device/key-packages", nullptr, &a).status, 200);
    EXPECT_EQ(call("POST", "/api/auth/login", Json{{"username", "alice"}, {"password", "correct horse"}}).status, 200);
    // A fresh bootstrap invite replaces the old one.
    EXPECT_NE(bootstrapToken(), oldInvite);
    EXPECT_EQ(call("POST", "/api/invites/preview", Json{{"token", oldInvite}}, &a).status, 404);
    EXPECT_EQ(call("POST", "/api/invites/preview", Json{{"token", bootstrapToken()}}, &a).status, 200);
    // Nothing but the database, its WAL and shared memory are in the folder,
    // readable by their owner only.
    QStringList files = QDir(dir.path()).entryList(QDir::Files);
    EXPECT_EQ(files, (QStringList{"state.json", "state.json-shm", "state.json-wal"}));
    for (const QString& f : files)
        EXPECT_EQ(QFile(dir.path() + "/" + f).permissions() & kNotOwner, QFileDevice::Permissions()) << f.toStdString();
    // The first 16 bytes are SQLite's file header.
    EXPECT_EQ(readFile(statePath()).left(16), QByteArray("SQLite format 3", 16));
}

TEST_F(PersistenceTest, AFailedCommitAnswers500AndUndoesTheChange)
{
    Account alice = signUp("alice");
    Account bob = signUp("bob");
    // Bob is not a member here. The join case below would add him.
    std::string sid = serverWith(alice, {});
    std::string invite = inviteTo(sid, alice);
    std::string sealed = encryptedServer(alice);
    ASSERT_EQ(post(alice, sealed, "kept").status, 200);
    auto aliceEvents = socketFor(alice);

    // The database takes no more writes, as on a full disk.
    database().exec("PRAGMA query_only = ON");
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
        {"post a message", "POST", "/api/servers/" + sealed + "/mls/messages",
         Json{{"epoch", 0},
              {"channel_id", call("GET", "/api/servers/" + sealed, nullptr, &alice).json()["channels"][0]["id"]},
              {"data", b64("lost")}},
         &alice},
        {"delete a message", "DELETE", "/api/servers/" + sealed + "/mls/messages/1", nullptr, &alice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = call(c.method, c.path, c.body, c.as);
        EXPECT_EQ(r.status, 500) << r.body;
    }
    // Memory is as it was before each of them, and nobody heard of them.
    EXPECT_EQ(call("GET", "/api/servers", nullptr, &alice).json().size(), 3u);
    EXPECT_EQ(call("GET", "/api/servers/" + sid + "/members", nullptr, &alice).json().size(), 1u);
    // The registration was undone, so carol cannot sign in, and bob's session outlived the failed
    // sign-out.
    EXPECT_EQ(call("POST", "/api/auth/login", Json{{"username", "carol"}, {"password", "correct horse"}}).status, 401);
    EXPECT_EQ(call("GET", "/api/me", nullptr, &bob).status, 200);
    Json log = call("GET", "/api/servers/" + sealed + "/mls/messages", nullptr, &alice).json();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["data"], b64("kept"));
    EXPECT_TRUE(aliceEvents->quiet("member_joined"));
    EXPECT_TRUE(aliceEvents->quiet("group_message"));

    // Once writes go through again, the same ones are saved and kept over a
    // restart; the failed post used up no number.
    database().exec("PRAGMA query_only = OFF");
    EXPECT_EQ(call("POST", "/api/invites/accept", Json{{"token", invite}}, &bob).status, 200);
    // The failed post did not take seq 2.
    EXPECT_EQ(post(alice, sealed, "second").json()["seq"], 2);
    // What was saved after the failures is read back from the database.
    restart([](Options&) {});
    EXPECT_EQ(call("GET", "/api/servers/" + sid + "/members", nullptr, &alice).json().size(), 2u);
    EXPECT_EQ(call("GET", "/api/servers/" + sealed + "/mls/messages", nullptr, &alice).json().size(), 2u);
}

// Only the log row fails, as when its insert alone hits a fault: the rest
// of the change (the server's next number, its epoch and devices) must not
// land without it.
TEST_F(PersistenceTest, AChangeWhoseLogRowFailsSavesNothingOfIt)
{
    Account alice = signUp("alice");
    Account bob = signUp("bob");
    std::string sid = serverWith(alice, {&bob});
    std::string path = "/api/servers/" + sid;
    ASSERT_EQ(call("POST", path + "/mls/init", Json::object(), &alice).status, 204);
    ASSERT_EQ(post(alice, sid, "kept").status, 200);
    std::string general = call("GET", path, nullptr, &alice).json()["channels"][0]["id"];
    // The same commit is tried while the log refuses rows and again after the restart, where epoch
    // 0 must still be current.
    const Json addBob{{"epoch", 0},
                      {"commit", b64(mlsMessage(2, sid, 0))},
                      {"welcome", b64("welcome")},
                      {"added_device_ids", {bob.deviceId}},
                      {"removed_device_ids", Json::array()}};
    // Every row before the attempts. Each failed change must leave exactly this.
    const std::string before = allRows();

    // Only inserts into group_log abort. The change's other writes run first and must be undone
    // along with it. As a TEMP trigger it lives outside the main schema, so allRows() does not see
    // it.
    database().exec("CREATE TEMP TRIGGER no_log_rows BEFORE INSERT ON group_log "
                    "BEGIN SELECT RAISE(ABORT, 'no room left'); END");
    struct Case {
        const char* what;
        std::string path;
        Json body;
        const Account* as;
    };
    const Case cases[] = {
        {"post a message", path + "/mls/messages", Json{{"epoch", 0}, {"channel_id", general}, {"data", b64("lost")}},
         &alice},
        {"commit an addition", path + "/mls/commits", addBob, &alice},
        {"inject an entry", "/api/test/inject", Json{{"server_id", sid}, {"data", "lost"}}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = call("POST", c.path, c.body, c.as);
        EXPECT_EQ(r.status, 500) << r.body;
        // Compared after each case, so no earlier attempt can hide a later leak.
        EXPECT_EQ(allRows(), before);
    }

    // A restart reads what was saved: the same next number and epoch.
    database().exec("DROP TRIGGER no_log_rows");
    // The restart reloads memory from the database. A next number or epoch that the failed
    // attempts moved in memory alone would show up here.
    restart([](Options&) {});
    EXPECT_EQ(post(alice, sid, "second").json()["seq"], 2);
    Reply added = call("POST", path + "/mls/commits", addBob, &alice);
    ASSERT_EQ(added.status, 200) << added.body;
    // The message took seq 2 and the commit seq 3: none of the three failed attempts used up a
    // number.
    EXPECT_EQ(added.json()["seq"], 3);
    Json log = call("GET", path + "/mls/messages", nullptr, &alice).json();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0]["data"], b64("kept"));
    EXPECT_EQ(log[1]["data"], b64("second"));
    EXPECT_EQ(log[2]["kind"], "commit");
}

TEST_F(PersistenceTest, AChangeWritesOnlyTheRowsItChanges)
{
    Account alice = signUp("alice");
    Account bob = signUp("bob");
    std::string sid = encryptedServer(alice);
    // A category and 20 messages, so each case below writes into tables that already hold rows.
    ASSERT_EQ(call("POST", "/api/servers/" + sid + "/categories", Json{{"name", "More"}}, &alice).status, 200);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(post(alice, sid, "m" + std::to_string(i)).status, 200);
    std::string message = b64("one more");
    std::string general = call("GET", "/api/servers/" + sid, nullptr, &alice).json()["channels"][0]["id"];

    struct Case {
        const char* what;
        std::string method, path;
        Json body;
        const Account* as;
        int64_t rows;
    };
    // The number of rows each change is expected to write: 1 to delete an entry, 3 for three
    // packages, 1 for a rename and 1 for a sign-out.
    const Case cases[] = {
        // The log entry and the server's next number.
        {"post a message", "POST", "/api/servers/" + sid + "/mls/messages",
         Json{{"epoch", 0}, {"channel_id", general}, {"data", message}}, &alice, 2},
        {"delete a message", "DELETE", "/api/servers/" + sid + "/mls/messages/3", nullptr, &alice, 1},
        {"upload key packages", "POST", "/api/device/key-packages",
         Json{{"key_packages",
               {b64(keyPackageFor(identityOf(bob))), b64(keyPackageFor(identityOf(bob))),
                b64(keyPackageFor(identityOf(bob)))}}},
         &bob, 3},
        {"rename a channel", "PATCH", "/api/servers/" + sid + "/channels/" + general, Json{{"name", "talk"}}, &alice,
         1},
        {"sign out", "POST", "/api/auth/logout", nullptr, &bob, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // For example, a counter at 100 before the post and 102 after it matches the 2 rows
        // expected.
        int64_t before = rowsChanged();
        Reply r = call(c.method, c.path, c.body, c.as);
        // Any 2xx answer: 200 and 204 both occur among the cases.
        EXPECT_LT(r.status, 300) << r.body;
        EXPECT_EQ(rowsChanged() - before, c.rows);
    }
}

// Pages of the log are written without building their JSON first: the
// same bytes, whatever the texts hold.
TEST_F(PersistenceTest, ALogPageIsTheJsonOfItsEntries)
{
    Account alice = signUp("alice");
    std::string sid = encryptedServer(alice);
    // Each text needs a different kind of JSON escaping: quotes and backslashes, control
    // characters, bytes above 0x7f, the byte 0x7f, and nothing at all.
    const std::string texts[] = {
        "plain", "a \"quote\" and a \\ backslash", "line\nbreak\ttab\x01", "caf\xc3\xa9 \xf0\x9f\x98\x80", "del\x7f",
        ""};
    // The text goes into the data, the channel id and the sender device id alike, so every string
    // field of an entry passes through the same writer.
    for (const std::string& text : texts)
        ASSERT_EQ(call("POST", "/api/test/inject",
                       Json{{"server_id", sid}, {"data", text}, {"channel_id", text}, {"sender_device_id", text}})
                      .status,
                  200);
    Reply page = call("GET", "/api/servers/" + sid + "/mls/messages", nullptr, &alice);
    Service& s = server_->service();
    Json expected = Json::array();
    // The expected page is built from the same entries through the service's JSON form and dumped
    // by nlohmann. The answer must equal that dump byte for byte.
    for (const LogEntry& e : s.logPage(*s.state().server(sid), 0, 200)) expected.push_back(s.logEntryJson(e));
    EXPECT_EQ(page.body, expected.dump());
    ASSERT_EQ(page.json().size(), std::size(texts));
    // The injected data comes back as the text itself, in the order it was injected.
    for (size_t i = 0; i < std::size(texts); ++i) EXPECT_EQ(page.json()[i]["data"], texts[i]);
}

TEST_F(PersistenceTest, AfterARevokedBootstrapInviteTheNextStartLeadsToTheSameServer)
{
    Account a = signUp("alice");
    std::string bootstrap = bootstrapServerId();
    // A fresh state has exactly one invite to the bootstrap server, which is then revoked.
    Json listed = call("GET", "/api/servers/" + bootstrap + "/invites", nullptr, &a).json();
    ASSERT_EQ(listed.size(), 1u);
    ASSERT_EQ(
        call("DELETE", "/api/servers/" + bootstrap + "/invites/" + listed[0]["id"].get<std::string>(), nullptr, &a)
            .status,
        204);

    restart([](Options&) {});
    // The start does not make a second bootstrap server: the new invite leads to the old one, and
    // alice is still in one server.
    EXPECT_EQ(bootstrapServerId(), bootstrap);
    EXPECT_EQ(call("POST", "/api/invites/preview", Json{{"token", bootstrapToken()}}, &a).json()["server_id"],
              bootstrap);
    EXPECT_EQ(call("GET", "/api/servers", nullptr, &a).json().size(), 1u);
}

TEST_F(PersistenceTest, AttachmentsAreFilesWrittenOnceAndKeptOverARestart)
{
    Account a = signUp("alice");
    std::string sid = bootstrapServerId();
    // 256 KiB of a single byte value, so a 4 KiB run of it is easy to look for.
    const std::string sealed(256 * 1024, '\x5a');
    std::string id = attach(a, sid, sealed);

    // The database names the attachment; its bytes are in a file of their own.
    Statement& q = database().statement("SELECT uploader_id FROM attachments WHERE id=?");
    q.bind({id});
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.text(0), a.id);
    q.run();
    // Neither the database nor its WAL holds the bytes.
    for (const QString& f : {statePath(), statePath() + "-wal"})
        EXPECT_FALSE(readFile(f).contains(QByteArray(4096, '\x5a'))) << f.toStdString();
    QFileInfo file(attachmentFile(id));
    ASSERT_TRUE(file.exists());
    // The file has exactly the uploaded size and is readable by its owner only.
    EXPECT_EQ(file.size(), static_cast<qint64>(sealed.size()));
    EXPECT_EQ(file.permissions() & kNotOwner, QFileDevice::Permissions());

    // Later changes and starts leave the file alone: a marker put in its
    // place is what the service answers.
    writeFile(attachmentFile(id), "marker");
    ASSERT_EQ(call("POST", "/api/servers", Json{{"name", "More"}}, &a).status, 200);
    // Creating a server does not rewrite attachment files.
    EXPECT_TRUE(readFile(attachmentFile(id)) == "marker");
    restart([](Options&) {});
    Reply got = call("GET", "/api/servers/" + sid + "/attachments/" + id, nullptr, &a);
    EXPECT_EQ(got.status, 200);
    // After the restart the service answers with the file as it is on disk, marker and all.
    EXPECT_EQ(got.body, "marker");

    // A removed attachment's file outlives the answer, whose commit may not
    // be on the disk yet; the next start deletes it (and sets nothing aside).
    ASSERT_EQ(call("DELETE", "/api/servers/" + sid + "/attachments/" + id, nullptr, &a).status, 204);
    // The attachment is gone at once for clients, while its file stays until the next start.
    EXPECT_EQ(call("GET", "/api/servers/" + sid + "/attachments/" + id, nullptr, &a).status, 404);
    EXPECT_TRUE(QFileInfo::exists(attachmentFile(id)));
    restart([](Options&) {});
    EXPECT_FALSE(QFileInfo::exists(attachmentFile(id)));
    // The start deletes the file of a removed attachment outright. It does not treat it as an
    // unknown file to set aside.
    EXPECT_FALSE(QFileInfo::exists(statePath() + ".quarantine"));
}

// A state with a record of every kind, and the answers that show them.
class ConversionTest : public PersistenceTest {
protected:
    // Builds a state with a record of each kind. The order matters for the log: the commit is seq
    // 1, the messages are 2 to 4, seq 3 ("two") is deleted, and the report points at seq 4, bob's
    // "three".
    void build()
    {
        alice = signUp("alice");
        bob = signUp("bob");
        sid = bootstrapServerId();
        std::string path = "/api/servers/" + sid;
        Json k = call("POST", path + "/categories", Json{{"name", "Talk"}}, &alice).json();
        ASSERT_EQ(
            call("POST", path + "/channels", Json{{"name", "news"}, {"kind", "text"}, {"category_id", k["id"]}}, &alice)
                .status,
            200);
        general = call("GET", path, nullptr, &alice).json()["channels"][0]["id"];
        // The first channel gets a retention and is marked protected, so those settings must
        // survive the conversion too.
        ASSERT_EQ(
            call("PATCH", path + "/channels/" + general, Json{{"retention_seconds", 3600}, {"protected", true}}, &alice)
                .status,
            200);
        invite = inviteTo(sid, alice);
        attachment = attach(alice, sid, "sealed bytes");

        // The group: bob's device is added by a commit with a welcome;
        // carol's is added and then she is removed, which leaves it stale.
        ASSERT_EQ(call("POST", path + "/mls/init", Json::object(), &alice).status, 204);
        // Carol signs up with the server's invite and is a member from the start.
        Account carol = signUp("carol", invite);
        for (const Account* a : {&bob, &carol})
            ASSERT_EQ(call("POST", "/api/device/key-packages",
                           Json{{"key_packages",
                                 {b64(keyPackageFor(identityOf(*a))), b64(keyPackageFor(identityOf(*a))),
                                  b64(keyPackageFor(identityOf(*a)))}}},
                           a)
                          .status,
                      204);
        ASSERT_EQ(call("POST", path + "/mls/claim", Json{{"device_ids", {bob.deviceId, carol.deviceId}}}, &alice)
                      .json()
                      .size(),
                  2u);
        // This commit adds both devices and moves the group to epoch 1, which the group
        // information and messages below name.
        Json commit{{"epoch", 0},
                    {"commit", b64(mlsMessage(2, sid, 0))},
                    {"welcome", b64("welcome")},
                    {"added_device_ids", {bob.deviceId, carol.deviceId}},
                    {"removed_device_ids", Json::array()}};
        ASSERT_EQ(call("POST", path + "/mls/commits", commit, &alice).status, 200);
        // Carol is removed while her device is in the group, which leaves it listed to remove.
        ASSERT_EQ(call("DELETE", path + "/members/" + carol.id, nullptr, &alice).status, 204);
        ASSERT_EQ(call("PUT", path + "/mls/group-info", Json{{"epoch", 1}, {"data", b64("info")}}, &alice).status, 204);
        for (const auto& [as, text] : {std::pair{&alice, "one"}, {&alice, "two"}, {&bob, "three"}})
            ASSERT_EQ(call("POST", path + "/mls/messages",
                           Json{{"epoch", 1}, {"channel_id", general}, {"data", b64(text)}}, as)
                          .status,
                      200);
        ASSERT_EQ(call("DELETE", path + "/mls/messages/3", nullptr, &alice).status, 204);

        ASSERT_EQ(call("POST", path + "/presence", Json{{"epoch", 1}, {"data", b64("here")}}, &alice).status, 204);
        ASSERT_EQ(call("POST", path + "/music", Json{{"action", "play"}, {"query", "first"}}, &bob).status, 200);
        ASSERT_EQ(call("POST", path + "/music", Json{{"action", "play"}, {"query", "second"}}, &bob).status, 200);
        ASSERT_EQ(call("POST", path + "/reports",
                       Json{{"channel_id", general},
                            {"seq", 4},
                            {"author_id", bob.id},
                            {"content", "three"},
                            {"reason", "rude"}},
                       &alice)
                      .status,
                  204);
        ASSERT_EQ(call("POST", "/api/suggestions", Json{{"title", "Dark mode"}, {"details", "please"}}, &bob).status,
                  204);
        ASSERT_EQ(call("POST", "/api/suggestions", Json{{"title", "Emoji"}, {"details", ""}}, &bob).status, 204);
        // The first listed suggestion is answered. The other stays untouched, so both kinds of
        // record exist.
        std::string suggestion = call("GET", "/api/admin/suggestions", nullptr, &alice).json()[0]["id"];
        ASSERT_EQ(
            call("POST", "/api/admin/suggestions/" + suggestion, Json{{"status", "approved"}, {"note", "soon"}}, &alice)
                .status,
            204);
        ASSERT_EQ(call("POST", "/api/admin/changelog/1.05", Json::object(), &alice).status, 200);
        dm = call("POST", "/api/dms", Json{{"user_id", alice.id}}, &bob).json()["id"];
        // A second session, and a warning for a refused image.
        ASSERT_EQ(call("POST", "/api/auth/login", Json{{"username", "bob"}, {"password", "correct horse"}}).status,
                  200);
        // Reopened with images blocked, so the check below records a warning for bob.
        restart([](Options& o) { o.imagePolicy = ImagePolicy::Block; });
        ASSERT_EQ(call("POST", path + "/images/check", Json{{"channel_id", general}, {"image", b64("jpeg")}}, &bob)
                      .json()["status"]["warnings"],
                  1);
    }

    // Every answer that shows a record, as bytes.
    std::map<std::string, std::string> answers()
    {
        std::string path = "/api/servers/" + sid;
        const std::pair<std::string, const Account*> gets[] = {
            {"/api/me", &alice},
            {"/api/me", &bob},
            {"/api/servers", &alice},
            {"/api/servers", &bob},
            {path, &alice},
            {"/api/servers/" + dm, &bob},
            {path + "/members", &alice},
            {path + "/invites", &alice},
            {path + "/mls/messages", &alice},
            {path + "/mls/messages?after=2&limit=1", &bob},
            {path + "/mls/group-info", &bob},
            {path + "/mls/pending", &alice},
            {"/api/device/key-packages", &bob},
            {"/api/device/welcomes", &bob},
            {path + "/presence", &alice},
            {path + "/music", &alice},
            {path + "/attachments/" + attachment, &alice},
            {"/api/me/images", &bob},
            {"/api/me/retention", &bob},
            {"/api/admin/reports?all=true", &alice},
            {"/api/admin/suggestions", &alice},
            {"/api/suggestions/mine", &bob},
            {"/api/dms/contacts", &bob},
        };
        std::map<std::string, std::string> out;
        // Each answer is keyed by path and user, so a difference names the request it came from.
        for (const auto& [p, as] : gets) {
            Reply r = call("GET", p, nullptr, as);
            EXPECT_EQ(r.status, 200) << p << ": " << r.body;
            out["GET " + p + " as " + as->username] = r.body;
        }
        // Each start makes a new bootstrap invite (the one without a maker).
        Json invites = Json::parse(out["GET " + path + "/invites as alice"]);
        // Every start adds an invite with an empty maker's name. Dropping those lets answers from
        // before and after a restart compare equal.
        invites.erase(std::remove_if(invites.begin(), invites.end(),
                                     [](const Json& i) { return i["created_by_username"] == ""; }),
                      invites.end());
        out["GET " + path + "/invites as alice"] = invites.dump();
        // Repeated after each start, so the answer reflects the claim stored by build().
        out["claim 1.05"] = call("POST", "/api/admin/changelog/1.05", Json::object(), &alice).body;
        out["preview invite"] = call("POST", "/api/invites/preview", Json{{"token", invite}}, &bob).body;
        // Only the status is kept, since each sign-in answers with a new token.
        out["sign in"] = std::to_string(
            call("POST", "/api/auth/login", Json{{"username", "bob"}, {"password", "correct horse"}}).status);
        return out;
    }

    // The state as the service wrote it before the database: the JSON of
    // the records with each server's log in it.
    nlohmann::json jsonState(int format)
    {
        Service& s = server_->service();
        nlohmann::json state = s.state().toJson();
        // Each server gets its log under the key "log", with camelCase field names. A limit of
        // 1000 covers every entry build() writes.
        for (auto& server : state["servers"]) {
            nlohmann::json log = nlohmann::json::array();
            for (const LogEntry& e : s.logPage(*s.state().server(server["id"].get<std::string>()), 0, 1000))
                log.push_back(nlohmann::json{{"seq", e.seq},
                                             {"kind", e.kind},
                                             {"epoch", e.epoch},
                                             {"channelId", e.channelId},
                                             {"senderDeviceId", e.senderDeviceId},
                                             {"data", e.data},
                                             {"createdAt", e.createdAt}});
            server["log"] = log;
        }
        if (format == 1) {
            // Attachment bytes inline, and no record of the bootstrap server
            // but its invite.
            state["format"] = 1;
            // Read back through the attachments store, so the JSON carries the same bytes the file
            // holds.
            for (auto& [id, a] : state["attachments"].items()) a["data"] = b64(*s.attachments().get(id));
            state.erase("bootstrap_server_id");
        }
        return state;
    }

    Account alice, bob;
    std::string sid, general, invite, attachment, dm;
};

TEST_F(ConversionTest, AJsonStateFileOfEitherFormatIsConvertedWithEverythingInIt)
{
    build();
    for (int format : {1, 2}) {
        SCOPED_TRACE("format " + std::to_string(format));
        // Taken from the database the service runs on now. For format 2 this already holds the
        // "After" server from the format 1 round.
        const auto expected = answers();
        // Dumped before the service stops, since jsonState reads the running service.
        QByteArray json = QByteArray::fromStdString(jsonState(format).dump());
        nam_.reset();
        server_.reset();
        // The database, its WAL, shared memory and any backup from the previous round go, so the
        // start finds only the JSON.
        for (const char* suffix : {"", "-wal", "-shm", ".backup"}) QFile::remove(statePath() + suffix);
        if (format == 1) {
            // Format 1 carries the bytes inline. With the folder gone, the attachment can only
            // come back from the JSON.
            ASSERT_TRUE(QDir(statePath() + ".attachments").removeRecursively());
        }
        writeFile(statePath(), json);

        restart([](Options&) {});
        EXPECT_EQ(answers(), expected);
        EXPECT_EQ(bootstrapServerId(), sid);
        // The JSON is kept beside the database, owner-only, and never written again.
        EXPECT_EQ(readFile(statePath()).left(16), QByteArray("SQLite format 3", 16));
        EXPECT_EQ(readFile(statePath() + ".backup"), json);
        EXPECT_EQ(QFile(statePath() + ".backup").permissions() & kNotOwner, QFileDevice::Permissions());
        // No file of an unfinished conversion is left.
        EXPECT_FALSE(QFileInfo::exists(statePath() + ".converting"));
        ASSERT_EQ(call("POST", "/api/servers", Json{{"name", "After"}}, &alice).status, 200);
        restart([](Options&) {});
        // Two servers were there before any "After". In the format 1 round one "After" makes 3. In
        // the format 2 round the state already holds that one, so a second makes 4.
        EXPECT_EQ(call("GET", "/api/servers", nullptr, &alice).json().size(), 2u + format);
        // A later write and another start leave the backup as it was.
        EXPECT_EQ(readFile(statePath() + ".backup"), json);
        EXPECT_EQ(call("GET", "/api/servers/" + sid + "/attachments/" + attachment, nullptr, &alice).body,
                  "sealed bytes");
    }
}

TEST_F(PersistenceTest, AnUnreadableStateFileStopsTheStartAndIsKept)
{
    struct Case {
        const char* what;
        QByteArray bytes;
    };
    // Each case is bytes the start cannot read as a state: JSON cut short, JSON of the wrong
    // shape, and an SQLite header followed by garbage.
    const Case cases[] = {
        {"cut JSON", "{\"format\": 1, \"users\": ["},
        {"not a state", "[1, 2, 3]"},
        {"damaged database", QByteArray("SQLite format 3", 16) + QByteArray(4096, '\x7f')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nam_.reset();
        server_.reset();
        for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(statePath() + suffix);
        writeFile(statePath(), c.bytes);
        // Built straight from the options, without restart(), so the failure of start() itself can
        // be caught.
        DevServer broken(options_);
        EXPECT_THROW(broken.start(), std::runtime_error);
        // The unreadable file is kept as it was, and no backup is made of it.
        EXPECT_EQ(readFile(statePath()), c.bytes);
        EXPECT_FALSE(QFileInfo::exists(statePath() + ".backup"));
    }
}

constexpr QFileDevice::Permissions kOwnerReadWrite = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Takes the files by value and returns the changed copy, so cases can be built from one shared set
// without changing it.
Files with(Files files, const QString& name, const QByteArray& bytes, QFileDevice::Permissions mode = kOwnerReadWrite)
{
    files[name] = {bytes, static_cast<int>(mode)};
    return files;
}

// What a start can't trust stops it with a line, and no file changes (no
// attachment goes); the rest starts, and keeps every attachment file.
TEST_F(PersistenceTest, AStartRefusesAStateItCantTrustAndChangesNoFile)
{
    Account alice = signUp("alice");
    std::string bootstrap = bootstrapServerId();
    std::string attachment = attach(alice, bootstrap, "sealed bytes");
    std::string sid = encryptedServer(alice);
    // Messages of 2000 bytes each, enough to make the WAL grow.
    auto postSome = [&](int n, char fill) {
        for (int i = 0; i < n; ++i) ASSERT_EQ(post(alice, sid, std::string(2000, fill)).status, 200);
    };
    postSome(10, 'a');
    // A backup of the file alone, taken right after a checkpoint; then
    // changes, some merged into the file, the last ones only in the WAL.
    database().exec("PRAGMA wal_checkpoint(TRUNCATE)");
    // Right after a TRUNCATE checkpoint the file alone holds the whole state. This copy is what a
    // backup of only that file would contain.
    const QByteArray backup = readFile(statePath());
    postSome(30, 'b');
    // The 'b' messages are merged into the file, and the 'c' ones stay in the WAL.
    database().exec("PRAGMA wal_checkpoint(TRUNCATE)");
    postSome(30, 'c');
    // The files as a killed service leaves them, and as a stopped one does.
    Files killed = filesUnder(dir.path());
    killed.erase("state.json-shm");
    const QByteArray wal = killed.at("state.json-wal").first;
    ASSERT_GT(wal.size(), 0);
    // Stopping the service closes the database, which merges the WAL and removes it.
    nam_.reset();
    server_.reset();
    const Files closed = filesUnder(dir.path());
    ASSERT_FALSE(closed.count("state.json-wal"));
    const QByteArray file = closed.at("state.json").first;

    // Two other databases of the same history, one killed and one stopped:
    // the WAL of the one fits the pages of the other.
    QTemporaryDir other, twin;
    // The first restart points the service at a fresh folder, and bob's sign-up writes there. Its
    // WAL is read while the service still runs.
    restart([&](Options& o) { o.stateFile = (other.path() + "/state.json").toStdString(); });
    signUp("bob");
    const QByteArray otherWal = readFile(other.path() + "/state.json-wal");
    // Switching to `twin` stops the service on `other`. Ben's sign-up then goes into the twin,
    // which is stopped so that only its file remains.
    restart([&](Options& o) { o.stateFile = (twin.path() + "/state.json").toStdString(); });
    signUp("ben");
    nam_.reset();
    server_.reset();
    const Files twinClosed = filesUnder(twin.path());

    QByteArray garbled = file;
    // The last 8192 bytes of the stopped file are overwritten with a pattern that depends on each
    // byte's offset.
    for (qsizetype i = garbled.size() - 2 * 4096; i < garbled.size(); ++i) garbled[i] = static_cast<char>(i * 7);

    // Another program's database, readable by all, beside a folder of its own.
    QTemporaryDir foreign;
    {
        // Opened in its own scope, so it is closed before its file is copied.
        Database notes((foreign.path() + "/notes.db").toStdString());
        notes.exec("CREATE TABLE notes(id INTEGER PRIMARY KEY, text TEXT NOT NULL);"
                   "INSERT INTO notes(text) VALUES('keep me')");
    }
    // The file is readable by group and others (mode 6044), and it sits beside an attachment file
    // the service never wrote.
    const Files notTheService{{"state.json",
                               {readFile(foreign.path() + "/notes.db"),
                                static_cast<int>(kOwnerReadWrite | QFileDevice::ReadGroup | QFileDevice::ReadOther)}},
                              {"state.json.attachments/photo", {"jpeg", static_cast<int>(kOwnerReadWrite)}}};

    // A database of the earlier schema: no id, in the file or the folder.
    Files earlier = closed;
    // The id in the folder goes, and the database below loses its id table too.
    earlier.erase("state.json.attachments/.database-id");
    {
        QTemporaryDir older;
        putFiles(older.path(), {{"state.json", closed.at("state.json")}});
        {
            // Closed when the scope ends, before its file is read back.
            Database db((older.path() + "/state.json").toStdString());
            db.exec("DROP TABLE database_id; DROP TABLE removed_attachments; PRAGMA user_version = 1;"
                    "PRAGMA application_id = 0");
        }
        earlier = with(earlier, "state.json", readFile(older.path() + "/state.json"));
    }

    struct Case {
        const char* what;
        Files files;
        // Text the start's error must contain. It is null for a state that must start.
        const char* refusal;  // none: it starts
        // 200 where alice's session is in the state. 401 for an empty file, where the start makes
        // a fresh state without her.
        int aliceMe;          // then: what alice's /me answers
    };
    const Case cases[] = {
        {"a WAL of another database beside it", with(twinClosed, "state.json-wal", otherWal),
         "belong to different databases", 0},
        {"a WAL of a later state beside a restored backup",
         with(with(closed, "state.json", backup), "state.json-wal", wal), "is damaged", 0},
        {"its last pages garbled", with(closed, "state.json", garbled), "is damaged", 0},
        {"an empty file beside attachments", with(closed, "state.json", ""), "holds attachments", 0},
        {"an empty file beside a WAL",
         {{"state.json", {"", int(kOwnerReadWrite)}}, {"state.json-wal", {wal, int(kOwnerReadWrite)}}},
         "holds changes",
         0},
        {"another program's database", notTheService, "is not a state database of this service", 0},
        {"a read-only file", with(closed, "state.json", file, QFileDevice::ReadOwner), "is not writable", 0},
        {"the WAL of a killed service", killed, nullptr, 200},
        {"a stopped service", closed, nullptr, 200},
        {"a database of the earlier schema", earlier, nullptr, 200},
        {"an empty file and no attachments", {{"state.json", {"", int(kOwnerReadWrite)}}}, nullptr, 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a folder of its own, and options_ points there for the start below.
        QTemporaryDir at;
        putFiles(at.path(), c.files);
        options_.stateFile = (at.path() + "/state.json").toStdString();
        if (c.refusal) {
            DevServer refused(options_);
            try {
                refused.start();
                ADD_FAILURE() << "it started";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
            }
            // A refused start changed no file: the bytes, modes and set of names all stay as they
            // were, including every attachment file.
            EXPECT_EQ(summary(filesUnder(at.path())), summary(c.files));
            continue;
        }
        restart([](Options&) {});
        EXPECT_EQ(call("GET", "/api/me", nullptr, &alice).status, c.aliceMe);
        if (c.aliceMe == 200) {
            EXPECT_EQ(call("GET", "/api/servers/" + bootstrap + "/attachments/" + attachment, nullptr, &alice).body,
                      "sealed bytes");
        }
        // Every attachment file given to a start is still there unchanged. The id file is skipped,
        // since the start may have written it.
        for (const auto& [name, f] : c.files) {
            if (name.startsWith("state.json.attachments/") && !name.endsWith("/.database-id")) {
                EXPECT_EQ(readFile(at.path() + "/" + name), f.first) << name.toStdString();
            }
        }
        // Every start that succeeds leaves an id in the attachments folder, even for an empty file
        // or the earlier schema.
        EXPECT_TRUE(QFileInfo::exists(at.path() + "/state.json.attachments/.database-id"));
        // Stopped before the case's folder is deleted.
        nam_.reset();
        server_.reset();
    }
}

TEST_F(PersistenceTest, AStartSetsAsideAttachmentFilesItDoesNotKnow)
{
    Account a = signUp("alice");
    std::string id = attach(a, bootstrapServerId(), "sealed bytes");
    // One left by a crash before its change was saved; one by an earlier start.
    writeFile(attachmentFile("stray"), "left by a crash");
    QString quarantine = statePath() + ".quarantine";
    ASSERT_TRUE(QDir().mkpath(quarantine));
    // The quarantine folder already holds a file of that name.
    writeFile(quarantine + "/stray", "set aside before");

    restart([](Options&) {});
    EXPECT_FALSE(QFileInfo::exists(attachmentFile("stray")));
    EXPECT_EQ(readFile(quarantine + "/stray"), "set aside before");
    // A name that is already taken gets ".1" appended, so the earlier file keeps its place.
    EXPECT_EQ(readFile(quarantine + "/stray.1"), "left by a crash");
    // The known attachment stays where it was.
    EXPECT_EQ(call("GET", "/api/servers/" + bootstrapServerId() + "/attachments/" + id, nullptr, &a).body,
              "sealed bytes");
}

// A refused request leaves memory and the database as they were, whatever
// it touched before it was refused.
TEST_F(PersistenceTest, ARefusedRequestLeavesMemoryAndDatabaseAsTheyWere)
{
    Account alice = signUp("alice");
    const std::string music = "/api/servers/" + bootstrapServerId() + "/music";
    // The music state before the refused requests.
    const Json before = call("GET", music, nullptr, &alice).json();
    struct Case {
        const char* what;
        Json body;
    };
    const Case cases[] = {
        {"an unknown action", Json{{"action", "rewind"}}},
        {"nothing to play", Json{{"action", "play"}, {"query", " "}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(call("POST", music, c.body, &alice).status, 400);
        // Memory is unchanged right after each refusal.
        EXPECT_EQ(call("GET", music, nullptr, &alice).json(), before);
        // The next change saves only itself.
        ASSERT_EQ(call("POST", "/api/servers", Json{{"name", "Next"}}, &alice).status, 200);
        restart([](Options&) {});
        // After the next saved change and a restart it is still unchanged. The refused request's
        // partial changes were not written along with the next change.
        EXPECT_EQ(call("GET", music, nullptr, &alice).json(), before);
    }
}

#if defined(Q_OS_UNIX)
using velmarth::testing::FileSizeLimit;

TEST_F(PersistenceTest, AStartOnAFullDiskServesWhatIsSaved)
{
    Account alice = signUp("alice");
    std::string sid = encryptedServer(alice);
    // Twelve messages of 2000 bytes, so the WAL ends up larger than the limit below.
    for (int i = 0; i < 12; ++i) ASSERT_EQ(post(alice, sid, std::string(2000, 'a')).status, 200);
    // The files of a killed service: its WAL can't grow below, while the
    // shared memory (32 KiB) can still be made.
    const qint64 limit = 32 * 1024;
    Files killed = filesUnder(dir.path());
    killed.erase("state.json-shm");
    // The WAL alone is larger than the limit.
    ASSERT_GT(killed.at("state.json-wal").first.size(), limit);
    nam_.reset();
    server_.reset();
    QTemporaryDir full;
    putFiles(full.path(), killed);

    // The limit applies until the reset at the end, so the start and the requests below all run
    // under it.
    auto fullDisk = std::make_unique<FileSizeLimit>(limit);
    restart([&](Options& o) { o.stateFile = (full.path() + "/state.json").toStdString(); });
    // No new bootstrap invite link results from this start.
    EXPECT_EQ(server_->bootstrapInviteLink(), "");
    EXPECT_EQ(call("GET", "/api/me", nullptr, &alice).status, 200);
    // The messages still in the WAL are served: all 12.
    EXPECT_EQ(call("GET", "/api/servers/" + sid + "/mls/messages", nullptr, &alice).json().size(), 12u);
    // A write fails, and memory still shows only the bootstrap server and `sid`.
    EXPECT_EQ(call("POST", "/api/servers", Json{{"name", "More"}}, &alice).status, 500);
    EXPECT_EQ(call("GET", "/api/servers", nullptr, &alice).json().size(), 2u);
    // Reset before the test ends, so teardown runs without the limit.
    fullDisk.reset();
}
#endif

// Sends through the given manager to a full URL. An empty token sends no credentials.
Reply request(QNetworkAccessManager& nam, const QByteArray& method, const QString& url, const Json& body,
              const std::string& token = "")
{
    return sendTo(nam, method, QUrl(url), body, token);
}

#if defined(Q_OS_UNIX)
// A stop by signal closes the database: the WAL is merged into the file and
// removed, so the file alone is the whole state.
TEST(PersistenceProcessTest, AStopBySignalLeavesNoWal)
{
    QTemporaryDir dir;
    // One state file serves all three runs, so each start reads what the previous stop left.
    testing::DevServerProcess::Config config;
    config.stateFile = dir.path() + "/state.json";
    testing::DevServerProcess server(config);
    QNetworkAccessManager nam;
    std::string token;
    // The number of servers created across the runs.
    size_t made = 0;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        ASSERT_TRUE(server.start()) << server.error().toStdString();
        QString api = server.apiUrl().toString();
        // Registers only on the first start. The token stays valid across the later restarts.
        if (token.empty())
            token = request(nam, "POST", api + "/auth/register",
                            Json{{"username", "ann"},
                                 {"password", "correct horse"},
                                 {"invite", server.inviteToken().toStdString()},
                                 {"accept_terms", true}})
                        .json()
                        .value("token", "");
        ASSERT_EQ(request(nam, "POST", api + "/servers", Json{{"name", "More"}}, token).status, 200);
        ++made;
        // Each run's write leaves a non-empty WAL, so its absence after the stop is the stop's
        // doing.
        ASSERT_GT(QFileInfo(config.stateFile + "-wal").size(), 0);
        // Each of the three signals must end the process with status 0.
        EXPECT_EQ(server.stopWith(signal), 0);
        EXPECT_FALSE(QFileInfo::exists(config.stateFile + "-wal"));
        EXPECT_FALSE(QFileInfo::exists(config.stateFile + "-shm"));
    }
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    // The bootstrap server plus one created in each run: 1 + 3.
    EXPECT_EQ(request(nam, "GET", server.apiUrl().toString() + "/servers", nullptr, token).json().size(), 1 + made);
}
#endif

// The program killed in the middle of a burst of writes: at the next start
// every answered write is there.
TEST(PersistenceProcessTest, AKilledServiceKeepsEveryWriteItAnswered)
{
    QTemporaryDir dir;
    testing::DevServerProcess::Config config;
    config.stateFile = dir.path() + "/state.json";
    testing::DevServerProcess server(config);
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    // What the service answered; outlives the replies that fill it.
    std::map<int64_t, std::string> messages;  // seq -> data
    std::vector<std::string> channels;
    int answered = 0;
    QNetworkAccessManager nam;
    // Sends without waiting for the answer, so hundreds of requests can be in flight at once. A
    // device id is sent only where one is given.
    auto send = [&](const QByteArray& method, const QString& path, const Json& body, const std::string& token,
                    const std::string& device) {
        QNetworkRequest req(QUrl(server.apiUrl().toString() + path));
        req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        if (!token.empty()) req.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + token));
        if (!device.empty()) req.setRawHeader("X-Device-Id", QByteArray::fromStdString(device));
        return nam.sendCustomRequest(req, method,
                                     body.is_null() ? QByteArray() : QByteArray::fromStdString(body.dump()));
    };
    // Waits up to 10 s for the answer. Parsing does not throw: text that is not JSON becomes a
    // discarded value.
    auto json = [](QNetworkReply* r) {
        EXPECT_TRUE(waitUntil([r] { return r->isFinished(); }, 10000));
        r->deleteLater();
        return Json::parse(r->readAll().toStdString(), nullptr, false);
    };
    std::string token = json(send("POST", "/auth/register",
                                  Json{{"username", "ann"},
                                       {"password", "correct horse"},
                                       {"invite", server.inviteToken().toStdString()},
                                       {"accept_terms", true}},
                                  "", ""))["token"];
    std::string device = json(send("POST", "/devices", Json{{"name", "PC"}}, token, ""))["id"];
    // The first listed server, which is the bootstrap server the invite led to.
    std::string sid = json(send("GET", "/servers", nullptr, token, ""))[0]["id"];
    QString base = "/servers/" + QString::fromStdString(sid);
    std::string general = json(send("GET", base, nullptr, token, ""))["channels"][0]["id"];
    // The group is created with the new device, which then posts every message.
    QNetworkReply* init = send("POST", base + "/mls/init", Json::object(), token, device);
    json(init);
    ASSERT_EQ(init->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 204);

    // Messages and channels, many at once; killed once 60 are answered.
    const int total = 400;
    for (int i = 0; i < total; ++i) {
        // Every fourth request (i = 3, 7, 11, ...) creates a channel, and the rest post messages:
        // 100 channels and 300 messages in all.
        bool channel = i % 4 == 3;
        std::string text = "message " + std::to_string(i);
        QNetworkReply* r = channel
                               ? send("POST", base + "/channels",
                                      Json{{"name", "room " + std::to_string(i)}, {"kind", "text"}}, token, "")
                               : send("POST", base + "/mls/messages",
                                      Json{{"epoch", 0}, {"channel_id", general}, {"data", b64(text)}}, token, device);
        // Only answers with status 200 are recorded. The 60th of them stops the service while the
        // rest are still in flight.
        QObject::connect(r, &QNetworkReply::finished, [&, r, channel, text] {
            r->deleteLater();
            if (r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) return;
            Json body = Json::parse(r->readAll().toStdString(), nullptr, false);
            if (channel)
                channels.push_back(body["id"]);
            else
                messages[body["seq"].get<int64_t>()] = b64(text);
            // The count goes on past 60 for answers that arrive before the process ends.
            if (++answered == 60) server.stop();
        });
    }
    ASSERT_TRUE(waitUntil([&] { return !server.running(); }, 60000));
    // At least 60 were answered but not all 400, so the stop came in the middle of the burst.
    ASSERT_GE(answered, 60);
    ASSERT_LT(answered, total);

    ASSERT_TRUE(server.start()) << server.error().toStdString();
    Json log = json(send("GET", base + "/mls/messages?limit=200", nullptr, token, ""));
    std::map<int64_t, std::string> kept;
    for (const auto& e : log) kept[e["seq"].get<int64_t>()] = e["data"];
    // A message that is missing reads as an empty string and fails here along with its seq.
    for (const auto& [seq, data] : messages) EXPECT_EQ(kept[seq], data) << "message " << seq;
    Json detail = json(send("GET", base, nullptr, token, ""));
    std::set<std::string> keptChannels;
    for (const auto& c : detail["channels"]) keptChannels.insert(c["id"]);
    // Each answered channel is in the server's detail after the start.
    for (const auto& id : channels) EXPECT_TRUE(keptChannels.count(id)) << "channel " << id;
}

}  // namespace
}  // namespace velmarth::devserver::test
