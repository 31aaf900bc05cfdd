// Start, registration, key packages, welcomes, the task and save chains,
// the vault's state JSON and the forget operations.

#include "e2ee_fixture.h"

#include "secure_store.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace velmarth {
namespace {

using testing::E2eeTest;
using testing::runTask;

// Returns an empty array when the file can't be opened, so a missing file and an empty one compare
// equal. The key store test below uses this to check that a sealed vault's bytes are unchanged.
QByteArray contentsOf(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

// Collects the keys in the order the object yields them. The comparisons below expect the order
// the keys were written in, not a sorted one.
std::vector<std::string> keysOf(const Json& object)
{
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

TEST_F(E2eeTest, FirstStartRegistersWithoutDeviceIdThenSavesAndUploadsTwentyPackages)
{
    runTask(e2ee->start());

    // Exactly one registration happens. It carries no X-Device-Id header because no id exists
    // before the service answers.
    const auto registration = service.requestsTo("POST", "/api/devices");
    ASSERT_EQ(registration.size(), 1u);
    EXPECT_FALSE(registration[0].header("X-Device-Id"));
    // The body holds only the device's name. The service's answer then sets the id both on the
    // E2ee and on the api client, as the next two checks show.
    EXPECT_EQ(parseJson(registration[0].body.toStdString()), (Json{{"name", "Windows PC"}}));
    EXPECT_EQ(e2ee->deviceId(), deviceId());
    EXPECT_EQ(api.deviceId, deviceId());
    EXPECT_EQ(service.keyPackages.size(), 20u);
    // The key package upload already carries the new id, so registration finished before the
    // upload began.
    EXPECT_EQ(service.requestsTo("POST", "/api/device/key-packages")[0].header("X-Device-Id"), deviceId().toLatin1());

    const Json state = vault->last();
    // Empty servers and parked maps are still written as empty objects, and the keys come in this
    // order.
    EXPECT_EQ(keysOf(state), (std::vector<std::string>{"version", "device_id", "device_state", "servers", "parked"}));
    EXPECT_EQ(state["version"], 1);
    EXPECT_EQ(state["device_id"], deviceId().toStdString());
    EXPECT_EQ(state["servers"], Json::object());
    EXPECT_EQ(state["parked"], Json::object());
}

TEST_F(E2eeTest, KeyPackagesAreToppedUpBelowTenAndSavedBeforeTheUpload)
{
    struct Case {
        int64_t count;
        size_t made;
    };
    // Each case is a count reported by the service and the number of packages expected. 7 gives
    // 13, 0 gives 20 and 9 gives 11, so a count below ten is filled up to twenty. Counts of 10 and
    // 25 make none.
    for (const Case c : {Case{7, 13}, Case{0, 20}, Case{9, 11}, Case{10, 0}, Case{25, 0}}) {
        SCOPED_TRACE(c.count);
        runTask(e2ee->start());
        // Clearing first makes the size checked below count only this top-up's packages.
        service.keyPackages.clear();
        service.keyPackageCount = c.count;
        size_t savesAtUpload = 0;
        // Records how many saves the vault had when the upload arrived, then decodes each Base64
        // package into the service's list.
        service.overrides["POST /api/device/key-packages"] = [&](const testing::HttpRequest& r) {
            savesAtUpload = vault->saves.size();
            const Json body = parseJson(r.body.toStdString());
            for (const auto& p : body["key_packages"])
                service.keyPackages.push_back(QByteArray::fromBase64(QByteArray::fromStdString(p.get<std::string>())));
            return testing::HttpReply::json(204, {});
        };
        // Taken before the top-up so the check below can see exactly one save happening before the
        // upload.
        const size_t savesBefore = vault->saves.size();
        runTask(e2ee->topUpKeyPackages());
        EXPECT_EQ(service.keyPackages.size(), c.made);
        if (c.made) {
            // The packages' private halves reached the vault before the upload.
            EXPECT_EQ(savesAtUpload, savesBefore + 1);
            // No second save follows the upload.
            EXPECT_EQ(vault->saves.size(), savesBefore + 1);
        } else {
            // When no packages are needed, nothing is uploaded and nothing is saved.
            EXPECT_EQ(vault->saves.size(), savesBefore);
        }
        service.overrides.clear();
        // A fresh E2ee and an emptied vault make the next case begin with a first start again.
        e2ee = make();
        vault->stored.reset();
    }
}

TEST_F(E2eeTest, RestartLoadsTheSameDeviceAndHistoryFromTheVault)
{
    runTask(e2ee->start());
    const QString first = *e2ee->deviceId();
    // A history for server S with cursor 7 and one message, plus a parked message in channel c9
    // under T.
    e2ee->_histories["S"] = {7, {held(7, "u2")}};
    e2ee->_parked["T"] = {held(3, "u2", "c9")};
    runTask(e2ee->_save());
    // Clearing the client's id lets the check below prove that the restart sets it again from the
    // vault.
    api.deviceId.reset();
    // Fifteen is at least ten, so the restart needs no top-up.
    service.keyPackageCount = 15;

    auto again = make();
    runTask(again->start());
    // Still one registration: the restart reused the device kept in the vault.
    EXPECT_EQ(service.registrations, 1);
    EXPECT_EQ(again->deviceId(), first);
    EXPECT_EQ(api.deviceId, first);
    ASSERT_TRUE(again->hasServer("S"));
    EXPECT_EQ(again->_histories["S"].cursor, 7);
    EXPECT_EQ(again->messagesFor("S", "c1"), (std::vector<Message>{held(7, "u2")}));
    EXPECT_EQ(again->_parked["T"], (std::vector<Message>{held(3, "u2", "c9")}));
    // After start, u1's name is already known. _usernameOf below answers for u1 without a
    // member-list request.
    EXPECT_EQ(again->_names["u1"], "ann");
}

TEST_F(E2eeTest, AnUnknownDeviceRegistersAgainAndParksItsHistory)
{
    runTask(e2ee->start());
    e2ee->_histories["S"] = {7, {held(7, "u2")}};
    e2ee->_parked["S"] = {held(2, "u2")};
    runTask(e2ee->_save());

    bool answered404 = false;
    // The first count request is answered 404 "Unknown device", which sends start into a new
    // registration. Later requests report zero packages, so an upload follows.
    service.overrides["GET /api/device/key-packages"] = [&](const testing::HttpRequest&) {
        if (!answered404) {
            answered404 = true;
            return testing::HttpReply::json(404, R"({"error":"Unknown device"})");
        }
        return testing::HttpReply::json(200, R"({"count":0})");
    };
    // Counting the requests made so far lets the check below look only at the restart's calls.
    const int callsBefore = static_cast<int>(service.http.requests().size());
    auto again = make();
    runTask(again->start());

    const QStringList calls = service.calls().mid(callsBefore);
    // The order is the 404 count check, the registration, a second count check and the upload of
    // new packages.
    EXPECT_EQ(calls.mid(0, 4), (QStringList{"GET /api/device/key-packages", "POST /api/devices",
                                            "GET /api/device/key-packages", "POST /api/device/key-packages"}));
    EXPECT_EQ(again->deviceId(), deviceId());
    EXPECT_EQ(service.registrations, 2);
    // The old device's group history is no longer held as a server.
    EXPECT_FALSE(again->hasServer("S"));
    // Parked behind what was parked before, so nothing readable is lost.
    EXPECT_EQ(again->_parked["S"], (std::vector<Message>{held(2, "u2"), held(7, "u2")}));
    // Both parked messages reached the vault's parked list.
    EXPECT_EQ(vault->last()["parked"]["S"].size(), 2u);
}

TEST_F(E2eeTest, StartFailuresReachTheCaller)
{
    // A vault load that throws makes start throw the same exception type, and nothing is
    // registered.
    vault->failLoad = [] { throw CryptoLibException("vault: authentication failed"); };
    EXPECT_THROW(runTask(e2ee->start()), CryptoLibException);
    EXPECT_EQ(service.registrations, 0);

    vault->failLoad = {};
    e2ee = make();
    // Registration refused with 403. The ApiException carries the body's error text as its
    // message.
    service.overrides["POST /api/devices"] = [](const testing::HttpRequest&) {
        return testing::HttpReply::json(403, R"({"error":"No more devices"})");
    };
    try {
        runTask(e2ee->start());
        ADD_FAILURE() << "expected ApiException";
    } catch (const ApiException& e) {
        EXPECT_EQ(e.message(), "No more devices");
    }
}

TEST_F(E2eeTest, LoadIsStrictAboutTheKeysItNeeds)
{
    runTask(e2ee->start());
    // The state a real first start saved; every case changes a copy of it.
    const Json good = vault->last();
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        bool loads;
    };
    // version and parked are optional and any version number is accepted. device_id must be a
    // string, device_state must be Base64 of a device, and servers must be an object whose entries
    // have a numeric cursor and a messages array of messages with ids. parked and unconfirmed must
    // be objects when present, and unconfirmed entries need data and a text payload.
    const Case cases[] = {
        {"as saved", [](Json&) {}, true},
        {"no parked", [](Json& s) { s.erase("parked"); }, true},
        {"another version", [](Json& s) { s["version"] = 7; }, true},
        {"no version", [](Json& s) { s.erase("version"); }, true},
        {"no device_id", [](Json& s) { s.erase("device_id"); }, false},
        {"device_id a number", [](Json& s) { s["device_id"] = 5; }, false},
        {"no device_state", [](Json& s) { s.erase("device_state"); }, false},
        {"device_state not Base64", [](Json& s) { s["device_state"] = "***"; }, false},
        {"device_state not a device", [](Json& s) { s["device_state"] = "AAAA"; }, false},
        {"no servers", [](Json& s) { s.erase("servers"); }, false},
        {"servers a list", [](Json& s) { s["servers"] = Json::array(); }, false},
        {"cursor a text",
         [](Json& s) {
             s["servers"]["S"] = Json{{"cursor", "3"}, {"messages", Json::array()}};
         },
         false},
        {"messages missing",
         [](Json& s) {
             s["servers"]["S"] = Json{{"cursor", 3}};
         },
         false},
        {"a message without id",
         [](Json& s) {
             s["servers"]["S"] = Json{{"cursor", 3}, {"messages", Json::array({Json{{"seq", 1}}})}};
         },
         false},
        {"parked a list", [](Json& s) { s["parked"] = Json::array(); }, false},
        {"a post whose outcome is not known",
         [](Json& s) {
             s["unconfirmed"]["S"] = Json{
                 {"channel_id", "c1"}, {"data", "AQI="}, {"payload", "{}"}, {"created_at", "2027-01-15T08:00:00Z"}};
         },
         true},
        {"unconfirmed a list", [](Json& s) { s["unconfirmed"] = Json::array(); }, false},
        {"an unconfirmed post without its bytes",
         [](Json& s) {
             s["unconfirmed"]["S"] =
                 Json{{"channel_id", "c1"}, {"payload", "{}"}, {"created_at", "2027-01-15T08:00:00Z"}};
         },
         false},
        {"an unconfirmed payload that is no text",
         [](Json& s) {
             s["unconfirmed"]["S"] = Json{{"channel_id", "c1"},
                                          {"data", "AQI="},
                                          {"payload", Json::object()},
                                          {"created_at", "2027-01-15T08:00:00Z"}};
         },
         false},
        {"not an object", [](Json& s) { s = Json::array(); }, false},
    };
    // Each case loads into a fresh E2ee that already holds one parked entry under X, so a failed
    // load can be checked for leaving it untouched.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json state = good;
        c.change(state);
        auto fresh = make();
        fresh->_parked["X"] = {held(1, "u2")};
        const QByteArray bytes = QByteArray::fromStdString(state.dump());
        if (c.loads) {
            EXPECT_NO_THROW(fresh->_load(bytes));
            // A successful load yields the device id of the E2ee that saved the state.
            EXPECT_EQ(fresh->deviceId(), e2ee->deviceId());
        } else {
            EXPECT_ANY_THROW(fresh->_load(bytes));
            // A failed load changes nothing.
            EXPECT_FALSE(fresh->deviceId());
            EXPECT_EQ(fresh->_parked.size(), 1u);
        }
    }
    // Text that isn't JSON at all is refused too.
    EXPECT_ANY_THROW(make()->_load("{not json"));
}

TEST_F(E2eeTest, StateJsonKeepsServersAndMessagesInOrder)
{
    runTask(e2ee->start());
    // S is added before A, so the check of A's key order does not depend on it coming first.
    e2ee->_histories["S"] = {4, {}};
    e2ee->_histories["A"] = {9, {held(9, "u2")}};
    const Json state = parseJson(e2ee->_stateJson().toStdString());
    // A server without messages is still written with an empty messages array.
    EXPECT_EQ(state["servers"]["S"], (Json{{"cursor", 4}, {"messages", Json::array()}}));
    EXPECT_EQ(keysOf(state["servers"]["A"]), (std::vector<std::string>{"cursor", "messages"}));
    // Each stored message is written as its own toJson object.
    EXPECT_EQ(state["servers"]["A"]["messages"][0], held(9, "u2").toJson());
    // Written only while a post waits for its outcome: otherwise the text is
    // what readers before it knew.
    EXPECT_EQ(keysOf(state), (std::vector<std::string>{"version", "device_id", "device_state", "servers", "parked"}));
}

// Servers and parked lists are written in the order they came in: a loaded
// file's order, then each server held or parked since, at the end.
TEST_F(E2eeTest, StateJsonKeepsServersAndParkedListsInTheOrderTheyCameIn)
{
    runTask(e2ee->start());
    Json state = parseJson(e2ee->_stateJson().toStdString());
    // The loaded file lists servers as Z, B, M and parked lists as Y, C, neither sorted.
    state["servers"] = Json::object();
    for (const char* id : {"Z", "B", "M"}) state["servers"][id] = Json{{"cursor", 1}, {"messages", Json::array()}};
    state["parked"] = Json::object();
    for (const char* id : {"Y", "C"}) state["parked"][id] = Json::array();

    auto loaded = make();
    loaded->_load(QByteArray::fromStdString(state.dump()));
    // A new server, A, and a new empty parked list, B0, are appended after the loaded ones.
    // Erasing B and holding it again moves it to the end, behind A.
    loaded->_histories["A"] = {2, {}};
    loaded->_parked["B0"] = {};
    loaded->_histories.erase("B");
    loaded->_histories["B"] = {3, {}};
    const Json saved = parseJson(loaded->_stateJson().toStdString());
    // Z, M keep their loaded order, A follows, and B comes last because it was held again after A.
    EXPECT_EQ(keysOf(saved["servers"]), (std::vector<std::string>{"Z", "M", "A", "B"}));
    EXPECT_EQ(keysOf(saved["parked"]), (std::vector<std::string>{"Y", "C", "B0"}));
    // The text built from the kept order must match what the whole tree dumps to.
    EXPECT_EQ(loaded->_stateJson(), loaded->_stateJsonWhole());
}

// The text is put together from the parts of the last save; whatever
// changed in between, it must be the text the whole tree dumps to.
TEST_F(E2eeTest, StateJsonIsTheWholeTreesTextAcrossChanges)
{
    runTask(e2ee->start());
    Message quoted = held(5, "u2");
    // Quotes, a backslash, a line break, a tab, non-ASCII text and a control byte, so every
    // escaping path of the text builder is used.
    quoted.content = QString::fromUtf8("\"quoted\" \\ line\nbreak, tab\t, \xc3\xa9 \xf0\x9f\x98\x80 \x01");
    // The changes build on each other: each step starts from the state the step before left.
    const std::vector<std::function<void()>> changes{
        [] {},
        [&] {
            e2ee->_histories["S"] = {4, {held(4, "u2")}};
        },
        [] {},  // unchanged: the saved part is used again
        [&] { e2ee->_histories["S"].messages.push_back(quoted); },
        [&] { e2ee->_histories["S"].messages.front() = held(4, "u2").copyWith("edited"); },
        [&] { e2ee->_histories["S"].cursor = 11; },
        [&] {
            e2ee->_histories["A"] = {9, {held(9, "u3")}};
        },
        [&] { e2ee->_parked["P"] = {held(2, "u2", "c9")}; },
        [&] { e2ee->_parked["P"].clear(); },
        [&] { e2ee->_parked["P"].push_back(held(6, "u2", "c9")); },
        [&] {
            e2ee->_histories["S"].messages.push_back(held(12, "u2"));
            e2ee->_histories["S"].messages.push_back(held(13, "u3"));
        },
        [&] { e2ee->_histories["S"].messages.erase(e2ee->_histories["S"].messages.begin()); },
        [&] { e2ee->_histories.erase("A"); },
        [&] {
            // An unconfirmed post with the escaped text as its payload makes the unconfirmed key
            // appear in the state.
            e2ee->_unconfirmed["S"].push_back(
                MlsE2ee::Unconfirmed("c1", "\x01mls", quoted.content.toUtf8(), UtcTime::fromMicros(1)));
        },
        [&] {
            e2ee->_unconfirmed["S"].push_back(
                MlsE2ee::Unconfirmed("c2", "\x02mls", "{\"type\":\"message\"}", UtcTime::fromMicros(2)));
        },
        [&] { e2ee->_unconfirmed.clear(); },
        [&] { e2ee->_histories.clear(); },
    };
    // Comparing after every change catches any saved part that was reused although its source
    // changed since the last build.
    for (size_t i = 0; i < changes.size(); ++i) {
        changes[i]();
        EXPECT_EQ(e2ee->_stateJson(), e2ee->_stateJsonWhole()) << "after change " << i;
    }
}

// ---- welcomes ------------------------------------------------------------------

TEST_F(E2eeTest, TwoWelcomesAreJoinedInOrderWithOneTopUpAfterwards)
{
    runTask(e2ee->start());
    // A second device that sets up the groups for S and T. The welcomes it leaves are named w-S
    // and w-T, as the deletions below show.
    CryptoDevice peer = CryptoDevice::create("u2/d2");
    joinPeerGroup(peer, "S");
    joinPeerGroup(peer, "T");
    // T's history was parked before, so joining T by welcome should bring it back.
    e2ee->_parked["T"] = {held(2, "u2")};
    // A count of five is below ten, so the joins end in a top-up.
    service.keyPackageCount = 5;
    const int before = static_cast<int>(service.http.requests().size());

    const auto joined = runTask(e2ee->acceptWelcomes());

    EXPECT_EQ(joined, (std::vector<QString>{"S", "T"}));
    EXPECT_EQ(service.deletedWelcomes, (std::vector<QString>{"w-S", "w-T"}));
    // Only one count check follows both joins, not one per join.
    EXPECT_EQ(service.calls().mid(before).count("GET /api/device/key-packages"), 1);
    EXPECT_EQ(e2ee->_histories["S"].cursor, 1);
    // The joined group is at the same epoch as the peer's.
    EXPECT_EQ(e2ee->epochOf("S"), peer.epoch("S"));
    // A group re-entered by a welcome gets its parked history back.
    EXPECT_EQ(e2ee->messagesFor("T", "c1"), (std::vector<Message>{held(2, "u2")}));
    EXPECT_FALSE(e2ee->_parked.count("T"));
    // Both joined servers reached the vault.
    EXPECT_EQ(vault->last()["servers"].size(), 2u);
}

TEST_F(E2eeTest, UnusableWelcomesAreDeletedButNotJoined)
{
    runTask(e2ee->start());
    CryptoDevice peer = CryptoDevice::create("u2/d2");
    // A welcome for S, which is made a server already held on the next line.
    joinPeerGroup(peer, "S");
    // Held already: not joined again.
    e2ee->_histories["S"] = {40, {}};
    // A welcome into group "G" handed out as one for server "T".
    peer.createGroup("G");
    // The peer uses the first key package the service holds, so the welcome does open for this
    // device, only into the wrong group.
    CommitOut other = peer.addMembers("G", {service.keyPackages.front()});
    service.welcomes.push_back(
        Json{{"id", "w-T"}, {"server_id", "T"}, {"data", other.welcome->toBase64().toStdString()}, {"after_seq", 1}});
    // Not Base64, and Base64 of no welcome.
    service.welcomes.push_back(Json{{"id", "w-U"}, {"server_id", "U"}, {"data", "%%%"}, {"after_seq", 1}});
    // Neither of these two data fields holds a welcome this device can use.
    service.welcomes.push_back(Json{{"id", "w-V"}, {"server_id", "V"}, {"data", "AAEC"}, {"after_seq", 1}});

    const auto joined = runTask(e2ee->acceptWelcomes());

    // Nothing was joined, yet each welcome is deleted in the order it came.
    EXPECT_TRUE(joined.empty());
    EXPECT_EQ(service.deletedWelcomes, (std::vector<QString>{"w-S", "w-T", "w-U", "w-V"}));
    // S keeps its cursor of 40 instead of being reset by the welcome.
    EXPECT_EQ(e2ee->_histories["S"].cursor, 40);
    EXPECT_FALSE(e2ee->hasServer("T"));
    // Neither the group named in the welcome nor one named after the server was created.
    EXPECT_FALSE(e2ee->_device->hasGroup("G"));
    EXPECT_FALSE(e2ee->_device->hasGroup("T"));
    // Only the count check made by start happened, so no top-up follows when nothing was joined.
    EXPECT_TRUE(service.requestsTo("GET", "/api/device/key-packages").size() == 1);  // only the start's
}

TEST_F(E2eeTest, AWelcomeNumberedByTheServiceIsDeletedByItsNumber)
{
    runTask(e2ee->start());
    // The service gives this welcome a number instead of a text id.
    service.welcomes.push_back(Json{{"id", 7}, {"server_id", "S"}, {"data", "AAEC"}, {"after_seq", 1}});

    EXPECT_TRUE(runTask(e2ee->acceptWelcomes()).empty());
    // The number is sent as its text in the deletion.
    EXPECT_EQ(service.deletedWelcomes, (std::vector<QString>{"7"}));
    EXPECT_TRUE(service.welcomes.empty());
}

TEST_F(E2eeTest, AFailedWelcomeDeletionFailsTheAcceptance)
{
    runTask(e2ee->start());
    service.welcomes.push_back(Json{{"id", "w-S"}, {"server_id", "S"}, {"data", "AAEC"}, {"after_seq", 1}});
    // Deleting the welcome answers 500, and the ApiException reaches the caller of acceptWelcomes.
    service.overrides["DELETE /api/device/welcomes/w-S"] = [](const testing::HttpRequest&) {
        return testing::HttpReply::json(500, R"({"error":"Try again"})");
    };
    EXPECT_THROW(runTask(e2ee->acceptWelcomes()), ApiException);
}

// ---- chains and saves ----------------------------------------------------------

TEST_F(E2eeTest, TasksOfOneServerRunInOrderAndAFailureDoesNotBlockTheNext)
{
    runTask(e2ee->start());
    // The closed gate holds every step at its wait until the test opens it.
    testing::Gate gate;
    gate.close();
    std::vector<QString> order;
    // Each step records its start and end. A failing step throws only after the gate, and a
    // passing one returns the number of entries recorded when it ended.
    auto step = [&](QString name, bool fail) {
        return [&, name, fail]() -> QCoro::Task<int> {
            order.push_back(name + " starts");
            co_await gate.wait();
            order.push_back(name + " ends");
            if (fail) throw E2eeException(name + " failed");
            co_return static_cast<int>(order.size());
        };
    };
    // Two tasks share server S and one runs on T.
    auto first = e2ee->_locked<int>("S", step("first", true));
    auto second = e2ee->_locked<int>("S", step("second", false));
    auto other = e2ee->_locked<int>("T", step("other", false));
    // The second S task has not started because it waits behind the first. The T task starts at
    // once because it has its own chain.
    EXPECT_EQ(order, (std::vector<QString>{"first starts", "other starts"}));

    gate.open();
    try {
        runTask(std::move(first));
        ADD_FAILURE() << "expected the first task's failure";
    } catch (const E2eeException& e) {
        EXPECT_EQ(e.message(), "first failed");
    }
    // When the second task ends, the order holds "first starts", "other starts", "first ends",
    // "other ends", "second starts" and "second ends", so it returns 6. The first task's exception
    // did not keep it from running.
    EXPECT_EQ(runTask(std::move(second)), 6);
    runTask(std::move(other));
    EXPECT_EQ(order, (std::vector<QString>{"first starts", "other starts", "first ends", "other ends", "second starts",
                                           "second ends"}));
}

TEST_F(E2eeTest, DisposeFailsQueuedTasksButLetsTheRunningOneFinish)
{
    runTask(e2ee->start());
    testing::Gate gate;
    gate.close();
    bool secondRan = false;
    // Held at the gate, so it is running when dispose is called.
    auto running = e2ee->_locked<int>("S", [&]() -> QCoro::Task<int> {
        co_await gate.wait();
        co_return 1;
    });
    // Queued behind the running task on the same server.
    auto queued = e2ee->_locked<int>("S", [&]() -> QCoro::Task<int> {
        secondRan = true;
        co_return 2;
    });
    e2ee->dispose();
    gate.open();
    // The running task still finishes with its own result after dispose.
    EXPECT_EQ(runTask(std::move(running)), 1);
    // The queued task is refused with an E2eeException before its body runs.
    EXPECT_THROW(runTask(std::move(queued)), E2eeException);
    EXPECT_FALSE(secondRan);
    // Work asked for after dispose is refused too.
    EXPECT_THROW(runTask(e2ee->sync("S")), E2eeException);
}

TEST_F(E2eeTest, AnE2eeDroppedMidTaskStaysAliveUntilTheTaskEnds)
{
    runTask(e2ee->start());
    e2ee->_histories["S"] = {1, {held(1, "u2")}};
    std::weak_ptr<MlsE2ee> weak = e2ee;
    // Closing the vault's gate holds forgetServer at its save.
    vault->gate.close();
    auto task = e2ee->forgetServer("S");
    // The test drops its own reference while the task waits.
    e2ee.reset();
    // The pending task keeps the object alive.
    EXPECT_FALSE(weak.expired());
    vault->gate.open();
    runTask(std::move(task));
    EXPECT_TRUE(weak.expired());
    // The save the task was waiting on did complete, writing an empty servers map.
    EXPECT_EQ(vault->last()["servers"], Json::object());
}

TEST_F(E2eeTest, WorkResumedAfterDisposeNeverReachesTheService)
{
    runTask(e2ee->start());
    // A count of zero means the top-up would make twenty packages.
    service.keyPackageCount = 0;
    const size_t uploads = service.requestsTo("POST", "/api/device/key-packages").size();
    vault->gate.close();
    // The top-up is held at its save, before any upload.
    auto topUp = e2ee->topUpKeyPackages();  // holds at the save before the upload
    // The store disposes its encryption before its service client goes.
    e2ee->dispose();
    vault->gate.open();
    // Once the save is let through, the top-up throws instead of uploading, and the count check
    // below shows no new upload happened.
    EXPECT_THROW(runTask(std::move(topUp)), E2eeException);
    EXPECT_EQ(service.requestsTo("POST", "/api/device/key-packages").size(), uploads);
}

TEST_F(E2eeTest, SavesRunOneAfterAnotherWithTheStateOfTheirOwnTurn)
{
    runTask(e2ee->start());
    const size_t before = vault->saves.size();
    vault->gate.close();
    // The second write to reach the vault throws.
    vault->beforeWrite = [&](size_t index) {
        if (index == before + 1) throw std::runtime_error("disk full");
    };
    // The first save is asked for at cursor 1, the next two at cursor 2, and the cursor then moves
    // to 3 before any of them has run.
    e2ee->_histories["S"] = {1, {}};
    auto first = e2ee->_save();
    e2ee->_histories["S"].cursor = 2;
    auto second = e2ee->_save();
    auto third = e2ee->_save();
    e2ee->_histories["S"].cursor = 3;
    // Only the first save has reached the vault; the others wait their turn.
    EXPECT_EQ(vault->gate.waiting(), 1u);

    vault->gate.open();
    runTask(std::move(first));
    // The second save's error reaches only its own caller, and the third save still runs after it.
    EXPECT_THROW(runTask(std::move(second)), std::runtime_error);
    runTask(std::move(third));
    // Two saves were written, the first and the third.
    ASSERT_EQ(vault->saves.size(), before + 2);
    // Each save read the state when its turn came, not when it was asked for.
    EXPECT_EQ(parseJson(vault->saves[before].toStdString())["servers"]["S"]["cursor"], 1);
    // The third save wrote cursor 3, the value at its turn, not the 2 it was asked with.
    EXPECT_EQ(vault->last()["servers"]["S"]["cursor"], 3);
}

// ---- one user signing in again ---------------------------------------------------

// A secure store that can hold its next read until the test lets it go.
class HoldingSecureStore final : public SecureStore {
public:
    // The entries actually read and written.
    MemorySecureStore inner;
    // Set by a test to hold only the next read. std::exchange clears it on that read, so later
    // reads pass straight through.
    bool holdNextRead = false;
    testing::Gate held;

    // Closed from the start, so a held read waits until a test opens the gate.
    HoldingSecureStore() { held.close(); }
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        if (std::exchange(holdNextRead, false)) co_await held.wait();
        auto reading = inner.read(key);
        co_return co_await std::move(reading);
    }
    // Writes and removals go straight to the inner store and are never held.
    QCoro::Task<void> write(QString key, QString value) override { return inner.write(key, value); }
    QCoro::Task<void> remove(QString key) override { return inner.remove(key); }
};

// Each sign-in of the user builds its E2ee with a store of its own over the
// one vault file, as the start-up factory does.
class SignIns : public E2eeTest {
protected:
    // One folder and one secure store shared by every sign-in, so the vault file and its key
    // outlive each E2ee.
    QTemporaryDir folder;
    std::shared_ptr<HoldingSecureStore> secure = std::make_shared<HoldingSecureStore>();

    // Each call gets a new vault store over the same folder and the same secure store.
    std::shared_ptr<MlsE2ee> signIn()
    {
        return std::make_shared<MlsE2ee>(api, QStringLiteral("Windows PC"),
                                         createVaultStore(secure, clock, folder.path()), me, clock);
    }
    // What the next start would find.
    Json stored()
    {
        // Reads the user u1's vault through a new vault store. It yields a null Json when nothing
        // is stored.
        const std::optional<QByteArray> bytes = runTask(createVaultStore(secure, clock, folder.path())->load("u1"));
        return bytes ? parseJson(bytes->toStdString()) : Json();
    }
};

TEST_F(SignIns, WorkOfASignedOutE2eeThatResumesLaterNeverWritesTheVault)
{
    auto old = signIn();
    runTask(old->start());
    old->_histories["S"] = {1, {}};
    runTask(old->_save());
    // The old sign-in is disposed before the next one starts.
    old->dispose();

    auto next = signIn();
    runTask(next->start());
    ASSERT_TRUE(next->hasServer("S"));
    next->_histories["S"].cursor = 2;
    // The next sign-in saves cursor 2.
    runTask(next->_save());

    // A sync page of the old sign-in arrives now and saves its older state.
    EXPECT_THROW(runTask(old->_save()), E2eeException);
    // The vault still holds the next sign-in's cursor.
    EXPECT_EQ(stored()["servers"]["S"]["cursor"], 2);
}

TEST_F(SignIns, TheNextStartLoadsOnlyOnceTheSaveOnItsWayIsWrittenAndDropsTheRest)
{
    auto old = signIn();
    runTask(old->start());
    old->_histories["S"] = {1, {}};
    // The old sign-in's save will wait at its read of the vault key.
    secure->holdNextRead = true;
    auto onItsWay = old->_save();  // held at the vault key
    old->_histories["S"].cursor = 2;
    auto queued = old->_save();  // waits behind it
    // Disposed while one save is held and one waits behind it.
    old->dispose();

    auto next = signIn();
    // The next start begins while the old save is still held.
    auto starting = next->start();
    secure->held.open();
    // The held save had already begun, so it completes and writes cursor 1.
    runTask(std::move(onItsWay));
    // The save still queued is dropped.
    EXPECT_THROW(runTask(std::move(queued)), E2eeException);
    runTask(std::move(starting));

    ASSERT_TRUE(next->hasServer("S"));
    // The next start loaded the state the held save wrote, not an earlier one.
    EXPECT_EQ(next->_histories["S"].cursor, 1);
    EXPECT_EQ(stored()["servers"]["S"]["cursor"], 1);
}

TEST_F(SignIns, AnUnreadableSecureStoreFailsTheStartForNowAndLosesNothing)
{
    auto first = signIn();
    runTask(first->start());
    const std::optional<QString> device = first->deviceId();
    first->dispose();

    // The secure store now refuses every operation.
    secure->inner.setAvailable(false);
    try {
        runTask(signIn()->start());
        ADD_FAILURE() << "expected E2eeRetryLater";
    } catch (const E2eeRetryLater& e) {
        // The reason from the secure store appears in parentheses inside the message.
        EXPECT_EQ(e.message(), "Couldn't read the encryption key from this device's secure storage "
                               "(no secure storage on this device). Encryption will try again shortly.");
    }
    // No new device was registered while the key could not be read.
    EXPECT_EQ(service.registrations, 1);
    // The vault file is left as it was: no file is set aside and none is added.
    EXPECT_EQ(QDir(folder.filePath("vault")).entryList(QDir::Files), QStringList{"u1.bin"});

    secure->inner.setAvailable(true);
    auto again = signIn();
    runTask(again->start());
    // Once the store answers again, the same device comes back without another registration.
    EXPECT_EQ(again->deviceId(), device);
    EXPECT_EQ(service.registrations, 1);
}

// A run without a key store set the vault aside and sealed its own file under
// a key it kept in memory. The next run finds the file it cannot open beside
// the one set aside that opens: that one is this device.
TEST_F(SignIns, ADeviceSetAsideByARunWithoutTheKeyStoreIsRecovered)
{
    auto first = signIn();
    runTask(first->start());
    // A group is created so its epoch can be checked after recovery.
    first->_device->createGroup("S");
    first->_histories["S"] = {3, {held(3, "u2")}};
    runTask(first->_save());
    const std::optional<QString> device = first->deviceId();
    first->dispose();

    const QString file = folder.filePath("vault/u1.bin");
    // The vault is renamed with the .no-key- suffix, as a run without the key store leaves it.
    ASSERT_TRUE(QFile::rename(file, file + ".no-key-1690000000000"));
    QFile leftover(file);
    ASSERT_TRUE(leftover.open(QIODevice::WriteOnly));
    // The new file is sealed under a fresh key that is never stored, so the stored key can't open
    // it.
    leftover.write(CryptoLib::api().seal(CryptoLib::api().newVaultKey(), "a run's state without the key store"));
    leftover.close();

    auto next = signIn();
    runTask(next->start());
    // The device in the set-aside file is the one started.
    EXPECT_EQ(next->deviceId(), device);
    EXPECT_EQ(service.registrations, 1);
    EXPECT_EQ(next->messagesFor("S", "c1"), (std::vector<Message>{held(3, "u2")}));
    // The recovered group is at the epoch createGroup left it.
    EXPECT_EQ(next->epochOf("S"), 0);
    const QStringList files = QDir(folder.filePath("vault")).entryList(QDir::Files);
    // Two files remain: u1.bin, and one whose name starts with u1.bin.session-only-. The .no-key-
    // name is gone.
    ASSERT_EQ(files.size(), 2);
    EXPECT_EQ(files[0], "u1.bin");
    EXPECT_TRUE(files[1].startsWith("u1.bin.session-only-"));
}

// ---- a key store out of reach ---------------------------------------------------

// The machine's key store as the keychain reports it: working, or failing in
// one of the ways a desktop fails. Its entries outlive the run.
class MachineKeystore final : public SecureStore {
public:
    // Working plus four ways a desktop key store fails.
    enum class State { Working, BusUnreachable, NoProvider, Locked, ReadError };
    State state = State::Working;
    // Entries are kept apart from the state, so they survive while the store is failing and are
    // there again when it works.
    MemorySecureStore entries;

    // Every operation checks the state first and throws before touching the entries.
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        check();
        auto reading = entries.read(key);
        co_return co_await std::move(reading);
    }
    QCoro::Task<void> write(QString key, QString value) override
    {
        check();
        auto writing = entries.write(key, value);
        co_await std::move(writing);
    }
    QCoro::Task<void> remove(QString key) override
    {
        check();
        auto removing = entries.remove(key);
        co_await std::move(removing);
    }

private:
    // Each failing state throws SecureStoreUnavailable with a reason. Only NoProvider passes true
    // as the second argument, and it is the one state the test below lets start without a vault.
    void check() const
    {
        switch (state) {
        case State::Working:
            return;
        case State::BusUnreachable:
            throw SecureStoreUnavailable(QStringLiteral("the session bus can't be reached"));
        case State::NoProvider:
            throw SecureStoreUnavailable(QStringLiteral("no secure storage on this device"), true);
        case State::Locked:
            throw SecureStoreUnavailable(QStringLiteral("the collection is locked"));
        case State::ReadError:
            throw SecureStoreUnavailable(QStringLiteral("the secret could not be read"));
        }
    }
};

// Whatever keeps the key from this run, a vault file already there is
// neither set aside nor replaced and no device is registered over it; the
// start waits for the key store. Only a machine that answers it has no key
// store at all gets a device for this run, kept in memory.
TEST_F(E2eeTest, AKeyStoreOutOfReachNeverCostsTheDevice)
{
    using State = MachineKeystore::State;
    struct Case {
        const char* name;
        State state;
    };
    const Case cases[] = {{"bus unreachable", State::BusUnreachable},
                          {"no provider", State::NoProvider},
                          {"locked", State::Locked},
                          {"read error", State::ReadError}};
    // Four failing states, each with and without an existing vault, give eight runs.
    for (const Case& c : cases) {
        for (const bool vaultThere : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (vaultThere ? ", vault there" : ", no vault"));
            // A fresh folder and key store for each run, so no run sees another's vault.
            QTemporaryDir folder;
            const QString file = folder.filePath("vault/u1.bin");
            auto keystore = std::make_shared<MachineKeystore>();
            // Builds an E2ee over the given secure store and the run's folder, starts it, disposes
            // it and returns its device id. A start that throws ends the lambda with that
            // exception.
            const auto startWith = [&](const std::shared_ptr<SecureStore>& secure) {
                auto e2ee = std::make_shared<MlsE2ee>(api, QStringLiteral("Windows PC"),
                                                      createVaultStore(secure, clock, folder.path()), me, clock);
                runTask(e2ee->start());
                e2ee->dispose();
                return *e2ee->deviceId();
            };
            std::optional<QString> device;
            // With a working key store, a first run creates the vault and its device.
            if (vaultThere) device = startWith(std::make_shared<SessionFallbackSecureStore>(keystore));
            // The sealed bytes are kept so the vault file can be checked for being untouched.
            const QByteArray sealed = vaultThere ? contentsOf(file) : QByteArray();
            const int registrations = service.registrations;

            // The next run, as the program builds it.
            keystore->state = c.state;
            auto secure = std::make_shared<SessionFallbackSecureStore>(keystore);
            // No provider and no vault: a device is registered for this run and no vault folder is
            // created.
            if (c.state == State::NoProvider && !vaultThere) {
                startWith(secure);
                EXPECT_EQ(service.registrations, registrations + 1);
                EXPECT_FALSE(QDir(folder.path()).exists("vault"));
            } else {
                try {
                    startWith(secure);
                    ADD_FAILURE() << "the start went on without the key";
                } catch (const E2eeRetryLater& e) {
                    EXPECT_TRUE(e.message().endsWith("Encryption will try again shortly."))
                        << e.message().toStdString();
                }
                // Every other case throws E2eeRetryLater and registers nothing.
                EXPECT_EQ(service.registrations, registrations);
                if (vaultThere) {
                    // An existing vault is neither rewritten nor joined by another file.
                    EXPECT_EQ(contentsOf(file), sealed);
                    EXPECT_EQ(QDir(folder.filePath("vault")).entryList(QDir::Files), QStringList{"u1.bin"});
                } else {
                    EXPECT_FALSE(QDir(folder.path()).exists("vault"));
                }
            }

            // The key store comes back during the run: the retry finds the
            // device that was there.
            keystore->state = State::Working;
            // The retry with a working key store gets the first device back whenever there was
            // one.
            const QString again = startWith(secure);
            if (device) {
                EXPECT_EQ(again, *device);
            }
            if (vaultThere) {
                // With a vault there, the retry registers nothing new.
                EXPECT_EQ(service.registrations, registrations);
            }
        }
    }
}

// ---- queries and forgetting ---------------------------------------------------

TEST_F(E2eeTest, QueriesOfAServerNotHeld)
{
    runTask(e2ee->start());
    EXPECT_FALSE(e2ee->hasServer("S"));
    // An unheld server reports epoch -1 and no messages.
    EXPECT_EQ(e2ee->epochOf("S"), -1);
    EXPECT_TRUE(e2ee->messagesFor("S", "c1").empty());
}

TEST_F(E2eeTest, ForgettingMessagesChannelsAndServers)
{
    runTask(e2ee->start());
    // S holds messages with seq 1, 2 in channel c2, and two with seq 3, plus one parked message.
    e2ee->_histories["S"] = {5, {held(1, "u2"), held(2, "u2", "c2"), held(3, "u2"), held(3, "u2")}};
    e2ee->_parked["S"] = {held(0, "u2")};
    e2ee->_device->createGroup("S");
    size_t saves = vault->saves.size();

    // An unknown seq and an unheld server both return false and save nothing.
    EXPECT_FALSE(runTask(e2ee->forgetMessage("S", 9)));
    EXPECT_FALSE(runTask(e2ee->forgetMessage("T", 1)));
    EXPECT_EQ(vault->saves.size(), saves);

    // Both messages with seq 3 go, and one save follows.
    EXPECT_TRUE(runTask(e2ee->forgetMessage("S", 3)));
    EXPECT_EQ(vault->saves.size(), ++saves);
    EXPECT_EQ(e2ee->_histories["S"].messages, (std::vector<Message>{held(1, "u2"), held(2, "u2", "c2")}));

    // Every message of channel c2 is removed, followed by a save.
    runTask(e2ee->forgetChannel("S", "c2"));
    EXPECT_EQ(vault->saves.size(), ++saves);
    EXPECT_EQ(e2ee->_histories["S"].messages, (std::vector<Message>{held(1, "u2")}));
    // Forgetting a channel of an unheld server still saves.
    runTask(e2ee->forgetChannel("T", "c2"));
    EXPECT_EQ(vault->saves.size(), ++saves);

    // The history and the group go, while the parked message stays.
    runTask(e2ee->forgetServer("S"));
    EXPECT_FALSE(e2ee->hasServer("S"));
    EXPECT_FALSE(e2ee->_device->hasGroup("S"));
    EXPECT_EQ(e2ee->_parked["S"].size(), 1u);
    EXPECT_EQ(vault->last()["servers"], Json::object());
}

TEST_F(E2eeTest, MemberNamesAndRolesComeFromTheServersMemberList)
{
    runTask(e2ee->start());
    // u4 has no name or role. Reading stops there, so u5 is never read and stays unknown.
    service.members["S"] = Json::array({
        Json{{"user_id", "u2"}, {"username", "bob"}, {"role", "admin"}},
        Json{{"user_id", "u3"}, {"username", "cy"}, {"role", "member"}},
        Json{{"user_id", "u4"}},  // broken: ends the reading, what came before stays
        Json{{"user_id", "u5"}, {"username", "dee"}, {"role", "owner"}},
    });
    // u1's name is answered without asking the service for the member list.
    EXPECT_EQ(runTask(e2ee->_usernameOf("S", "u1")), "ann");
    EXPECT_EQ(service.requestsTo("GET", "/api/servers/S/members").size(), 0u);
    EXPECT_EQ(runTask(e2ee->_usernameOf("S", "u3")), "cy");
    EXPECT_EQ(runTask(e2ee->_usernameOf("S", "u5")), "Unknown user");
    EXPECT_TRUE(runTask(e2ee->_isAdmin("S", "u2")));
    EXPECT_FALSE(runTask(e2ee->_isAdmin("S", "u3")));
    // A server with no member list answers false rather than throwing.
    EXPECT_FALSE(runTask(e2ee->_isAdmin("X", "u2")));  // list fails: no one is an admin

    // Every role check reloads the list.
    service.members["S"][0]["role"] = "member";
    // The changed role is seen, so the list was fetched again.
    EXPECT_FALSE(runTask(e2ee->_isAdmin("S", "u2")));
}

TEST(FailureText, NamesTheLibrarysFailuresAndShowsOtherSentencesAsTheyAre)
{
    // ApiException and E2eeException show only their message. The library's exceptions are wrapped
    // in their class name, and other standard exceptions show their what() text.
    EXPECT_EQ(failureText(ApiException(409, "Taken")), "Taken");
    EXPECT_EQ(failureText(E2eeException("You were removed")), "You were removed");
    EXPECT_EQ(failureText(CryptoLibException("this device isn't in that group")),
              "CryptoLibException(this device isn't in that group)");
    EXPECT_EQ(failureText(CryptoLibPanic("bad handle")), "CryptoLibPanic(bad handle)");
    EXPECT_EQ(failureText(std::runtime_error("boom")), "boom");
}

}  // namespace
}  // namespace velmarth
