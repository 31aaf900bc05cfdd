// The store's voice, music and activity rules, against a scripted service
// and the in-process media rooms.
#include "activity.h"
#include "game_detection.h"
#include "api.h"
#include "in_process_media.h"
#include "sounds.h"
#include "fake_e2ee.h"
#include "store_fixture.h"
#include "http_fixture.h"
#include "run_task.h"
#include "wait_until.h"
#include "voice_call.h"

#include <gtest/gtest.h>

using namespace velmarth;
using velmarth::testing::FakeE2ee;
using velmarth::testing::HttpFixture;
using velmarth::testing::HttpReply;
using velmarth::testing::HttpRequest;
using velmarth::testing::runTask;
using velmarth::testing::settle;

namespace {

// Answers programNames() with whatever a test has put in names, so each test chooses which
// executables activity detection sees as running.
struct FakeLister : ProgramLister {
    QSet<QString> names;
    // A copy: QCoro 0.8 moves from an lvalue handed to co_return.
    QCoro::Task<QSet<QString>> programNames() override { co_return QSet<QString>(names); }
};

// Builds a voice channel whose name equals its id, in server s1 unless told otherwise; joins read
// both ids from it, as the "voiceKey s1 v1" calls show.
Channel voiceChannel(const QString& id, const QString& serverId = QStringLiteral("s1"))
{
    Channel c;
    c.id = id;
    c.serverId = serverId;
    c.name = id;
    c.kind = QStringLiteral("voice");
    return c;
}

// Only id and name are set; the fixture puts the summary in the server list and the whole detail
// in current as the open server.
ServerDetail server(const QString& id)
{
    ServerDetail d;
    d.summary.id = id;
    d.summary.name = id;
    return d;
}

// Every test starts signed in as u1 (ann), with servers s1 and s2 listed, s1 open, and the
// encryption object's held set to s1 and s2. HTTP, media rooms, sounds and the program list all
// belong to the fixture, so tests can script and inspect each of them.
class StoreVoiceTest : public ::testing::Test {
protected:
    StoreVoiceTest()
    {
        // No test here enqueues replies, so every request the store sends ends up in answer().
        service.setHandler([this](const HttpRequest& request) { return answer(request); });
        // The web app URL points at the local service, so API calls reach answer(); media, sounds
        // and programs are the fixture's own objects, which lets tests look at rooms, played
        // sounds and running programs.
        store = std::make_unique<ChatStore>(E2eeFactory{}, StorePlatform{.webAppUrl = service.url(),
                                                                         .mustUpdate = {},
                                                                         .secureStore = parts.secureStore,
                                                                         .preferences = parts.preferences,
                                                                         .clock = parts.clock,
                                                                         .media = media,
                                                                         .sounds = sounds,
                                                                         .programs = programs});
        // The store counts as signed in from this token; the sign-out and logout tests check that
        // it goes.
        store->api->token = QStringLiteral("u1");
        // Assigned after construction, replacing whatever the empty E2eeFactory left, so tests can
        // read calls, epochs and sealed games from it.
        e2ee = std::make_shared<FakeE2ee>();
        e2ee->held = {"s1", "s2"};
        store->e2ee = e2ee;
        User me;
        me.id = QStringLiteral("u1");
        me.username = QStringLiteral("ann");
        store->user = me;
        store->servers = {server("s1").summary, server("s2").summary};
        store->current = server("s1");
        // Counts every changed signal; CallChangesRedrawTheStoreUntilItEnds compares this count
        // before and after.
        QObject::connect(store.get(), &ChatStore::changed, [this] { ++changes; });
    }

    // Routes on the path without its query. Voice tokens get a room URL of their own, music always
    // queues, presence is recorded and answered with presenceStatus, voice states return
    // voiceReply, and anything else is a 404.
    HttpReply answer(const HttpRequest& request)
    {
        const QByteArray path = request.path();
        if (path.endsWith("/voice-token")) {
            // Paths listed in hold are recorded in held and all get the same bare room URL, so
            // several joins meet in one room.
            if (hold.contains(path)) {
                held.push_back(path);
                return HttpReply::json(200, R"({"url":"ws://media.test","token":"u1/dev"})");
            }
            return HttpReply::json(200,
                                   R"({"url":"ws://media.test/)" + path.split('/').value(5) + R"(","token":"u1/dev"})");
        }
        if (path.endsWith("/music")) return HttpReply::json(200, R"({"message":"Queued"})");
        if (path.endsWith("/presence")) {
            presencePosts.push_back(request);
            // A 200 gets an empty object; any other status gets an error body, which
            // AFailedPostKeepsTheOldEpochAndGoesOn uses with 500.
            return HttpReply::json(presenceStatus, presenceStatus == 200 ? "{}" : R"({"error":"no"})");
        }
        // The default "[]" means no channel has anyone in it.
        if (path.endsWith("/voice")) return HttpReply::json(200, voiceReply);
        return HttpReply::json(404, R"({"error":"Not found"})");
    }

    HttpFixture service;
    velmarth::testing::StoreParts parts;
    std::shared_ptr<media::InProcessMediaHub> hub = media::InProcessMediaHub::create();
    std::shared_ptr<media::InProcessMediaClient> media = std::make_shared<media::InProcessMediaClient>(hub);
    std::shared_ptr<RecordingSounds> sounds = std::make_shared<RecordingSounds>();
    std::shared_ptr<FakeLister> programs = std::make_shared<FakeLister>();
    std::unique_ptr<ChatStore> store;
    std::shared_ptr<FakeE2ee> e2ee;
    // Every presence POST, in order; each share posts once per listed server, so one share means
    // two entries here.
    std::vector<HttpRequest> presencePosts;
    int presenceStatus = 200;
    QByteArray voiceReply = "[]";
    // Voice-token paths whose answer is the shared room URL; held records them as they arrive.
    QSet<QByteArray> hold;
    std::vector<QByteArray> held;
    int changes = 0;
};

}  // namespace

TEST_F(StoreVoiceTest, JoinAndLeaveWithSoundsInOrder)
{
    runTask(store->joinVoice(voiceChannel("v1")));
    ASSERT_TRUE(store->call);
    EXPECT_EQ(store->call->channelId(), QString("v1"));
    EXPECT_FALSE(store->joiningVoice);
    EXPECT_EQ(hub->participants("ws://media.test/v1"), QStringList{"u1/dev"});

    // The same channel again: nothing happens.
    runTask(store->joinVoice(voiceChannel("v1")));
    // Still a single join sound: joining the channel the call is already in neither rejoins nor
    // plays anything.
    EXPECT_EQ(sounds->played, QStringList{"join"});

    // Switching channels leaves the old room before joining the new one, so the sounds run join,
    // leave, join and v1's room empties.
    runTask(store->joinVoice(voiceChannel("v2")));
    EXPECT_EQ(store->call->channelId(), QString("v2"));
    EXPECT_EQ(sounds->played, (QStringList{"join", "leave", "join"}));
    EXPECT_TRUE(hub->participants("ws://media.test/v1").isEmpty());

    // Set by hand so that the check below shows leaving also stops watching.
    store->watching = QStringLiteral("u2/d");
    runTask(store->leaveVoice());
    EXPECT_FALSE(store->call);
    EXPECT_FALSE(store->watching);
    EXPECT_EQ(sounds->played, (QStringList{"join", "leave", "join", "leave"}));
    EXPECT_TRUE(hub->participants("ws://media.test/v2").isEmpty());
}

// The store redraws on its call's changed signal only while that call is current; once leaveVoice
// has ended it, a late signal from the old call must not count.
TEST_F(StoreVoiceTest, CallChangesRedrawTheStoreUntilItEnds)
{
    runTask(store->joinVoice(voiceChannel("v1")));
    auto call = store->call;
    const int before = changes;
    runTask(call->toggleDeafen());
    EXPECT_GT(changes, before);
    runTask(store->leaveVoice());
    const int after = changes;
    // The old call is kept alive by the local copy, so it can still emit after the store has let
    // it go.
    emit call->changed();
    EXPECT_EQ(changes, after);
}

// With no encryption object, a join throws E2eeException carrying e2eeError when one is set, and a
// fixed message when none is.
TEST_F(StoreVoiceTest, WithoutEncryptionJoiningFails)
{
    store->e2ee.reset();
    store->e2eeError = QStringLiteral("The vault is damaged");
    try {
        runTask(store->joinVoice(voiceChannel("v1")));
        FAIL();
    } catch (const E2eeException& e) {
        EXPECT_EQ(e.message(), QString("The vault is damaged"));
    }
    store->e2eeError.reset();
    try {
        runTask(store->joinVoice(voiceChannel("v1")));
        FAIL();
    } catch (const E2eeException& e) {
        EXPECT_EQ(e.message(), QString("Encryption isn't available on this device"));
    }
}

// The voice key fails after joiningVoice was set, so the store must clear it again, leave no call
// behind and play no sound.
TEST_F(StoreVoiceTest, AFailedJoinClearsTheJoiningState)
{
    e2ee->failVoiceKey = [] { throw E2eeException(QStringLiteral("You were removed")); };
    EXPECT_THROW(runTask(store->joinVoice(voiceChannel("v1"))), E2eeException);
    EXPECT_FALSE(store->joiningVoice);
    EXPECT_FALSE(store->call);
    EXPECT_TRUE(sounds->played.isEmpty());
}

// slowVoiceKey ties the key request to the test clock, so the first join stays in progress with
// joiningVoice set to v1 until the clock moves.
TEST_F(StoreVoiceTest, ASecondJoinWhileOneRunsDoesNothing)
{
    e2ee->slowVoiceKey = parts.clock;
    auto first = store->joinVoice(voiceChannel("v1"));
    EXPECT_EQ(store->joiningVoice, QString("v1"));
    // Returns without asking for v2's key; the first join is not disturbed.
    runTask(store->joinVoice(voiceChannel("v2")));
    ASSERT_TRUE(velmarth::testing::waitUntil([&] { return e2ee->calls.contains("voiceKey s1 v1"); }));
    EXPECT_FALSE(e2ee->calls.contains("voiceKey s1 v2"));
    // One second on the test clock lets the held key request finish, so the first join can
    // complete.
    parts.clock->advance(std::chrono::seconds(1));
    runTask(std::move(first));
    EXPECT_EQ(store->call->channelId(), QString("v1"));
    EXPECT_EQ(sounds->played, QStringList{"join"});
}

// Each call's onDropped is checked against the store's current call, so a drop from a call that
// was already replaced must leave the new one in place.
TEST_F(StoreVoiceTest, ADropEndsTheCallWithANoteAndAStaleDropIsIgnored)
{
    runTask(store->joinVoice(voiceChannel("v1")));
    auto first = store->call;
    runTask(store->joinVoice(voiceChannel("v2")));
    auto second = store->call;

    // The replaced call's room dropping changes nothing.
    ASSERT_TRUE(first->onDropped);
    first->onDropped();
    EXPECT_EQ(store->call, second);

    store->watching = QStringLiteral("u2/d");
    // Dropping the current room ends the call without a leave sound, stops watching, disposes the
    // room and shows "call dropped".
    hub->dropConnection(media->lastRoom());
    settle();
    EXPECT_FALSE(store->call);
    EXPECT_FALSE(store->watching);
    EXPECT_EQ(store->voiceNote, QString("call dropped"));
    EXPECT_EQ(sounds->played, (QStringList{"join", "leave", "join"}));  // a drop plays nothing
    EXPECT_TRUE(media->lastRoom()->disposed());

    // The note lasts six seconds: after 5999 ms it is still there, and 1 ms later it is gone.
    parts.clock->advance(std::chrono::milliseconds(5999));
    EXPECT_TRUE(store->voiceNote);
    parts.clock->advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(store->voiceNote);
}

// When the call drops because the service went away, no voice state will
// come to take this device out of the channel: the store does it. Other
// devices, of this user too, and other channels stay as they are.
TEST_F(StoreVoiceTest, ADroppedCallTakesThisDevicesRowOutOfItsChannel)
{
    // Rows differ only by user and device; the username and the fourth field stay the same for all
    // of them.
    const auto row = [](const char* user, const char* device) {
        return VoiceParticipant{QString::fromLatin1(user), QString::fromLatin1(device), QStringLiteral("x"), false};
    };
    // The device id tells the store which row belongs to this device.
    store->api->deviceId = QStringLiteral("dev");
    runTask(store->joinVoice(voiceChannel("v1")));
    // Set after the join, so the only way rows can change is the drop handling.
    store->voiceStates = {{"v1", {row("u1", "dev"), row("u2", "d"), row("u1", "phone")}}, {"v2", {row("u1", "dev")}}};

    hub->dropConnection(media->lastRoom());
    ASSERT_TRUE(velmarth::testing::waitUntil([&] { return store->voiceNote.has_value(); }));
    EXPECT_FALSE(store->call);
    // Only u1/dev in v1 goes; u1's phone, u2 and the u1/dev row in v2 stay.
    EXPECT_EQ(store->voiceStates.at("v1"), (std::vector{row("u2", "d"), row("u1", "phone")}));
    EXPECT_EQ(store->voiceStates.at("v2"), std::vector{row("u1", "dev")});
}

// The room may drop while the join still sets the call up (here: at the first
// change the new call reports, with the drop delivered at once).
TEST_F(StoreVoiceTest, ARoomThatDropsWhileJoiningLeavesNoCallAndPlaysNoSound)
{
    // The handler fires at the first change seen after the new room has connected while the join
    // is still running, and drops that room at once.
    bool dropped = false;
    QObject::connect(store.get(), &ChatStore::changed, [&] {
        if (dropped || store->call || !store->joiningVoice || media->rooms().empty() || !media->lastRoom()->connected())
            return;
        dropped = true;
        // api->deviceId is not set in this test, so this row with an empty device id is this
        // device's row, and the check below expects the drop to remove it.
        store->voiceStates["v1"] = {VoiceParticipant{"u1", "", "ann", false}};
        hub->dropConnection(media->lastRoom());
        settle();
    });
    runTask(store->joinVoice(voiceChannel("v1")));
    ASSERT_TRUE(dropped);
    EXPECT_FALSE(store->call);
    EXPECT_TRUE(store->voiceStates.at("v1").empty());
    EXPECT_FALSE(store->joiningVoice);
    EXPECT_TRUE(sounds->played.isEmpty());
    EXPECT_EQ(store->voiceNote, QString("call dropped"));

    // Nothing stands in the way of the next join.
    runTask(store->joinVoice(voiceChannel("v1")));
    ASSERT_TRUE(store->call);
    EXPECT_EQ(sounds->played, QStringList{"join"});
}

// Sign-out starts while the join's token request is still pending; the join must then fail rather
// than leave a call behind.
TEST_F(StoreVoiceTest, AJoinThatCompletesAfterSignOutHangsUp)
{
    auto joining = store->joinVoice(voiceChannel("v1"));
    // Sign-out clears the session before its first wait; the join's token
    // request is still on its way.
    auto signOut = store->_signOutLocally();
    // The join throws because the session it ran in is gone by the time its reply comes back.
    EXPECT_ANY_THROW(runTask(std::move(joining)));
    runTask(std::move(signOut));
    EXPECT_FALSE(store->call);
    EXPECT_FALSE(store->joiningVoice);
    EXPECT_TRUE(hub->participants("ws://media.test/v1").isEmpty());
    EXPECT_TRUE(sounds->played.isEmpty());
}

// Every disconnect fails, yet logout still clears call, user, token, encryption, servers and the
// open server, and the leave sound still plays.
TEST_F(StoreVoiceTest, SignOutEndsTheSessionEvenWhenHangingUpFails)
{
    runTask(store->joinVoice(voiceChannel("v1")));
    ASSERT_TRUE(store->call);
    media->recorder().failAlways("disconnect", "the media service is gone");

    EXPECT_NO_THROW(runTask(store->logout()));
    EXPECT_FALSE(store->call);
    EXPECT_FALSE(store->user);
    EXPECT_FALSE(store->api->token);
    EXPECT_FALSE(store->e2ee);
    EXPECT_TRUE(e2ee->disposed);
    EXPECT_TRUE(store->servers.empty());
    EXPECT_FALSE(store->current);
    EXPECT_EQ(sounds->played, (QStringList{"join", "leave"}));
}

// Each note restarts the six-second timer: the second note, set at 4 s, is still there at 9 s and
// gone at 10 s.
TEST_F(StoreVoiceTest, AReplacedVoiceNoteLastsSixSecondsFromItsOwnStart)
{
    store->_setVoiceNote(QStringLiteral("first"));
    parts.clock->advance(std::chrono::seconds(4));
    store->_setVoiceNote(QStringLiteral("second"));
    parts.clock->advance(std::chrono::seconds(5));
    EXPECT_EQ(store->voiceNote, QString("second"));
    parts.clock->advance(std::chrono::seconds(1));
    EXPECT_FALSE(store->voiceNote);
}

TEST_F(StoreVoiceTest, VolumesAndMutesAreStoredAndReachTheCall)
{
    // A volume of exactly 1.0 removes the user's entry (u4 ends up absent), while 0 is kept; the
    // map is saved as a JSON string under voice_volumes.
    runTask(store->setUserVolume("u2", 1.5));
    runTask(store->setUserVolume("u3", 0));
    runTask(store->setUserVolume("u4", 0.35));
    runTask(store->setUserVolume("u4", 1.0));
    EXPECT_EQ(store->userVolumes, (std::map<QString, double>{{"u2", 1.5}, {"u3", 0}}));
    EXPECT_EQ(parts.preferences->value("voice_volumes").toString(), QString(R"({"u2":1.5,"u3":0.0})"));

    // Toggling adds or removes the user; after the last one is removed the key stays, holding an
    // empty list.
    runTask(store->toggleUserMute("u5"));
    EXPECT_EQ(parts.preferences->value("muted_users").toStringList(), QStringList{"u5"});
    runTask(store->toggleUserMute("u5"));
    EXPECT_TRUE(store->mutedUsers.empty());
    EXPECT_TRUE(parts.preferences->contains("muted_users"));
    EXPECT_TRUE(parts.preferences->value("muted_users").toStringList().isEmpty());
    runTask(store->toggleUserMute("u6"));
    runTask(store->setMusicVolume(0.25));
    EXPECT_EQ(parts.preferences->value("music_volume").toDouble(), 0.25);

    // A fresh store reads them back only when a call is joined.
    auto again = std::make_unique<ChatStore>(E2eeFactory{}, StorePlatform{.webAppUrl = service.url(),
                                                                          .mustUpdate = {},
                                                                          .secureStore = parts.secureStore,
                                                                          .preferences = parts.preferences,
                                                                          .clock = parts.clock,
                                                                          .media = media,
                                                                          .sounds = sounds,
                                                                          .programs = programs});
    EXPECT_TRUE(again->userVolumes.empty());
    again->api->token = QStringLiteral("u1");
    again->e2ee = e2ee;
    runTask(again->joinVoice(voiceChannel("v1")));
    EXPECT_EQ(again->userVolumes, (std::map<QString, double>{{"u2", 1.5}, {"u3", 0}}));
    EXPECT_EQ(again->musicVolume, 0.25);
    EXPECT_EQ(again->mutedUsers, std::set<QString>{"u6"});
    // The joined call gets volumes, mutes and music volume from the store.
    EXPECT_EQ(again->call->volumes(), again->userVolumes);
    EXPECT_EQ(again->call->mutedUsers(), std::set<QString>{"u6"});
    EXPECT_EQ(again->call->musicVolume(), 0.25);

    // A change made during a call reaches the call at once.
    runTask(again->setUserVolume("u2", 0.5));
    EXPECT_EQ(again->call->volumes().at("u2"), 0.5);
}

// Unparsable stored volumes come back as an empty map, and the join still completes.
TEST_F(StoreVoiceTest, DamagedStoredVolumesDoNotBlockAJoin)
{
    parts.preferences->setValue("voice_volumes", QStringLiteral("{not json"));
    runTask(store->joinVoice(voiceChannel("v1")));
    EXPECT_TRUE(store->userVolumes.empty());
}

// watchStream joins the given channel first and then records which stream is being watched.
TEST_F(StoreVoiceTest, WatchingJoinsTheChannelFirst)
{
    runTask(store->watchStream(voiceChannel("v1"), "u2/d"));
    EXPECT_EQ(store->call->channelId(), QString("v1"));
    EXPECT_EQ(store->watching, QString("u2/d"));
    store->stopWatching();
    EXPECT_FALSE(store->watching);
}

// Each music command posts to the open server's music path; query is always sent and is empty when
// the command has none.
TEST_F(StoreVoiceTest, MusicCommandsNeedAnOpenServer)
{
    EXPECT_EQ(runTask(store->musicCommand("play", "lofi")), QString("Queued"));
    runTask(store->musicCommand("skip"));
    ASSERT_EQ(service.requests().size(), 2u);
    EXPECT_EQ(service.requests()[0].path(), QByteArray("/api/servers/s1/music"));
    EXPECT_EQ(service.requests()[0].body, QByteArray(R"({"action":"play","query":"lofi"})"));
    EXPECT_EQ(service.requests()[1].body, QByteArray(R"({"action":"skip","query":""})"));
    // With no open server the command fails with an ApiException carrying status 400 and "Open a
    // server first".
    store->current.reset();
    try {
        runTask(store->musicCommand("stop"));
        FAIL();
    } catch (const ApiException& e) {
        EXPECT_EQ(e.statusCode(), 400);
        EXPECT_EQ(e.message(), QString("Open a server first"));
    }
}

TEST_F(StoreVoiceTest, VoiceStatesForAServerNoLongerOpenAreDropped)
{
    // One participant, streaming, in v1, shaped like the reply the store parses.
    voiceReply =
        R"([{"channel_id":"v1","participants":[{"user_id":"u2","device_id":"d","username":"bo","streaming":true}]}])";
    runTask(store->_loadVoiceStates("s1"));
    ASSERT_EQ(store->voiceStates.at("v1").size(), 1u);
    EXPECT_TRUE(store->voiceStates.at("v1")[0].streaming);

    store->voiceStates.clear();
    // The load starts for s1, but s2 is open by the time it finishes, so its result is thrown
    // away.
    auto load = store->_loadVoiceStates("s1");
    store->current = server("s2");
    runTask(std::move(load));
    EXPECT_TRUE(store->voiceStates.empty());
}

// ---- activity -----------------------------------------------------------------

TEST_F(StoreVoiceTest, TicksDetectAndEveryThirdShares)
{
    // With both programs running, the detected game is Counter-Strike 2.
    programs->names = {"dota2.exe", "cs2.exe"};
    runTask(store->_startActivity());
    EXPECT_EQ(store->detectedGame, QString("Counter-Strike 2"));
    EXPECT_EQ(store->myActivity()->game, QString("Counter-Strike 2"));
    // Detection found a change (a share), then the start shares again.
    ASSERT_EQ(presencePosts.size(), 4u);
    // A successful share records the encryption's presence epoch per server.
    EXPECT_EQ(store->presenceEpochs.at("s1"), e2ee->presenceEpoch);

    const QString since = store->myActivity()->since.toIso8601();
    // Six ticks of 20 s each; only the third and sixth share, with two posts each, one per server.
    for (int tick = 1; tick <= 6; ++tick) {
        presencePosts.clear();
        parts.clock->advance(std::chrono::seconds(20));
        // Waits only on sharing ticks; on the others settle() is enough to be sure nothing was
        // posted.
        velmarth::testing::waitUntil([&] { return tick % 3 != 0 || presencePosts.size() == 2; },
                                     std::chrono::seconds(5));
        settle();
        EXPECT_EQ(presencePosts.size(), tick % 3 == 0 ? 2u : 0u) << tick;
    }
    EXPECT_EQ(store->activityTicks, 6);
    EXPECT_EQ(store->detectedGame, QString("Counter-Strike 2"));
    // The same game again keeps its since-time.
    EXPECT_EQ(store->myActivity()->since.toIso8601(), since);

    // The seventh tick is not a third one, but the game changed, so a share goes out anyway and
    // the since-time restarts.
    programs->names = {"dota2.exe"};
    parts.clock->advance(std::chrono::seconds(5));
    presencePosts.clear();
    parts.clock->advance(std::chrono::seconds(15));
    velmarth::testing::waitUntil([&] { return presencePosts.size() == 2; }, std::chrono::seconds(5));
    EXPECT_EQ(store->myActivity()->game, QString("Dota 2"));
    EXPECT_NE(store->myActivity()->since.toIso8601(), since);
}

TEST_F(StoreVoiceTest, TypedActivityWinsAndDetectionCanBeOff)
{
    programs->names = {"dota2.exe"};
    runTask(store->_startActivity());
    // The typed activity is trimmed, stored under manual_activity and shown in place of the
    // detected game.
    runTask(store->setManualActivity("  Chess  "));
    EXPECT_EQ(store->myActivity()->game, QString("Chess"));
    EXPECT_EQ(parts.preferences->value("manual_activity").toString(), QString("Chess"));
    // A blank activity removes the preference and falls back to the detected game.
    runTask(store->setManualActivity("   "));
    EXPECT_FALSE(parts.preferences->contains("manual_activity"));
    EXPECT_EQ(store->myActivity()->game, QString("Dota 2"));

    presencePosts.clear();
    // Turning detection off hides the activity but keeps detectedGame; the store saves the setting
    // and shares "(nothing)" to both servers.
    runTask(store->setDetectGames(false));
    EXPECT_FALSE(store->myActivity());
    EXPECT_EQ(store->detectedGame, QString("Dota 2"));  // hidden, not cleared
    EXPECT_EQ(parts.preferences->value("detect_games").toBool(), false);
    ASSERT_EQ(presencePosts.size(), 2u);
    EXPECT_FALSE(store->sharedGame);
    EXPECT_EQ(e2ee->sealedGames.back(), QString("(nothing)"));

    // The next sign-in reads both back.
    runTask(store->_startActivity());
    EXPECT_FALSE(store->detectGames);
}

TEST_F(StoreVoiceTest, SealingFailuresNeverFailTheStartOrTheTick)
{
    programs->names = {"cs2.exe"};
    // Every seal throws, so no share can be built.
    e2ee->failSeal = [] { throw std::runtime_error("CryptoLibException (export failed)"); };
    // Start and ticks swallow the sealing error: detection still runs, ticks are counted and
    // nothing is posted.
    EXPECT_NO_THROW(runTask(store->_startActivity()));
    EXPECT_EQ(store->detectedGame, QString("Counter-Strike 2"));
    for (int i = 0; i < 3; ++i) parts.clock->advance(std::chrono::seconds(20));
    settle();
    EXPECT_EQ(store->activityTicks, 3);
    EXPECT_TRUE(presencePosts.empty());
}

TEST_F(StoreVoiceTest, AFailedPostKeepsTheOldEpochAndGoesOn)
{
    // A 500 from the service leaves s1 at its old epoch and adds no epoch for s2, but both servers
    // are still tried.
    store->presenceEpochs["s1"] = 0;
    presenceStatus = 500;
    runTask(store->_shareActivity());
    EXPECT_EQ(presencePosts.size(), 2u);
    EXPECT_EQ(store->presenceEpochs.at("s1"), 0);
    EXPECT_FALSE(store->presenceEpochs.contains("s2"));
    presenceStatus = 200;
    presencePosts.clear();
    // Given a server id, the share posts only to that server.
    runTask(store->_shareActivity(QString("s2")));
    ASSERT_EQ(presencePosts.size(), 1u);
    EXPECT_EQ(presencePosts[0].path(), QByteArray("/api/servers/s2/presence"));
}

TEST_F(StoreVoiceTest, ReceivedPresenceCountsForThreeMinutes)
{
    runTask(store->setManualActivity("Chess"));
    // Builds a presence entry for a device and user with its game sealed by the encryption object,
    // base64-encoded the way the store reads it.
    auto entry = [&](const char* device, const char* user, int64_t epoch, const QString& game) {
        return Json{{"device_id", device},
                    {"user_id", user},
                    {"epoch", epoch},
                    {"data", e2ee->sealFor(game).toBase64().toStdString()}};
    };
    // A current-epoch entry is shown; an older epoch is ignored, and so is data that is not
    // base64.
    store->_receivePresence("s1", entry("d2", "u2", e2ee->presenceEpoch, "Terraria"));
    store->_receivePresence("s1", entry("d3", "u3", e2ee->presenceEpoch - 1, "Old epoch"));
    store->_receivePresence(
        "s1", Json{{"device_id", "d4"}, {"user_id", "u4"}, {"epoch", e2ee->presenceEpoch}, {"data", "%%% not base64"}});
    // For this user's own id, the activity shown is the one typed on this device ("Chess"), not
    // the one from another device.
    store->_receivePresence("s1", entry("d5", "u1", e2ee->presenceEpoch, "My other PC"));
    auto now = store->activities();
    EXPECT_EQ(now.at("u2").game, QString("Terraria"));
    EXPECT_FALSE(now.contains("u3"));
    EXPECT_FALSE(now.contains("u4"));
    EXPECT_EQ(now.at("u1").game, QString("Chess"));
    // The undecodable entry is still kept in presence, keyed by device, even though it yields no
    // activity.
    EXPECT_TRUE(store->presence.contains("d4"));

    // Received activity counts for three minutes: still there at 179 s, gone at 181 s.
    parts.clock->advance(std::chrono::seconds(179));
    EXPECT_TRUE(store->activities().contains("u2"));
    parts.clock->advance(std::chrono::seconds(2));
    EXPECT_FALSE(store->activities().contains("u2"));
}

// Syncing the call's own server moves the call to that server's new epoch, while a sync of any
// other server leaves the call's keys alone.
TEST_F(StoreVoiceTest, ASyncOfTheCallsServerMovesTheCallToTheNewEpoch)
{
    e2ee->epochs["s1"] = 1;
    runTask(store->joinVoice(voiceChannel("v1")));
    ASSERT_TRUE(store->call);
    ASSERT_EQ(store->call->epoch(), 1);

    // A commit in another server leaves the call's keys alone.
    e2ee->epochs["s2"] = 5;
    e2ee->calls.clear();
    runTask(store->_syncEncrypted("s2"));
    EXPECT_FALSE(e2ee->calls.join(",").contains("voiceKey"));

    e2ee->epochs["s1"] = 2;
    e2ee->voiceEpoch = 2;
    runTask(store->_syncEncrypted("s1"));
    EXPECT_TRUE(e2ee->calls.contains("voiceKey s1 v1"));
    EXPECT_EQ(store->call->epoch(), 2);
}
