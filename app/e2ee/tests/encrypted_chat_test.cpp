// Whole clients with real encryption against the local service: each has its
// own vault folder and secure store, and the service only ever relays
// ciphertext.

#include "mls_e2ee.h"
#include "e2ee_fixture.h"
#include "vault_store.h"
#include "store_fixture.h"

#include "api.h"
#include "devserver_process.h"
#include "holding_relay.h"
#include "run_task.h"
#include "wait_until.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace velmarth {
namespace {

using namespace std::chrono_literals;
using devserver::testing::DevServerProcess;
using testing::runTask;

bool waitFor(const std::function<bool()>& condition, int ms = 15000) { return QTest::qWaitFor(condition, ms); }

struct Client {
    testing::StoreParts parts;
    // The encryption's own clock, from the real time on, so that retention
    // can be stepped past without waiting.
    std::shared_ptr<ManualClock> e2eeClock = std::make_shared<ManualClock>(SystemClock().now());
    std::shared_ptr<QTemporaryDir> folder = std::make_shared<QTemporaryDir>();
    std::unique_ptr<ChatStore> store;
    ChatStore* operator->() const { return store.get(); }

    MlsE2ee& e2ee() const { return dynamic_cast<MlsE2ee&>(*store->e2ee); }
    QString serverId() const { return store->current->summary.id; }

    // The texts of the open channel, in order.
    QStringList texts() const
    {
        QStringList out;
        if (!store->channel) return out;
        auto it = store->messages.find(store->channel->id);
        if (it == store->messages.end()) return out;
        for (const Message& m : it->second) out << m.content;
        return out;
    }
};

class EncryptedChat : public ::testing::Test {
protected:
    DevServerProcess server;

    void SetUp() override
    {
        testing::ensureCryptoLib();
        ASSERT_TRUE(server.start()) << server.error().toStdString();
    }
    void TearDown() override { testing::finishLeftovers(); }

    // A client on its own folders; `like` shares the device folders of an
    // earlier client (the same machine after a restart). `origin` leads to
    // the service another way (a relay).
    std::unique_ptr<Client> client(const Client* like = nullptr, QString origin = {})
    {
        auto c = std::make_unique<Client>();
        if (like) {
            c->parts.secureStore = like->parts.secureStore;
            c->folder = like->folder;
        }
        E2eeFactory factory = mlsE2eeFactory(c->parts.secureStore, c->e2eeClock, c->folder->path());
        c->store = c->parts.makeStore(origin.isEmpty() ? server.origin().toString() : origin, factory);
        return c;
    }

    // The first account: owner of the service's first server.
    std::unique_ptr<Client> owner()
    {
        auto c = client();
        runTask((*c)->registerAccount("ann", "ann-password", true, server.inviteLink()));
        EXPECT_FALSE(c->store->e2eeError) << c->store->e2eeError.value_or("").toStdString();
        EXPECT_TRUE(waitFor([&] { return c->store->canChatInCurrentServer(); }));
        return c;
    }

    std::unique_ptr<Client> memberOf(Client& inviter, const QString& name)
    {
        auto created = runTask(inviter->createInvite(std::nullopt, std::nullopt));
        auto c = client();
        runTask((*c)->registerAccount(name, name + "-password", true, created.link));
        EXPECT_FALSE(c->store->e2eeError) << c->store->e2eeError.value_or("").toStdString();
        return c;
    }

    // One housekeeping pass, as the 30 s timer would run it.
    static void housekeep(Client& c) { runTask(c->_encryptionHousekeeping()); }

    // Runs passes on every client until the condition holds; between passes
    // the events they caused arrive.
    static bool settle(std::initializer_list<Client*> clients, const std::function<bool()>& condition)
    {
        QDeadlineTimer deadline(30s);
        while (!condition()) {
            if (deadline.hasExpired()) return false;
            for (Client* c : clients) housekeep(*c);
            testing::waitUntil(condition, 50ms);
        }
        return true;
    }

    // Everything the service holds of a server's group log, as text.
    static QByteArray logOf(Client& c, const QString& serverId)
    {
        const Json page = runTask(c->api->get(QStringLiteral("/servers/%1/mls/messages").arg(serverId),
                                              ApiClient::Query{{"after", "0"}, {"limit", "200"}}));
        QByteArray all = QByteArray::fromStdString(page.dump());
        for (const Json& entry : page)
            all += QByteArray::fromBase64(QByteArray::fromStdString(entry.at("data").get<std::string>()));
        return all;
    }
};

TEST_F(EncryptedChat, TwoPeopleTalkAndTheServiceSeesOnlyCiphertext)
{
    auto ann = owner();
    ASSERT_TRUE(ann->store->servers[0].encrypted);
    auto bob = memberOf(*ann, "bob");
    ASSERT_TRUE(settle({ann.get(), bob.get()}, [&] { return bob->store->canChatInCurrentServer(); }));
    ASSERT_TRUE(waitFor([&] { return bob->store->channel.has_value(); }));

    runTask(ann->store->sendMessage("hello bob, the secret word is tangerine"));
    EXPECT_EQ(ann->texts().last(), "hello bob, the secret word is tangerine");
    ASSERT_TRUE(waitFor([&] { return bob->texts().contains("hello bob, the secret word is tangerine"); }))
        << bob->texts().join('|').toStdString();

    runTask(bob->store->sendMessage("hi ann, mine is persimmon"));
    ASSERT_TRUE(waitFor([&] { return ann->texts().contains("hi ann, mine is persimmon"); }));
    const Message fromBob = ann->store->messages[ann->store->channel->id].back();
    EXPECT_EQ(fromBob.authorUsername, "bob");
    EXPECT_EQ(fromBob.id, QStringLiteral("e2ee-%1-%2").arg(ann->serverId()).arg(fromBob.seq));

    const QByteArray log = logOf(*ann, ann->serverId());
    EXPECT_FALSE(log.contains("tangerine"));
    EXPECT_FALSE(log.contains("persimmon"));
}

TEST_F(EncryptedChat, EditsAndDeletionsFollowTheRights)
{
    auto ann = owner();
    auto bob = memberOf(*ann, "bob");
    ASSERT_TRUE(settle({ann.get(), bob.get()}, [&] { return bob->store->canChatInCurrentServer(); }));
    ASSERT_TRUE(waitFor([&] { return bob->store->channel.has_value(); }));

    runTask(ann->store->sendMessage("typo hre"));
    runTask(bob->store->sendMessage("bob was here"));
    ASSERT_TRUE(waitFor([&] { return bob->texts().size() == 2 && ann->texts().size() == 2; }));

    const Message annsOnBob = bob->store->messages[bob->store->channel->id][0];
    const Message bobsOnAnn = ann->store->messages[ann->store->channel->id][1];

    // Bob may neither edit nor delete Ann's message.
    EXPECT_THROW(runTask(bob->store->editMessage(annsOnBob, "not yours")), E2eeException);
    try {
        runTask(bob->store->deleteMessage(annsOnBob));
        ADD_FAILURE() << "a member deleted someone else's message";
    } catch (const E2eeException& e) {
        EXPECT_EQ(e.message(), "You can't delete other people's messages");
    }

    // Ann edits her own; Bob sees the edit.
    runTask(ann->store->editMessage(ann->store->messages[ann->store->channel->id][0], "typo here"));
    ASSERT_TRUE(waitFor([&] { return bob->texts().value(0) == "typo here"; }));
    EXPECT_TRUE(bob->store->messages[bob->store->channel->id][0].edited);

    // Ann, the owner, deletes Bob's message; it goes on both sides.
    runTask(ann->store->deleteMessage(bobsOnAnn));
    EXPECT_EQ(ann->texts(), QStringList{"typo here"});
    ASSERT_TRUE(waitFor([&] { return bob->texts() == QStringList{"typo here"}; }));
}

TEST_F(EncryptedChat, ImagesAreSealedAndOpenToTheSameBytes)
{
    auto ann = owner();
    auto bob = memberOf(*ann, "bob");
    ASSERT_TRUE(settle({ann.get(), bob.get()}, [&] { return bob->store->canChatInCurrentServer(); }));
    ASSERT_TRUE(waitFor([&] { return bob->store->channel.has_value(); }));

    runTask(ann->store->sendImage(testing::testPng(320, 200)));
    const Message sent = ann->store->messages[ann->store->channel->id].back();
    ASSERT_TRUE(sent.image);
    const QByteArray own = runTask(ann->store->imageFor(*sent.image));

    ASSERT_TRUE(waitFor([&] {
        const auto& list = bob->store->messages[bob->store->channel->id];
        return !list.empty() && list.back().image.has_value();
    }));
    const Message received = bob->store->messages[bob->store->channel->id].back();
    EXPECT_EQ(runTask(bob->store->imageFor(*received.image)), own);

    // The service holds only the sealed blob.
    const QByteArray stored = runTask(bob->store->api->getBytes(
        QStringLiteral("/servers/%1/attachments/%2").arg(bob->serverId(), received.image->attachment)));
    EXPECT_NE(stored, own);
    EXPECT_EQ(stored.size(), own.size() + 12 + 16);

    runTask(ann->store->deleteMessage(sent));
    EXPECT_THROW(runTask(bob->store->api->getBytes(
                     QStringLiteral("/servers/%1/attachments/%2").arg(bob->serverId(), received.image->attachment))),
                 ApiException);
}

TEST_F(EncryptedChat, AKickedMemberCannotReadWhatFollowsUntilAddedAgain)
{
    auto ann = owner();
    auto bob = memberOf(*ann, "bob");
    ASSERT_TRUE(settle({ann.get(), bob.get()}, [&] { return bob->store->canChatInCurrentServer(); }));
    const QString serverId = ann->serverId();
    const QString bobId = bob->store->user->id;
    MlsE2ee& bobs = bob->e2ee();

    runTask(ann->store->kick(bobId));
    // Ann's device commits the removal of Bob's device.
    const int64_t before = ann->e2ee().epochOf(serverId);
    ASSERT_TRUE(settle({ann.get()}, [&] { return ann->e2ee().epochOf(serverId) > before; }));
    runTask(ann->store->sendMessage("after the kick"));
    // Bob's device learns of its removal and drops the group.
    runTask(bobs.sync(serverId));
    EXPECT_FALSE(bobs.hasServer(serverId));
    EXPECT_FALSE(logOf(*ann, serverId).contains("after the kick"));

    // Invited again, Bob is added by Ann's device and reads new messages.
    auto created = runTask(ann->store->createInvite(std::nullopt, std::nullopt));
    runTask(bob->store->acceptInvite(*parseInviteToken(created.link)));
    ASSERT_TRUE(settle({ann.get(), bob.get()}, [&] { return bobs.hasServer(serverId); }));
    runTask(ann->store->sendMessage("welcome back"));
    runTask(bobs.sync(serverId));
    QStringList seen;
    for (const Message& m : bobs.messagesFor(serverId, ann->store->channel->id)) seen << m.content;
    EXPECT_TRUE(seen.contains("welcome back"));
    EXPECT_FALSE(seen.contains("after the kick"));
}

TEST_F(EncryptedChat, ARestartKeepsTheDeviceAndTheHistory)
{
    auto ann = owner();
    runTask(ann->store->sendMessage("before the restart"));
    const QString deviceId = *ann->e2ee().deviceId();
    const int64_t epoch = ann->e2ee().epochOf(ann->serverId());

    auto again = client(ann.get());
    ann.reset();
    runTask(again->store->login("ann", "ann-password"));
    ASSERT_FALSE(again->store->e2eeError);
    EXPECT_EQ(*again->e2ee().deviceId(), deviceId);
    ASSERT_TRUE(waitFor([&] { return again->store->canChatInCurrentServer() && again->store->channel; }));
    EXPECT_EQ(again->e2ee().epochOf(again->serverId()), epoch);
    EXPECT_EQ(again->texts(), QStringList{"before the restart"});
    runTask(again->store->sendMessage("after the restart"));
    EXPECT_EQ(again->texts(), (QStringList{"before the restart", "after the restart"}));
}

// A sign-out while the start waits for the welcome list; the next sign-in
// takes the welcome, says something and signs out; only then does the list
// arrive. The start left behind stops there: it neither takes the welcome
// nor writes its older ratchet over the vault, and the sign-in after it
// holds the newest one, so the peer opens every message.
TEST_F(EncryptedChat, AStartLeftBehindBySignOutTouchesNeitherTheVaultNorTheService)
{
    testing::HoldingRelay relay(server.port());
    auto ann = owner();
    const QString first = ann->serverId();
    const auto toFirst = runTask(ann->store->createInvite(std::nullopt, std::nullopt));
    auto bob = client(nullptr, relay.url());
    runTask((*bob)->registerAccount("bob", "bob-password", true, toFirst.link));
    ASSERT_FALSE(bob->store->e2eeError);
    ASSERT_TRUE(settle({ann.get(), bob.get()}, [&] { return bob->e2ee().hasServer(first); }));
    const QString bobId = bob->store->user->id;
    const QString vaultFile = bob->folder->filePath(QStringLiteral("vault/%1.bin").arg(bobId));
    runTask(bob->store->logout());

    // Bob joins a second server while signed out: its welcome waits for him.
    runTask(ann->store->createServer("second"));
    const QString second = ann->serverId();
    ASSERT_TRUE(settle({ann.get()}, [&] { return ann->e2ee().hasServer(second); }));
    const int64_t founded = ann->e2ee().epochOf(second);
    const auto toSecond = runTask(ann->store->createInvite(std::nullopt, std::nullopt));
    QNetworkAccessManager nam;
    ApiClient bobElsewhere(nam, server.origin().toString(), {});
    const Json signedIn = runTask(
        bobElsewhere.post(QStringLiteral("/auth/login"), Json{{"username", "bob"}, {"password", "bob-password"}}));
    bobElsewhere.token = JsonReader(signedIn).text("token");
    runTask(bobElsewhere.post(QStringLiteral("/invites/accept"),
                              Json{{"token", parseInviteToken(toSecond.link)->toStdString()}}));
    ASSERT_TRUE(settle({ann.get()}, [&] { return ann->e2ee().epochOf(second) > founded; }));

    // Sign-in 1 waits for the welcome list; the user signs out.
    relay.holdAnswerTo("GET /api/device/welcomes ");
    auto signIn1 = bob->store->login("bob", "bob-password");
    ASSERT_TRUE(waitFor([&] { return relay.holding(); }));
    runTask(bob->store->logout());

    // A sign-in that holds both servers and says something in the first.
    const auto signInAndSay = [&](const char* text) {
        runTask(bob->store->login("bob", "bob-password"));
        ASSERT_FALSE(bob->store->e2eeError) << bob->store->e2eeError->toStdString();
        ASSERT_TRUE(bob->e2ee().hasServer(second));
        runTask(bob->store->selectServer(first));
        ASSERT_TRUE(waitFor([&] { return bob->store->channel.has_value(); }));
        runTask(bob->store->sendMessage(text));
    };

    // Sign-in 2 takes the welcome, says "mine" and signs out.
    signInAndSay("mine");
    if (HasFatalFailure()) return;
    runTask(bob->store->logout());
    // A save the sign-out left in flight lands first: a load takes its turn
    // on the file after the writes queued before it.
    runTask(createVaultStore(bob->parts.secureStore, bob->e2eeClock, bob->folder->path())->load(bobId));
    QFile file(vaultFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray vault = file.readAll();
    file.close();

    // Sign-in 1's start gets its list now: it neither deletes the welcome
    // nor asks anything more of the device's endpoints.
    const qsizetype sent = relay.requests().size();
    relay.release();
    runTask(std::move(signIn1));
    QList<QByteArray> ofTheDevice;
    for (const QByteArray& request : relay.requests().mid(sent))
        if (request.contains(" /api/device")) ofTheDevice << request;
    EXPECT_EQ(ofTheDevice, QList<QByteArray>{});
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll() == vault) << "the vault file was written";
    file.close();

    // Sign-in 3 holds the newest ratchet.
    signInAndSay("after");
    if (HasFatalFailure()) return;
    runTask(ann->store->selectServer(first));
    ASSERT_TRUE(waitFor([&] { return ann->texts().contains("mine") && ann->texts().contains("after"); }))
        << ann->texts().join('|').toStdString();
}

TEST_F(EncryptedChat, PresenceBelongsToOneEpochAndVoiceKeysAgree)
{
    auto ann = owner();
    auto bob = memberOf(*ann, "bob");
    ASSERT_TRUE(settle({ann.get(), bob.get()}, [&] { return bob->store->canChatInCurrentServer(); }));
    const QString serverId = ann->serverId();
    runTask(bob->e2ee().sync(serverId));
    ASSERT_EQ(ann->e2ee().epochOf(serverId), bob->e2ee().epochOf(serverId));

    const Activity playing{QStringLiteral("Chess"), UtcTime::fromMicros(1'700'000'000'000'000)};
    const auto sealed = ann->e2ee().sealPresence(serverId, playing);
    ASSERT_TRUE(sealed);
    const auto opened = bob->e2ee().openPresence(serverId, sealed->epoch, sealed->data);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->game, "Chess");
    EXPECT_EQ(opened->since, playing.since);
    EXPECT_FALSE(bob->e2ee().openPresence(serverId, sealed->epoch + 1, sealed->data));

    const VoiceKey annsKey = runTask(ann->e2ee().voiceKey(serverId, "lounge"));
    const VoiceKey bobsKey = runTask(bob->e2ee().voiceKey(serverId, "lounge"));
    EXPECT_EQ(annsKey.key, bobsKey.key);
    EXPECT_EQ(annsKey.epoch, bobsKey.epoch);
    EXPECT_EQ(annsKey.key.size(), 32);
    EXPECT_NE(runTask(ann->e2ee().voiceKey(serverId, "stage")).key, annsKey.key);
}

TEST_F(EncryptedChat, ASecondDeviceJoinsByItselfAndEveryoneReadsIt)
{
    auto ann = owner();
    auto bob = memberOf(*ann, "bob");
    ASSERT_TRUE(settle({ann.get(), bob.get()}, [&] { return bob->store->canChatInCurrentServer(); }));
    const QString serverId = ann->serverId();

    // Ann on another machine: a new device, which commits itself in.
    auto laptop = client();
    runTask(laptop->store->login("ann", "ann-password"));
    ASSERT_FALSE(laptop->store->e2eeError);
    EXPECT_NE(*laptop->e2ee().deviceId(), *ann->e2ee().deviceId());
    ASSERT_TRUE(settle({laptop.get()}, [&] { return laptop->store->canChatInCurrentServer(); }));
    ASSERT_TRUE(waitFor([&] { return laptop->store->channel.has_value(); }));

    runTask(laptop->store->sendMessage("from the laptop"));
    ASSERT_TRUE(
        waitFor([&] { return bob->texts().contains("from the laptop") && ann->texts().contains("from the laptop"); }));
    runTask(bob->store->sendMessage("bob to both"));
    ASSERT_TRUE(
        waitFor([&] { return laptop->texts().contains("bob to both") && ann->texts().contains("bob to both"); }));
    EXPECT_EQ(ann->e2ee().epochOf(serverId), laptop->e2ee().epochOf(serverId));
}

TEST_F(EncryptedChat, RetentionDropsOnlyExpiredMessagesOfThatChannel)
{
    auto ann = owner();
    runTask(ann->store->createChannel("kept", "text", std::nullopt));
    ASSERT_TRUE(waitFor([&] { return ann->store->current->channels.size() >= 2; }));
    Channel general, kept;
    for (const Channel& c : ann->store->current->channels) {
        if (c.name == "kept")
            kept = c;
        else if (c.name == "general" && !c.isVoice())
            general = c;
    }
    ASSERT_FALSE(kept.id.isEmpty());
    ASSERT_FALSE(general.id.isEmpty());

    runTask(ann->store->selectChannel(general));
    runTask(ann->store->sendMessage("old news"));
    runTask(ann->store->selectChannel(kept));
    runTask(ann->store->sendMessage("stays"));

    // An hour is the channel's period; the message is one second older.
    runTask(ann->store->setRetention(general, 3600));
    EXPECT_EQ(ann->e2ee().messagesFor(ann->serverId(), general.id).size(), 1u);
    ann->e2eeClock->advance(std::chrono::seconds(3601));
    runTask(ann->store->_purgeExpired());
    EXPECT_TRUE(ann->e2ee().messagesFor(ann->serverId(), general.id).empty());
    EXPECT_EQ(ann->texts(), QStringList{"stays"});
}

TEST_F(EncryptedChat, ADirectConversationIsEncryptedToo)
{
    auto ann = owner();
    auto bob = memberOf(*ann, "bob");
    ASSERT_TRUE(settle({ann.get(), bob.get()}, [&] { return bob->store->canChatInCurrentServer(); }));

    runTask(ann->store->openDm(bob->store->user->id));
    const QString dmId = ann->serverId();
    ASSERT_TRUE(ann->store->current->summary.isDm);
    ASSERT_TRUE(settle({ann.get(), bob.get()}, [&] { return bob->e2ee().hasServer(dmId); }));
    ASSERT_TRUE(waitFor([&] { return ann->store->channel.has_value(); }));
    runTask(ann->store->sendMessage("just between us: kumquat"));

    runTask(bob->store->openDm(ann->store->user->id));
    ASSERT_EQ(bob->serverId(), dmId);
    ASSERT_TRUE(waitFor([&] { return bob->texts().contains("just between us: kumquat"); }))
        << bob->texts().join('|').toStdString();
    EXPECT_FALSE(logOf(*bob, dmId).contains("kumquat"));
}

}  // namespace
}  // namespace velmarth
