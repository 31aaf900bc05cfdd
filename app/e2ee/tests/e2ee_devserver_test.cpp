// Two users' devices against the local service: register, join the group
// by self-join, read each other's messages, restart from the vault.

#include "e2ee_fixture.h"

#include "devserver_process.h"
#include "store_fixture.h"
#include "wait_until.h"

#include <QFileInfo>
#include <QTemporaryDir>

namespace velmarth {
namespace {

using devserver::testing::DevServerProcess;
using testing::MemoryVault;
using testing::runTask;

// One user's client: its own network manager, service client, identity, vault and clock. The vault
// and clock are shared pointers held here, so a later startE2ee builds the new E2ee on the same
// vault the earlier one saved to.
struct Person {
    QNetworkAccessManager nam;
    std::unique_ptr<ApiClient> api;
    User user;
    std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<MlsE2ee> e2ee;

    // Builds a fresh MlsE2ee and blocks until its start task ends; calling it a second time is how
    // the tests restart a device from what its vault holds.
    void startE2ee()
    {
        // The earlier instance is disposed before its replacement is built on the same vault and
        // clock.
        if (e2ee) e2ee->dispose();
        e2ee = std::make_shared<MlsE2ee>(*api, QString::fromLatin1(MlsE2ee::kDeviceName), vault, user, clock);
        runTask(e2ee->start());
    }
};

// Each test gets its own dev-server process, started in SetUp; serverId and channelId are filled
// by openFirstServer, or by the test itself, and the helpers read them from there.
class E2eeDevServer : public ::testing::Test {
protected:
    DevServerProcess server;
    QString serverId;
    QString channelId;

    // Loaded here rather than per suite: a load failure then fails the test
    // instead of skipping it.
    void SetUp() override
    {
        testing::ensureCryptoLib();
        ASSERT_TRUE(server.start()) << server.error().toStdString();
    }

    // The service's first server of this person and its text channel.
    void openFirstServer(Person& p)
    {
        // The first entry of the person's server list is taken as the server the tests work in.
        serverId = QString::fromStdString(runTask(p.api->get("/servers"))[0]["id"].get<std::string>());
        const Json detail = runTask(p.api->get("/servers/" + serverId));
        // With several text channels the last one listed wins, since each match overwrites
        // channelId; with none, channelId keeps its earlier value.
        for (const auto& c : detail["channels"])
            if (c["kind"] == "text") channelId = QString::fromStdString(c["id"].get<std::string>());
    }

    // Registers a new account with the given invite, using a password of the name plus
    // "-password". The token is set on the client before "/me" is read, so that call and every
    // later one are authenticated.
    std::unique_ptr<Person> person(const QString& name, const QString& invite)
    {
        auto p = std::make_unique<Person>();
        p->api = std::make_unique<ApiClient>(p->nam, server.origin().toString(), ApiClient::MustUpdate{});
        const Json body{{"username", name.toStdString()},
                        {"password", (name + "-password").toStdString()},
                        {"invite", invite.toStdString()},
                        {"accept_terms", true}};
        const Json session = runTask(p->api->post("/auth/register", body));
        p->api->token = QString::fromStdString(session["token"].get<std::string>());
        p->user = User::fromJson(runTask(p->api->get("/me")));
        return p;
    }

    // Creates an invite on the current serverId, so openFirstServer, or the test's own lookup, has
    // to run first.
    QString inviteFrom(Person& p)
    {
        const Json created = runTask(p.api->post("/servers/" + serverId + "/invites", Json::object()));
        return QString::fromStdString(created["token"].get<std::string>());
    }

    // What the group administration does when a server gets encrypted:
    // found the group, then publish what others join from.
    static void foundGroup(Person& p, const QString& serverId)
    {
        // The service is told first, then the local group is created at epoch 0 with an empty
        // history, and saved so a restart finds it. Publishing comes last, because others
        // self-join from that group info.
        runTask(p.api->post("/servers/" + serverId + "/mls/init", Json::object()));
        p.e2ee->_device->createGroup(serverId);
        p.e2ee->_histories[serverId] = {};
        runTask(p.e2ee->_save());
        publish(p, serverId);
    }
    // Uploads the group info together with its epoch. The second test calls this again after Bob's
    // join, so a later self-join starts from the current epoch rather than the founding one.
    static void publish(Person& p, const QString& serverId)
    {
        const Json body{{"epoch", p.e2ee->_device->epoch(serverId)},
                        {"data", p.e2ee->_device->groupInfo(serverId).toBase64().toStdString()}};
        runTask(p.api->put("/servers/" + serverId + "/mls/group-info", body));
    }

    // One text message as the sending side posts it; answers its seq.
    static int64_t say(Person& p, const QString& serverId, const QString& channelId, const QString& text)
    {
        // Syncing first makes the message go out at the group's latest epoch. The device state is
        // saved after encrypting and before posting, and nothing is added to the sender's own
        // history.
        runTask(p.e2ee->sync(serverId));
        const Json payload{{"type", "message"}, {"text", text.toStdString()}, {"channel_id", channelId.toStdString()}};
        const QByteArray ct = p.e2ee->_device->encrypt(serverId, QByteArray::fromStdString(payload.dump()));
        runTask(p.e2ee->_save());
        const Json body{{"epoch", p.e2ee->_device->epoch(serverId)},
                        {"channel_id", channelId.toStdString()},
                        {"data", ct.toBase64().toStdString()}};
        return runTask(p.api->post("/servers/" + serverId + "/mls/messages", body))["seq"].get<int64_t>();
    }

    // Signs out and lets the E2ee's work in flight end while its service
    // client still exists: the store owns the client the E2ee talks through.
    static void signOutAndSettle(ChatStore& store)
    {
        // A weak pointer keeps the helper from holding the E2ee alive; it expires once the store
        // has let go of it and its work in flight has ended.
        std::weak_ptr<E2ee> encryption = store.e2ee;
        runTask(store.logout());
        EXPECT_TRUE(testing::waitUntil([&] { return encryption.expired(); }));
    }

    static std::vector<QString> texts(const std::vector<Message>& messages)
    {
        std::vector<QString> out;
        for (const Message& m : messages) out.push_back(m.content);
        return out;
    }
};

TEST_F(E2eeDevServer, TwoUsersJoinOneGroupReadEachOtherAndSurviveARestart)
{
    // Ann joins with the dev server's own invite token; Bob later joins with an invite Ann
    // creates.
    auto ann = person("ann", server.inviteToken());
    const Json servers = runTask(ann->api->get("/servers"));
    serverId = QString::fromStdString(servers[0]["id"].get<std::string>());
    const Json detail = runTask(ann->api->get("/servers/" + serverId));
    for (const auto& c : detail["channels"])
        if (c["kind"] == "text") channelId = QString::fromStdString(c["id"].get<std::string>());
    ASSERT_FALSE(channelId.isEmpty());
    auto bob = person("bob", inviteFrom(*ann));

    ann->startE2ee();
    bob->startE2ee();
    EXPECT_NE(ann->e2ee->deviceId(), bob->e2ee->deviceId());
    // Starting a device uploads its key packages, and the service counts 20 for Bob's new device.
    EXPECT_EQ(runTask(bob->api->get("/device/key-packages"))["count"], 20);

    foundGroup(*ann, serverId);
    EXPECT_TRUE(runTask(bob->e2ee->selfJoin(serverId)));
    EXPECT_TRUE(runTask(ann->e2ee->sync(serverId)));
    // Founding leaves the group at epoch 0; Bob's self-join commit moves both sides to 1.
    EXPECT_EQ(ann->e2ee->epochOf(serverId), 1);
    EXPECT_EQ(bob->e2ee->epochOf(serverId), 1);

    say(*ann, serverId, channelId, "hello bob");
    say(*bob, serverId, channelId, "hello ann");
    EXPECT_TRUE(runTask(bob->e2ee->sync(serverId)));
    EXPECT_TRUE(runTask(ann->e2ee->sync(serverId)));
    // Each side holds what the other said; its own copy is the sender's work.
    EXPECT_EQ(texts(bob->e2ee->messagesFor(serverId, channelId)), std::vector<QString>{"hello bob"});
    const auto annHeld = ann->e2ee->messagesFor(serverId, channelId);
    ASSERT_EQ(annHeld.size(), 1u);
    EXPECT_EQ(annHeld[0].content, "hello ann");
    EXPECT_EQ(annHeld[0].authorId, bob->user.id);
    EXPECT_EQ(annHeld[0].authorUsername, "bob");

    // The service's log holds ciphertext only.
    const Json log = runTask(ann->api->get("/servers/" + serverId + "/mls/messages"));
    // Three entries: Bob's self-join commit and the two application messages.
    ASSERT_EQ(log.size(), 3u);
    for (const auto& e : log) {
        const std::string stored =
            e.dump() + QByteArray::fromBase64(QByteArray::fromStdString(e["data"].get<std::string>())).toStdString();
        EXPECT_EQ(stored.find("hello"), std::string::npos);
    }

    // Bob starts again from his vault: same device, same history, same group.
    const auto bobDevice = bob->e2ee->deviceId();
    // Same vault, new instance: the device id, history and group must all come back from the
    // vault.
    bob->startE2ee();
    EXPECT_EQ(bob->e2ee->deviceId(), bobDevice);
    EXPECT_EQ(texts(bob->e2ee->messagesFor(serverId, channelId)), std::vector<QString>{"hello bob"});
    // A message sent after the restart is read too, so the group state survived and not just the
    // stored history.
    say(*ann, serverId, channelId, "still there?");
    EXPECT_TRUE(runTask(bob->e2ee->sync(serverId)));
    EXPECT_EQ(texts(bob->e2ee->messagesFor(serverId, channelId)), (std::vector<QString>{"hello bob", "still there?"}));
}

TEST_F(E2eeDevServer, ADeviceTheServiceForgotRegistersAgainAndRejoinsWithItsHistory)
{
    auto ann = person("ann", server.inviteToken());
    openFirstServer(*ann);
    auto bob = person("bob", inviteFrom(*ann));
    ann->startE2ee();
    bob->startE2ee();
    foundGroup(*ann, serverId);
    ASSERT_TRUE(runTask(bob->e2ee->selfJoin(serverId)));
    runTask(ann->e2ee->sync(serverId));
    say(*ann, serverId, channelId, "before");
    runTask(bob->e2ee->sync(serverId));
    // Group info is republished after Bob's join, so his later rejoin starts at the current epoch.
    publish(*ann, serverId);

    // The service answers the next key-package count with 404 once.
    const Json force{{"method", "GET"},
                     {"path", "/api/device/key-packages"},
                     {"status", 404},
                     {"body", Json{{"error", "Unknown device"}}}};
    // The forced 404 makes Bob's restart treat his device as unknown: it registers a new device id
    // and holds no group for the server.
    runTask(bob->api->post("/test/force", force));
    const auto oldDevice = bob->e2ee->deviceId();
    bob->startE2ee();
    EXPECT_NE(bob->e2ee->deviceId(), oldDevice);
    EXPECT_FALSE(bob->e2ee->hasServer(serverId));

    // Re-joining brings the parked history back in front.
    ASSERT_TRUE(runTask(bob->e2ee->selfJoin(serverId)));
    runTask(ann->e2ee->sync(serverId));
    say(*ann, serverId, channelId, "after");
    runTask(bob->e2ee->sync(serverId));
    // "before" comes from the history kept from the old device, and "after" from the rejoined
    // group.
    EXPECT_EQ(texts(bob->e2ee->messagesFor(serverId, channelId)), (std::vector<QString>{"before", "after"}));
}

TEST_F(E2eeDevServer, AMemberAddedByWelcomeChatsEditsDeletesAndIsRemovedByAKick)
{
    auto ann = person("ann", server.inviteToken());
    openFirstServer(*ann);
    ann->startE2ee();
    runTask(ann->e2ee->createGroup(serverId));
    ASSERT_TRUE(ann->e2ee->hasServer(serverId));

    // Joining an encrypted server leaves Bob pending until a commit adds him.
    auto bob = person("bob", inviteFrom(*ann));
    bob->startE2ee();
    // False: the self-join leaves Bob pending, because this server was encrypted through
    // createGroup.
    EXPECT_FALSE(runTask(bob->e2ee->selfJoin(serverId)));
    // Ann's admin pass adds Bob's pending device by a commit with a welcome, and acceptWelcomes
    // answers the server ids it joined.
    runTask(ann->e2ee->adminWork(serverId));
    EXPECT_EQ(runTask(bob->e2ee->acceptWelcomes()), std::vector<QString>{serverId});
    EXPECT_EQ(bob->e2ee->epochOf(serverId), ann->e2ee->epochOf(serverId));

    runTask(ann->e2ee->send(serverId, channelId, "welcome, bob"));
    runTask(bob->e2ee->sync(serverId));
    runTask(bob->e2ee->send(serverId, channelId, "thanks"));
    runTask(ann->e2ee->sync(serverId));
    EXPECT_EQ(texts(ann->e2ee->messagesFor(serverId, channelId)), (std::vector<QString>{"welcome, bob", "thanks"}));
    EXPECT_EQ(texts(bob->e2ee->messagesFor(serverId, channelId)), (std::vector<QString>{"welcome, bob", "thanks"}));

    // Bob edits his own message; his edit of Ann's is refused before sending.
    const Message bobs = bob->e2ee->messagesFor(serverId, channelId)[1];
    const Message anns = bob->e2ee->messagesFor(serverId, channelId)[0];
    runTask(bob->e2ee->editMessage(serverId, bobs, "thanks!"));
    EXPECT_THROW(runTask(bob->e2ee->editMessage(serverId, anns, "mine now")), E2eeException);
    // A member may not delete someone else's message; the owner may.
    EXPECT_THROW(runTask(bob->e2ee->deleteMessage(serverId, anns)), E2eeException);
    runTask(ann->e2ee->sync(serverId));
    EXPECT_EQ(texts(ann->e2ee->messagesFor(serverId, channelId)), (std::vector<QString>{"welcome, bob", "thanks!"}));
    // Index 1 is Bob's edited "thanks!", so here the owner deletes another member's message.
    runTask(ann->e2ee->deleteMessage(serverId, ann->e2ee->messagesFor(serverId, channelId)[1]));
    runTask(bob->e2ee->sync(serverId));
    EXPECT_EQ(texts(bob->e2ee->messagesFor(serverId, channelId)), std::vector<QString>{"welcome, bob"});

    // Ann removes Bob from the server: the next admin pass removes his device.
    runTask(ann->api->del("/servers/" + serverId + "/members/" + bob->user.id));
    // After the membership removal, this admin pass commits the removal of Bob's device before Ann
    // sends again.
    runTask(ann->e2ee->adminWork(serverId));
    runTask(ann->e2ee->send(serverId, channelId, "bob is gone"));
    EXPECT_ANY_THROW(runTask(bob->e2ee->sync(serverId)));  // the service no longer lets him read

    // Even with the log in hand, Bob's device cannot read what followed.
    const Json log = runTask(ann->api->get("/servers/" + serverId + "/mls/messages"));
    // The log's last entry is Ann's "bob is gone" message.
    const Json& last = log.back();
    const QByteArray data = QByteArray::fromBase64(QByteArray::fromStdString(last["data"].get<std::string>()));
    EXPECT_EQ((last.dump() + data.toStdString()).find("bob is gone"), std::string::npos);
    for (const auto& e : log) {
        // Non-commits and commits older than Bob's epoch are skipped; the first commit from his
        // epoch on is the one that removes him, and the loop stops there.
        if (e["kind"] != "commit" || e["epoch"].get<int64_t>() < bob->e2ee->epochOf(serverId)) continue;
        const Processed p = bob->e2ee->_device->process(
            serverId, QByteArray::fromBase64(QByteArray::fromStdString(e["data"].get<std::string>())));
        EXPECT_TRUE(p.selfRemoved);
        break;
    }
    // Once removed, Bob's device throws on the message that followed the commit.
    EXPECT_ANY_THROW(bob->e2ee->_device->process(serverId, data));
}

TEST_F(E2eeDevServer, ACommitWhoseReplyWasLostIsRepairedWhenTheDeviceMeetsIt)
{
    auto ann = person("ann", server.inviteToken());
    openFirstServer(*ann);
    ann->startE2ee();
    runTask(ann->e2ee->createGroup(serverId));
    auto bob = person("bob", inviteFrom(*ann));
    bob->startE2ee();

    // The service applies Ann's commit but her reply never arrives: she
    // drops the commit and stays an epoch behind the group.
    runTask(ann->api->post("/test/drop-commit-reply", Json::object()));
    EXPECT_ANY_THROW(runTask(ann->e2ee->adminWork(serverId)));
    EXPECT_EQ(ann->e2ee->epochOf(serverId), 0);
    // Bob joins through the welcome from the commit the service did apply.
    ASSERT_EQ(runTask(bob->e2ee->acceptWelcomes()), std::vector<QString>{serverId});
    runTask(bob->e2ee->publishJoinKit(serverId));

    // Meeting her own commit in the log, Ann re-joins instead of staying behind.
    EXPECT_TRUE(runTask(ann->e2ee->sync(serverId)));
    ASSERT_TRUE(ann->e2ee->hasServer(serverId));
    runTask(bob->e2ee->sync(serverId));
    // After both sync, Ann's rejoin has put her on the same epoch as Bob.
    EXPECT_EQ(ann->e2ee->epochOf(serverId), bob->e2ee->epochOf(serverId));
    runTask(ann->e2ee->send(serverId, channelId, "back in step"));
    runTask(bob->e2ee->sync(serverId));
    EXPECT_EQ(texts(bob->e2ee->messagesFor(serverId, channelId)), std::vector<QString>{"back in step"});
}

TEST_F(E2eeDevServer, TwoStoresChatThroughTheRealEncryption)
{
    QTemporaryDir annFolder;
    QTemporaryDir bobFolder;
    testing::StoreParts a;
    testing::StoreParts b;
    // A store wired with the real encryption factory, its files kept under a temporary folder per
    // person.
    auto ann = a.makeStore(server.origin().toString(), mlsE2eeFactory(a.secureStore, a.clock, annFolder.path()));
    runTask(ann->registerAccount("ann", "ann-password", true, server.inviteLink()));
    ASSERT_TRUE(ann->e2ee) << ann->e2eeError.value_or("").toStdString();
    ASSERT_TRUE(ann->current);
    const QString id = ann->current->summary.id;
    // The owner's client encrypts the server on its own.
    ASSERT_TRUE(testing::waitUntil([&] { return ann->e2ee->hasServer(id); }));

    const CreatedInvite invite = runTask(ann->createInvite(std::nullopt, std::nullopt));
    auto bob = b.makeStore(server.origin().toString(), mlsE2eeFactory(b.secureStore, b.clock, bobFolder.path()));
    runTask(bob->registerAccount("bob", "bob-password", true, invite.link));
    ASSERT_TRUE(bob->e2ee) << bob->e2eeError.value_or("").toStdString();

    // Pending until Ann's client adds his device; the welcome makes him active.
    // Housekeeping passes (every 30 s of the stores' clocks) pick up what the
    // socket events did not.
    auto until = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 20 && !done(); ++i) {
            testing::waitUntil(done, std::chrono::milliseconds(250));
            a.clock->advance(std::chrono::seconds(30));
            b.clock->advance(std::chrono::seconds(30));
        }
        return done();
    };
    ASSERT_TRUE(until([&] { return bob->e2ee->hasServer(id) && bob->canChatInCurrentServer(); }));
    ASSERT_TRUE(until([&] { return ann->canChatInCurrentServer() && ann->channel && bob->channel; }));
    // Both stores must have picked the same channel, or their message lists would be keyed
    // differently.
    ASSERT_EQ(ann->channel->id, bob->channel->id);
    const QString channelId = ann->channel->id;

    // The store's messages are keyed by channel id.
    auto textsIn = [&](ChatStore& store) { return texts(store.messages[channelId]); };
    runTask(ann->sendMessage("hi bob"));
    ASSERT_TRUE(until([&] { return textsIn(*bob) == std::vector<QString>{"hi bob"}; }));
    runTask(bob->sendMessage("hi ann"));
    ASSERT_TRUE(until([&] { return textsIn(*ann) == std::vector<QString>{"hi bob", "hi ann"}; }));
    EXPECT_EQ(textsIn(*bob), (std::vector<QString>{"hi bob", "hi ann"}));

    const Json log = runTask(ann->api->get("/servers/" + id + "/mls/messages"));
    for (const auto& e : log) {
        const std::string stored =
            e.dump() + QByteArray::fromBase64(QByteArray::fromStdString(e["data"].get<std::string>())).toStdString();
        EXPECT_EQ(stored.find("hi bob"), std::string::npos);
        EXPECT_EQ(stored.find("hi ann"), std::string::npos);
    }
    // Both stores sign out and settle before the test ends, so their encryption work finishes
    // while the service clients it uses still exist.
    signOutAndSettle(*ann);
    signOutAndSettle(*bob);
}

TEST_F(E2eeDevServer, TheStoreStartsEncryptionThroughTheFactoryAndFindsItAgainAfterSignIn)
{
    QTemporaryDir folder;
    testing::StoreParts parts;
    auto store =
        parts.makeStore(server.origin().toString(), mlsE2eeFactory(parts.secureStore, parts.clock, folder.path()));
    runTask(store->registerAccount("ann", "ann-password", true, server.inviteLink()));
    ASSERT_TRUE(store->e2ee) << store->e2eeError.value_or("").toStdString();
    const auto device = store->e2ee->deviceId();
    ASSERT_TRUE(device);
    // The service client carries the device id that encryption registered.
    EXPECT_EQ(store->api->deviceId, device);
    const QString userId = store->user->id;
    // The vault is a file named by user id under the given folder, and its key is an entry named
    // "vault-key-<id>" in the secure store.
    EXPECT_TRUE(QFileInfo::exists(folder.path() + "/vault/" + userId + ".bin"));
    EXPECT_TRUE(parts.secureStore->entries().count("vault-key-" + userId));

    signOutAndSettle(*store);
    // Signing out clears the store's encryption.
    EXPECT_FALSE(store->e2ee);
    runTask(store->login("ann", "ann-password"));
    ASSERT_TRUE(store->e2ee) << store->e2eeError.value_or("").toStdString();
    // Signing in again finds the same vault and key, so the device id is unchanged and no new
    // device is registered.
    EXPECT_EQ(store->e2ee->deviceId(), device);
    EXPECT_EQ(store->api->deviceId, device);
    signOutAndSettle(*store);
}

}  // namespace
}  // namespace velmarth
