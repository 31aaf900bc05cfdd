// Encryption upkeep, images and the release-notes post against the local
// service, with a recording stand-in for encryption.

#include "fake_e2ee.h"
#include "store_fixture.h"

#include "api.h"
#include "devserver_process.h"
#include "image_standing.h"
#include "run_task.h"
#include "wait_until.h"

#include <QTest>
#include <gtest/gtest.h>

namespace velmarth {
namespace {

using devserver::testing::DevServerProcess;
using testing::FakeE2ee;
using testing::runTask;
using testing::testPng;

struct Client {
    testing::StoreParts parts;
    std::unique_ptr<ChatStore> store;
    std::shared_ptr<FakeE2ee> fake;
    ChatStore* operator->() const { return store.get(); }
};

class UpkeepE2e : public ::testing::Test {
protected:
    explicit UpkeepE2e(DevServerProcess::Config config = {}) : server(std::move(config)) {}

    DevServerProcess server;

    void SetUp() override { ASSERT_TRUE(server.start()) << server.error().toStdString(); }
    void TearDown() override { testing::finishLeftovers(); }

    // A store whose encryption cannot create groups (but where the test
    // makes one): the bootstrap server stays unencrypted, so the housekeeping
    // passes of an owner end early, before the release notes, and the test
    // drives each step itself.
    std::unique_ptr<Client> client()
    {
        auto c = std::make_unique<Client>();
        c->fake = std::make_shared<FakeE2ee>();
        c->fake->failCreateGroup = [] { throw ApiException(503, "Not now"); };
        auto fake = c->fake;
        c->store = c->parts.makeStore(server.origin().toString(),
                                      [fake](ApiClient&, const User&) { return std::shared_ptr<E2ee>(fake); });
        return c;
    }

    // The sign-in's housekeeping pass of an owner has ended at the group it
    // could not create; nothing of it runs behind the test's back any more.
    void passEnded(Client& c)
    {
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                const int welcomes = c.fake->calls.indexOf("acceptWelcomes");
                return welcomes >= 0 && c.fake->calls.mid(welcomes).filter("createGroup").size() > 0;
            },
            8000));
    }

    // The first account: global admin, owner of the bootstrap server.
    std::unique_ptr<Client> owner()
    {
        auto c = client();
        runTask((*c)->registerAccount("ann", "ann-password", true, server.inviteLink()));
        passEnded(*c);
        return c;
    }

    std::unique_ptr<Client> login(const QString& name)
    {
        auto c = client();
        runTask((*c)->login(name, name + "-password"));
        passEnded(*c);
        return c;
    }

    std::unique_ptr<Client> memberOf(Client& inviter, const QString& name)
    {
        auto created = runTask(inviter->createInvite(std::nullopt, std::nullopt));
        auto c = client();
        runTask((*c)->registerAccount(name, name + "-password", true, created.link));
        return c;
    }

    // The designated server ("vel" in any case) with a voice channel named
    // like the change-log ahead of the text one.
    Channel designatedServer(Client& admin)
    {
        auto failing = std::exchange(admin.fake->failCreateGroup, nullptr);
        runTask(admin->createServer("VEL"));
        admin.fake->failCreateGroup = failing;
        runTask(admin->createChannel("change-log", "voice", std::nullopt));
        runTask(admin->createChannel("Change-Log", "text", std::nullopt));
        for (const Channel& c : admin->current->channels)
            if (c.name == "Change-Log") return c;
        ADD_FAILURE() << "no change-log channel";
        return {};
    }
};

TEST_F(UpkeepE2e, ReleaseNotesArePostedOnceByTheClientHoldingTheClaim)
{
    auto ann = owner();

    // No designated server yet: handled, nothing claimed.
    runTask(ann->store->_postChangelog());
    EXPECT_TRUE(ann->store->changelogDone);
    EXPECT_TRUE(ann->fake->sentTexts.isEmpty());

    const Channel target = designatedServer(*ann);
    const QString vel = target.serverId;
    ann->store->changelogDone = false;  // a later run of the program
    runTask(ann->store->_postChangelog());
    EXPECT_TRUE(ann->store->changelogDone);
    EXPECT_TRUE(ann->fake->calls.contains(QStringLiteral("send %1 %2").arg(vel, target.id)));
    ASSERT_EQ(ann->fake->sentTexts.size(), 1);
    const QStringList lines = ann->fake->sentTexts[0].split('\n');
    EXPECT_EQ(lines[0], "Velmarth Chat v1.04");
    EXPECT_EQ(lines.size(), 9);
    for (int i = 1; i < lines.size(); ++i) EXPECT_TRUE(lines[i].startsWith("- ")) << lines[i].toStdString();

    // Another admin client finds the claim taken and posts nothing.
    auto second = login("ann");
    second->fake->held.insert(vel);
    runTask(second->store->_postChangelog());
    EXPECT_TRUE(second->store->changelogDone);
    EXPECT_TRUE(second->fake->sentTexts.isEmpty());
}

TEST_F(UpkeepE2e, AFailedPostGivesTheClaimBackAndIsRetried)
{
    auto ann = owner();
    const Channel target = designatedServer(*ann);
    const QString send = QStringLiteral("send %1 %2").arg(target.serverId, target.id);
    ann->fake->failOn[send] = [] { throw ApiException(503, "Service unavailable"); };
    ann->store->changelogDone = false;
    runTask(ann->store->_postChangelog());
    EXPECT_FALSE(ann->store->changelogDone);

    ann->fake->failOn.clear();
    runTask(ann->store->_postChangelog());
    EXPECT_TRUE(ann->store->changelogDone);
    EXPECT_EQ(ann->fake->calls.count(send), 2);
}

TEST_F(UpkeepE2e, OnlyGlobalAdminsAndOnlyServersHeldByThisDevice)
{
    auto ann = owner();
    const Channel target = designatedServer(*ann);
    auto bob = memberOf(*ann, "bob");
    bob->fake->held.insert(target.serverId);
    runTask(bob->store->_postChangelog());
    EXPECT_TRUE(bob->store->changelogDone);  // never an admin: not tried again

    // Not in the group yet: not handled, tried by the next pass.
    ann->fake->held.erase(target.serverId);
    ann->store->changelogDone = false;
    runTask(ann->store->_postChangelog());
    EXPECT_FALSE(ann->store->changelogDone);

    // bob claimed nothing: ann's client still can.
    ann->fake->held.insert(target.serverId);
    runTask(ann->store->_postChangelog());
    EXPECT_EQ(ann->fake->sentTexts.size(), 1);
}

TEST_F(UpkeepE2e, RetentionOfTheServiceIsWhatIsPurged)
{
    auto ann = owner();
    Channel general = *ann->store->channel;
    runTask(ann->store->setRetention(general, 3600));
    ASSERT_FALSE(ann->fake->purgeRequests.empty());
    EXPECT_EQ(ann->fake->purgeRequests.back(), (std::map<QString, int64_t>{{general.id, 3600}}));
}

TEST_F(UpkeepE2e, AnAllowedImageIsSentWithTheServiceTicket)
{
    auto ann = owner();
    ann->fake->held.insert(ann->store->current->summary.id);
    ann->fake->nextAttachment = "a-mine";
    runTask(ann->store->sendImage(testPng(40, 30)));
    const QStringList sends = ann->fake->calls.filter("sendImage");
    ASSERT_EQ(sends.size(), 1);
    const QString ticket = sends[0].section(' ', 3);
    EXPECT_FALSE(ticket.isEmpty());
    ASSERT_TRUE(ann->store->imageStanding);
    EXPECT_TRUE(ann->store->imageStanding->available);
    EXPECT_EQ(runTask(ann->store->imageFor(MessageImage{.attachment = "a-mine"})), ann->fake->sentImages.at(0));

    runTask(ann->store->loadImageStanding());
    EXPECT_EQ(ann->store->imageStanding->warnings, 0);
}

class BlockingImagesE2e : public UpkeepE2e {
protected:
    static DevServerProcess::Config blocking()
    {
        DevServerProcess::Config config;
        config.extraArgs = {"--image-policy", "block"};
        return config;
    }
    BlockingImagesE2e() : UpkeepE2e(blocking()) {}
};

TEST_F(BlockingImagesE2e, ARefusedImageCarriesTheServiceTextAndTheNewStanding)
{
    auto ann = owner();
    try {
        runTask(ann->store->sendImage(testPng(40, 30)));
        ADD_FAILURE() << "expected ImageBlocked";
    } catch (const ImageBlocked& e) {
        EXPECT_EQ(e.message(), "That image breaks the rules and wasn't sent (warning 1 of 3).");
    }
    ASSERT_TRUE(ann->store->imageStanding);
    EXPECT_EQ(ann->store->imageStanding->warnings, 1);
    EXPECT_TRUE(ann->fake->calls.filter("sendImage").isEmpty());
}

}  // namespace
}  // namespace velmarth
