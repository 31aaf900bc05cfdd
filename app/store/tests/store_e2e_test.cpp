// The store against a real local service: sign-in roads, the event socket,
// and two users watching each other's changes arrive live.

#include "fake_e2ee.h"
#include "store_fixture.h"

#include "api.h"
#include "devserver_process.h"
#include "holding_relay.h"
#include "run_task.h"
#include "wait_until.h"

#include <QSignalSpy>
#include <QTest>
#include <QWebSocket>
#include <gtest/gtest.h>

namespace velmarth {
namespace {

using namespace std::chrono_literals;
using devserver::testing::DevServerProcess;
using testing::FakeE2ee;
using testing::runTask;

// Runs the event loop through QTest::qWaitFor until the condition holds or ms runs out (8000 by
// default), and returns whether it held.
bool waitFor(const std::function<bool()>& condition, int ms = 8000) { return QTest::qWaitFor(condition, ms); }

// Holds a store together with the parts it was made from. parts is declared first, so the store is
// destroyed before the parts. operator-> lets a test write (*c)->call to reach the store.
struct Client {
    testing::StoreParts parts;
    std::unique_ptr<ChatStore> store;
    ChatStore* operator->() const { return store.get(); }
};

// Each test gets its own local service process. encryptions collects every FakeE2ee the factories
// hand out, in the order they are made, so a test can read the newest one.
class StoreE2e : public ::testing::Test {
protected:
    DevServerProcess server;
    std::vector<std::shared_ptr<FakeE2ee>> encryptions;

    // If the service does not start, the test stops here and reports the process's error text.
    void SetUp() override { ASSERT_TRUE(server.start()) << server.error().toStdString(); }

    void TearDown() override { testing::finishLeftovers(); }

    // A store with a stand-in for encryption, so that servers can be created.
    // `origin`: where it finds the service; none: the service itself.
    std::unique_ptr<Client> client(bool withEncryption = true, QString origin = {})
    {
        auto c = std::make_unique<Client>();
        E2eeFactory factory;
        // Without encryption the factory stays empty, and the store has no encryption to make.
        if (withEncryption) {
            // The store passes its api client and a user; each call makes a new fake and records
            // it before handing it over.
            factory = [this](ApiClient&, const User&) {
                auto e = std::make_shared<FakeE2ee>();
                encryptions.push_back(e);
                return std::shared_ptr<E2ee>(e);
            };
        }
        // An empty origin means the service itself. Any other origin (a relay's url, for example)
        // is used as it is.
        c->store = c->parts.makeStore(origin.isEmpty() ? server.origin().toString() : origin, factory);
        return c;
    }

    // The first account, made with the bootstrap link: global admin and
    // owner of the service's first server.
    std::unique_ptr<Client> owner()
    {
        auto c = client();
        // The link is padded with spaces and a newline, so a pasted link with whitespace around it
        // must still be accepted.
        runTask((*c)->registerAccount("ann", "ann-password", true, "  " + server.inviteLink() + "\n"));
        return c;
    }

    std::unique_ptr<Client> memberOf(Client& inviter, const QString& name, QString origin = {})
    {
        // No expiry and no use limit, unlike the 60 and 2 passed in the invite test below.
        auto created = runTask(inviter->createInvite(std::nullopt, std::nullopt));
        auto c = client(true, std::move(origin));
        runTask((*c)->registerAccount(name, name + "-password", true, created.link));
        // The sign-in's housekeeping pass has reloaded the server list: a
        // reload answered after the test's next change would undo it.
        auto encryption = encryptions.back();
        // The newest encryption is the new member's own. Seeing purgeExpired in its calls shows
        // the sign-in housekeeping has run, so a late server list from it can't undo what the test
        // does next.
        EXPECT_TRUE(waitFor([&] { return encryption->calls.contains("purgeExpired"); }));
        return c;
    }

    // A raw request to the service's test hooks.
    void hook(Client& c, const QString& path, Json body = Json::object())
    {
        // The body defaults to an empty JSON object.
        runTask(c->api->post(QStringLiteral("/test/") + path, std::move(body)));
    }

    // Has the service send a marker to the user's event socket, and waits
    // until the store was handed it: by then the store has handled every
    // event the service sent the user before.
    bool marked(Client& c)
    {
        // Returns false when there is no socket or no signed-in user to push to.
        QWebSocket* socket = c->socket;
        if (!socket || !c->user) return false;
        bool seen = false;
        // The listener is connected before the push is asked for, so the marker can't arrive
        // before anyone is listening. seen never goes back to false once set.
        const auto connection = QObject::connect(socket, &QWebSocket::textMessageReceived, [&](const QString& frame) {
            seen = seen || frame.contains(QStringLiteral("test_marker"));
        });
        hook(c, "push", Json{{"user_id", c->user->id.toStdString()}, {"frame", Json{{"type", "test_marker"}}}});
        const bool arrived = waitFor([&] { return seen; });
        // Disconnecting here matters because the lambda holds a reference to the local seen, which
        // goes away when this function returns.
        QObject::disconnect(connection);
        return arrived;
    }
};

TEST_F(StoreE2e, RegisterWithTheBootstrapInviteSignsInAndOpensTheServer)
{
    auto ann = owner();
    ASSERT_TRUE(ann->store->user);
    EXPECT_EQ(ann->store->user->username, "ann");
    EXPECT_TRUE(ann->store->user->isAdmin);
    // The stored session token and the api client's token must be the same value.
    EXPECT_EQ(ann->parts.secureStore->entries().at("session_token"), *ann->store->api->token);
    ASSERT_EQ(ann->store->servers.size(), 1u);
    ASSERT_TRUE(ann->store->current);
    EXPECT_EQ(ann->store->current->summary.id, ann->store->servers[0].id);
    // The channel, the online flag and the member list fill in after registerAccount returns, so
    // each of them is waited for.
    ASSERT_TRUE(waitFor([&] { return ann->store->channel.has_value(); }));
    EXPECT_EQ(ann->store->channel->name, "general");
    ASSERT_TRUE(waitFor([&] { return ann->store->online; }));
    EXPECT_TRUE(ann->store->hadReady);
    EXPECT_TRUE(ann->store->e2ee);
    EXPECT_TRUE(ann->store->housekeepingTimer);
    EXPECT_TRUE(ann->store->inboxTimer);  // a global admin
    ASSERT_TRUE(waitFor([&] { return ann->store->members.size() == 1; }));
}

TEST_F(StoreE2e, RegisterFailuresCarryTheServiceText)
{
    auto c = client();
    try {
        runTask((*c)->registerAccount("bob", "bob-password", true, "not-a-valid-invite"));
        ADD_FAILURE() << "expected ApiException";
    } catch (const ApiException& e) {
        // Any 4xx status is accepted; only the class of the code is checked.
        EXPECT_EQ(e.statusCode() / 100, 4);
        EXPECT_FALSE(e.message().isEmpty());
    }
    EXPECT_FALSE(c->store->user);
    // A failed registration leaves no user and writes nothing to secure storage.
    EXPECT_TRUE(c->parts.secureStore->entries().empty());
}

TEST_F(StoreE2e, RegisteringSpendsThePendingInviteBeforeAnyoneIsNotified)
{
    // A refused registration keeps the invite for the next try.
    auto c = client();
    c->store->pendingInvite = server.inviteToken();
    // The service refuses the too-short password, and the pending invite must still be there
    // afterwards.
    EXPECT_THROW(runTask((*c)->registerAccount("ann", "short", true, server.inviteLink())), ApiException);
    EXPECT_EQ(c->store->pendingInvite, server.inviteToken());

    // Whoever sees the user first (the home screen) must not see the invite
    // that made the account.
    std::vector<bool> pendingWhileSignedIn;
    // On every change notification that already shows a user, this records whether an invite is
    // still pending. None of the recorded values may be true.
    QObject::connect(c->store.get(), &ChatStore::changed, c->store.get(), [&] {
        if (c->store->user) pendingWhileSignedIn.push_back(c->store->pendingInvite.has_value());
    });
    runTask((*c)->registerAccount("ann", "ann-password", true, server.inviteLink()));
    ASSERT_FALSE(pendingWhileSignedIn.empty());
    EXPECT_EQ(std::count(pendingWhileSignedIn.begin(), pendingWhileSignedIn.end(), true), 0);
    EXPECT_FALSE(c->store->pendingInvite);
}

TEST_F(StoreE2e, LoginAndRestoreWithTheStoredToken)
{
    auto ann = owner();
    // Signing out removes the stored token.
    runTask(ann->store->logout());
    EXPECT_TRUE(ann->parts.secureStore->entries().empty());

    auto again = client();
    try {
        runTask((*again)->login("ann", "wrong-password"));
        ADD_FAILURE() << "expected ApiException";
    } catch (const ApiException& e) {
        EXPECT_EQ(e.statusCode(), 401);
    }
    runTask((*again)->login("ann", "ann-password"));
    ASSERT_TRUE(again->store->user);

    // A new store on the same device picks the session up.
    Client later;
    later.parts.secureStore = again->parts.secureStore;
    later.store = later.parts.makeStore(server.origin().toString());
    // After a successful restore, restoring is cleared and there is no restoreError.
    runTask(later->restoreSession());
    EXPECT_FALSE(later->restoring);
    ASSERT_TRUE(later->user);
    EXPECT_EQ(later->user->username, "ann");
    EXPECT_EQ(later->servers.size(), 1u);
    EXPECT_FALSE(later->restoreError);
}

TEST_F(StoreE2e, RestoreAnswered401DeletesTheToken)
{
    Client c;
    // The service does not know this token, answers 401, and the token is deleted.
    runTask(c.parts.secureStore->write("session_token", "no-such-session"));
    c.store = c.parts.makeStore(server.origin().toString());
    runTask(c->restoreSession());
    EXPECT_FALSE(c->restoring);
    EXPECT_FALSE(c->user);
    EXPECT_FALSE(c->api->token);
    EXPECT_TRUE(c.parts.secureStore->entries().empty());
}

// A token that dies part-way through the sign-in road: the user, socket and
// timers it set up go too, not only the stored token.
TEST_F(StoreE2e, Restore401AfterTheUserWasReadSignsOutLocally)
{
    auto ann = owner();
    Client c;
    c.parts.secureStore = ann->parts.secureStore;
    c.store = c.parts.makeStore(server.origin().toString());
    // /api/me still succeeds, so the user is read first; the server list that follows is then
    // refused with 401.
    hook(*ann, "force",
         Json{{"method", "GET"},
              {"path", "/api/servers"},
              {"status", 401},
              {"body", Json{{"error", "Session expired"}}}});
    runTask(c->restoreSession());
    EXPECT_FALSE(c->restoring);
    EXPECT_FALSE(c->user);
    EXPECT_FALSE(c->api->token);
    EXPECT_EQ(c->socket, nullptr);
    EXPECT_FALSE(c->housekeepingTimer);
    EXPECT_TRUE(c.parts.secureStore->entries().empty());
    // No timer is left on the fake clock, including housekeeping.
    EXPECT_EQ(c.parts.clock->pendingTimers(), 0);
}

TEST_F(StoreE2e, RestoreRetriesEveryFiveSecondsWithTheServiceText)
{
    auto ann = owner();
    Client c;
    c.parts.secureStore = ann->parts.secureStore;
    c.store = c.parts.makeStore(server.origin().toString());
    // The 503 body's error text is expected inside restoreError.
    hook(*ann, "force",
         Json{{"method", "GET"},
              {"path", "/api/me"},
              {"status", 503},
              {"body", Json{{"error", "Down for maintenance"}}}});
    // The restore is kept as a pending task and not run to the end, so the waiting state can be
    // seen.
    auto restore = c->restoreSession();
    ASSERT_TRUE(waitFor([&] { return c->restoreError.has_value(); }));
    EXPECT_EQ(*c->restoreError, "Couldn't reach the server (Down for maintenance).");
    EXPECT_TRUE(c->restoring);
    // Moving the fake clock 5 seconds triggers the retry. The test expects that retry to sign in,
    // so the forced answer covers only the first request.
    c.parts.clock->advance(5s);
    runTask(std::move(restore));
    EXPECT_FALSE(c->restoring);
    EXPECT_FALSE(c->restoreError);
    ASSERT_TRUE(c->user);
}

TEST_F(StoreE2e, RestoreWithoutAConnectionCanBeAbandoned)
{
    Client c;
    runTask(c.parts.secureStore->write("session_token", "tok"));
    // An origin where no service answers, which gives the connection error text.
    c.store = c.parts.makeStore("http://127.0.0.1:1");
    auto restore = c->restoreSession();
    ASSERT_TRUE(waitFor([&] { return c->restoreError.has_value(); }));
    EXPECT_EQ(*c->restoreError, "Can't reach the server right now.");
    // Abandoning deletes the stored token, but the restore task still runs its next attempt.
    runTask(c->abandonRestore());
    EXPECT_FALSE(c->restoring);
    EXPECT_TRUE(c.parts.secureStore->entries().empty());
    // The attempt after the wait goes out without a token, fails, and ends.
    c.parts.clock->advance(5s);
    runTask(std::move(restore));
    EXPECT_FALSE(c->restoring);
    EXPECT_FALSE(c->user);
}

TEST_F(StoreE2e, SignOutWithTheServiceGone)
{
    auto ann = owner();
    ASSERT_TRUE(waitFor([&] { return ann->store->online; }));
    server.stop();
    // The socket's end schedules a reconnect; sign-out must cancel it.
    ASSERT_TRUE(waitFor([&] { return !ann->store->online; }));
    // Work still failing against the gone service may notify too; what
    // matters is that the last notification shows the signed-out state.
    std::optional<bool> lastSawUser;
    // The handler overwrites the value on each notification, so only the last one is checked.
    QObject::connect(ann->store.get(), &ChatStore::changed, ann->store.get(),
                     [&] { lastSawUser = ann->store->user.has_value(); });
    runTask(ann->store->logout());
    EXPECT_EQ(lastSawUser, std::optional<bool>(false));
    EXPECT_FALSE(ann->store->user);
    EXPECT_TRUE(ann->store->servers.empty());
    EXPECT_TRUE(ann->parts.secureStore->entries().empty());
    // A fake clock with no pending timers shows the reconnect scheduled after the socket ended was
    // cancelled.
    EXPECT_EQ(ann->parts.clock->pendingTimers(), 0);
}

TEST_F(StoreE2e, ReconnectAfterADropResyncsWhatWasMissed)
{
    auto ann = owner();
    ASSERT_TRUE(waitFor([&] { return ann->store->online && ann->store->channel; }));
    const QString serverId = ann->store->current->summary.id;
    const Channel general = *ann->store->channel;
    // A cached message list under a made-up key; the resync is expected to drop it.
    ann->store->messages["stale"] = {};

    // The hook closes the socket from the service side, which must start the reconnect timer.
    hook(*ann, "drop-sockets");
    ASSERT_TRUE(waitFor([&] { return !ann->store->online; }));
    ASSERT_TRUE(ann->store->reconnectTimer && ann->store->reconnectTimer->isActive());

    // Changes made while the socket is down arrive only through the resync.
    Json body = Json::object();
    body["name"] = "missed";
    body["kind"] = "text";
    body["category_id"] = nullptr;
    // These go straight through the api client while the socket is down, so the store learns of
    // them only through the resync.
    runTask(ann->store->api->post("/servers/" + serverId + "/channels", body));
    // This deletes the channel that is open.
    runTask(ann->store->api->del("/servers/" + serverId + "/channels/" + general.id));

    // Three seconds on the fake clock are enough to fire the reconnect.
    ann->parts.clock->advance(3s);
    ASSERT_TRUE(waitFor([&] { return ann->store->online; }));
    ASSERT_TRUE(waitFor([&] {
        const auto& chans = ann->store->current->channels;
        return std::any_of(chans.begin(), chans.end(), [](const Channel& c) { return c.name == "missed"; });
    }));
    EXPECT_FALSE(ann->store->messages.count("stale"));
    // The open channel is gone: it is dropped, and the next text channel opens.
    ASSERT_TRUE(waitFor([&] { return ann->store->channel && ann->store->channel->name == "missed"; }));
}

TEST_F(StoreE2e, ResyncLeavesAnotherOpenServerAlone)
{
    auto ann = owner();
    ASSERT_TRUE(waitFor([&] { return ann->store->online; }));
    const QString first = ann->store->current->summary.id;
    runTask(ann->store->createServer("Second"));
    const QString second = ann->store->current->summary.id;
    ASSERT_NE(first, second);

    // Open the first server, start a resync, and switch while it waits.
    runTask(ann->store->selectServer(first));
    // The first server's detail is delayed 300 ms, so the resync's request is still waiting when
    // the selection changes.
    hook(*ann, "force", Json{{"method", "GET"}, {"path", "/api/servers/" + first.toStdString()}, {"delay_ms", 300}});
    // Started and not awaited, so the switch below happens while it is in flight.
    auto resync = ann->store->_resync();
    runTask(ann->store->selectServer(second));
    runTask(std::move(resync));
    ASSERT_TRUE(ann->store->current);
    // The late answer for the first server must not replace the second server that is now open.
    EXPECT_EQ(ann->store->current->summary.id, second);
}

TEST_F(StoreE2e, TwoUsersSeeEachOthersChangesLive)
{
    auto ann = owner();
    auto bob = memberOf(*ann, "bob");
    ASSERT_TRUE(waitFor([&] { return ann->store->online && bob->store->online; }));
    const QString serverId = ann->store->current->summary.id;
    ASSERT_TRUE(bob->store->current);
    EXPECT_EQ(bob->store->current->summary.id, serverId);
    ASSERT_TRUE(waitFor([&] { return ann->store->members.size() == 2; }));
    EXPECT_EQ(ann->store->members[0].username, "ann");

    runTask(ann->store->createCategory("Projects"));
    ASSERT_TRUE(waitFor([&] { return bob->store->current->categories.size() == 1; }));
    const Category projects = bob->store->current->categories[0];
    runTask(ann->store->createChannel("plans", "text", projects.id));
    EXPECT_EQ(ann->store->channel->name, "plans");
    auto bobHas = [&](const QString& name) {
        const auto& chans = bob->store->current->channels;
        return std::any_of(chans.begin(), chans.end(), [&](const Channel& c) { return c.name == name; });
    };
    ASSERT_TRUE(waitFor([&] { return bobHas("plans"); }));
    // Our own change and its echo leave one entry.
    EXPECT_EQ(std::count_if(ann->store->current->channels.begin(), ann->store->current->channels.end(),
                            [](const Channel& c) { return c.name == "plans"; }),
              1);

    runTask(ann->store->renameChannel(*ann->store->channel, "roadmap"));
    ASSERT_TRUE(waitFor([&] { return bobHas("roadmap") && !bobHas("plans"); }));
    runTask(ann->store->renameCategory(projects, "Work"));
    ASSERT_TRUE(waitFor([&] { return bob->store->current->categories[0].name == "Work"; }));
    // Deleting the category keeps its channel; roadmap stays with no category.
    runTask(ann->store->deleteCategory(projects));
    ASSERT_TRUE(waitFor([&] { return bob->store->current->categories.empty(); }));
    EXPECT_FALSE(
        std::find_if(bob->store->current->channels.begin(), bob->store->current->channels.end(), [](const Channel& c) {
            return c.name == "roadmap";
        })->categoryId);

    runTask(ann->store->setRole(bob->store->user->id, "admin"));
    // The role change reaches bob through events and updates both the open server's summary and
    // his server list.
    ASSERT_TRUE(waitFor([&] { return bob->store->current->summary.role == "admin"; }));
    EXPECT_EQ(bob->store->servers[0].role, "admin");
    ASSERT_TRUE(waitFor([&] { return bob->store->members.size() == 2 && bob->store->members[1].role == "admin"; }));

    // Now an admin, bob's changes reach ann.
    runTask(bob->store->createChannel("lounge", "voice", std::nullopt));
    ASSERT_TRUE(waitFor([&] {
        const auto& chans = ann->store->current->channels;
        return std::any_of(chans.begin(), chans.end(), [](const Channel& c) { return c.name == "lounge"; });
    }));
    // Ann's open channel is still roadmap, the one bob deletes next.
    const Channel roadmap = *ann->store->channel;
    runTask(bob->store->deleteChannel(roadmap));
    ASSERT_TRUE(waitFor([&] { return !ann->store->channel || ann->store->channel->id != roadmap.id; }));
    // Once roadmap is gone, the channels left are general (text) and lounge (voice), so general is
    // the text channel that opens.
    ASSERT_TRUE(waitFor([&] { return ann->store->channel && ann->store->channel->name == "general"; }));
}

TEST_F(StoreE2e, KickedMemberIsToldAndLosesTheServer)
{
    auto ann = owner();
    auto bob = memberOf(*ann, "bob");
    ASSERT_TRUE(waitFor([&] { return bob->store->online && ann->store->members.size() == 2; }));
    // The spy records every notices emission; argument 0 is the notice text.
    QSignalSpy notices(bob->store.get(), &ChatStore::notices);
    const QString name = ann->store->current->summary.name;

    runTask(ann->store->kick(bob->store->user->id));
    // The kicked member is removed from ann's list as soon as kick returns.
    ASSERT_EQ(ann->store->members.size(), 1u);  // at once, before the event

    ASSERT_TRUE(waitFor([&] { return notices.count() == 1; }));
    EXPECT_EQ(notices[0][0].toString(), "You were removed from " + name + ".");
    EXPECT_TRUE(bob->store->servers.empty());
    EXPECT_FALSE(bob->store->current);
}

TEST_F(StoreE2e, AServerListOnItsWayDoesNotBringBackAServerJustLeft)
{
    // Bob reaches the service through a relay that can hold an answer back.
    testing::HoldingRelay relay(server.port());
    auto ann = owner();
    auto bob = memberOf(*ann, "bob", relay.url());
    ASSERT_TRUE(waitFor([&] { return bob->store->online && ann->store->members.size() == 2; }));
    // Bob's next server list is made now, with the server in it, and
    // arrives after the kick has reached him.
    relay.holdAnswerTo("GET /api/servers ");
    auto reload = bob->store->loadServers();
    ASSERT_TRUE(waitFor([&] { return relay.holding(); }));
    runTask(ann->store->kick(bob->store->user->id));
    ASSERT_TRUE(waitFor([&] { return bob->store->servers.empty(); }));
    // The kick has been handled while the old list is still held.
    ASSERT_FALSE(reload.isReady());
    relay.release();
    runTask(std::move(reload));
    // The held list still contains the server, yet once it arrives the list stays empty.
    EXPECT_TRUE(bob->store->servers.empty());
}

TEST_F(StoreE2e, LeavingOnPurposeIsNotARemoval)
{
    auto ann = owner();
    auto bob = memberOf(*ann, "bob");
    ASSERT_TRUE(waitFor([&] { return bob->store->online; }));
    QSignalSpy notices(bob->store.get(), &ChatStore::notices);
    runTask(bob->store->leaveServer());
    EXPECT_TRUE(bob->store->servers.empty());
    ASSERT_TRUE(waitFor([&] { return ann->store->members.size() == 1; }));
    // Once the marker has arrived, every event about leaving has been handled, so no removal
    // notice can still come.
    ASSERT_TRUE(marked(*bob));  // every event about the departure has been handled
    EXPECT_EQ(notices.count(), 0);
}

TEST_F(StoreE2e, InviteCreatePreviewAcceptAndRevoke)
{
    auto ann = owner();
    runTask(ann->store->createServer("Guild"));
    const QString guild = ann->store->current->summary.id;
    auto created = runTask(ann->store->createInvite(60, 2));
    // The link is the service origin followed by /#/invite/ and the token that parseInviteToken
    // takes out below.
    EXPECT_TRUE(created.link.startsWith(server.origin().toString() + "/#/invite/"));
    EXPECT_EQ(created.invite.maxUses, std::optional<int64_t>(2));
    EXPECT_TRUE(created.invite.expiresAt);
    EXPECT_EQ(created.invite.uses, 0);

    // memberOf invites through ann's open server, which is Guild, so the preview already finds bob
    // a member.
    auto bob = memberOf(*ann, "bob");  // joins through an invite to Guild
    const QString token = *parseInviteToken(created.link);
    auto preview = runTask(bob->store->previewInvite(token));
    EXPECT_EQ(preview.serverName, "Guild");
    EXPECT_TRUE(preview.alreadyMember);

    // Back in the first server, invite bob there too.
    runTask(ann->store->selectServer(ann->store->servers[0].id));
    auto toFirst = runTask(ann->store->createInvite(std::nullopt, std::nullopt));
    const QString firstToken = *parseInviteToken(toFirst.link);
    auto firstPreview = runTask(bob->store->previewInvite(firstToken));
    EXPECT_FALSE(firstPreview.alreadyMember);
    runTask(bob->store->acceptInvite(firstToken));
    ASSERT_TRUE(bob->store->current);
    EXPECT_EQ(bob->store->current->summary.id, ann->store->servers[0].id);
    EXPECT_EQ(bob->store->servers.size(), 2u);

    auto invites = runTask(ann->store->listInvites());
    ASSERT_FALSE(invites.empty());
    runTask(ann->store->revokeInvite(invites[0].id));
    // Revoking removes exactly one invite from the list.
    EXPECT_EQ(runTask(ann->store->listInvites()).size(), invites.size() - 1);
    (void)guild;
}

TEST_F(StoreE2e, AdminInboxOnlyForGlobalAdmins)
{
    auto ann = owner();
    auto bob = memberOf(*ann, "bob");
    // Bob is not a global admin, so he gets no inbox timer.
    EXPECT_FALSE(bob->store->inboxTimer);

    runTask(bob->store->suggestFeature("Dark mode", "Please"));
    auto mine = runTask(bob->store->mySuggestions());
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].title, "Dark mode");

    Json report = Json::object();
    report["channel_id"] = bob->store->channel.value().id.toStdString();
    report["seq"] = 1;
    report["author_id"] = ann->store->user->id.toStdString();
    report["content"] = "rude words";
    report["reason"] = "spam";
    // The report goes straight to the service, since bob has a message to point at but no store
    // action is used.
    runTask(bob->store->api->post("/servers/" + bob->store->current->summary.id + "/reports", report));

    runTask(bob->store->loadReports());
    runTask(bob->store->loadSuggestions());
    // For bob, as a non-admin, both lists stay empty after loading.
    EXPECT_TRUE(bob->store->reports.empty());
    EXPECT_TRUE(bob->store->suggestions.empty());

    // The admin's inbox refreshes every 180 seconds.
    ann->parts.clock->advance(180s);
    ASSERT_TRUE(waitFor([&] { return ann->store->reports.size() == 1 && ann->store->suggestions.size() == 1; }));
    EXPECT_EQ(ann->store->reports[0].content, "rude words");
    EXPECT_EQ(ann->store->reports[0].reporterUsername, "bob");
    // Resolving removes the report at once, and a fresh load shows the service no longer lists it.
    runTask(ann->store->resolveReport(ann->store->reports[0]));
    EXPECT_TRUE(ann->store->reports.empty());
    runTask(ann->store->decideSuggestion(ann->store->suggestions[0], "approved", "Soon"));
    EXPECT_TRUE(ann->store->suggestions.empty());
    runTask(ann->store->loadReports());
    EXPECT_TRUE(ann->store->reports.empty());
}

TEST_F(StoreE2e, ConversationsAndServerListHelpers)
{
    auto ann = owner();
    auto bob = memberOf(*ann, "bob");
    auto contacts = runTask(ann->store->dmContacts());
    // Ann's only contact is bob; she does not appear in her own list.
    ASSERT_EQ(contacts.size(), 1u);
    EXPECT_EQ(contacts[0].username, "bob");

    runTask(ann->store->openDm(contacts[0].id));
    EXPECT_TRUE(ann->store->showingDms);
    ASSERT_TRUE(ann->store->current);
    EXPECT_TRUE(ann->store->current->summary.isDm);
    EXPECT_TRUE(ann->store->current->summary.encrypted);
    // realServers leaves out the DM, and dms holds just it.
    EXPECT_EQ(ann->store->realServers().size(), 1u);
    ASSERT_EQ(ann->store->dms().size(), 1u);

    // Opening it again moves the entry to the end of the list.
    runTask(ann->store->selectServer(ann->store->realServers()[0].id));
    runTask(ann->store->openDm(contacts[0].id));
    // Reopening the DM does not add a second entry: there are still 2 servers, and the DM is last.
    EXPECT_EQ(ann->store->servers.size(), 2u);
    EXPECT_TRUE(ann->store->servers.back().isDm);

    runTask(ann->store->selectServer(ann->store->realServers()[0].id));
    EXPECT_FALSE(ann->store->showingDms);
    // showDms opens a DM again as the current server.
    runTask(ann->store->showDms());
    EXPECT_TRUE(ann->store->showingDms);
    EXPECT_TRUE(ann->store->current->summary.isDm);
}

TEST_F(StoreE2e, ChannelSettingsRoundTrip)
{
    auto ann = owner();
    ASSERT_TRUE(waitFor([&] { return ann->store->channel.has_value(); }));
    runTask(ann->store->setProtected(*ann->store->channel, true));
    EXPECT_TRUE(ann->store->channel->isProtected);
    // 3600 seconds is one hour; the open channel takes the new value.
    runTask(ann->store->setRetention(*ann->store->channel, 3600));
    EXPECT_EQ(ann->store->channel->retentionSeconds, std::optional<int64_t>(3600));
}

}  // namespace
}  // namespace velmarth
