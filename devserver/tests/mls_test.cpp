// Devices, key packages, welcomes and the MLS delivery rules: group creation,
// group information, self-join, the log and its paging, pending changes,
// claims and commits held to the current epoch.
#include "test_client.h"

namespace velmarth::devserver::test {
namespace {

// Fixture for every test below: the owner and bob share one server, and the helpers build the
// bodies of the MLS endpoints. `uploaded` keeps each key package a device sent, in order, so a
// claim's answer can be compared byte for byte.
class MlsTest : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        owner = signUp("owner");
        bob = signUp("bob");
        // Bob is a member from the start, but no commit has added his device to any group.
        // OnlyDevicesInTheGroupPostCommitsAndMessages relies on this.
        sid = serverWith(owner, {&bob});
        // The first listed channel is the one every post() goes to.
        // MessagesAreLoggedAnnouncedAndDeleted takes the second one as a channel that refuses
        // group messages.
        general = call("GET", path(), nullptr, &owner).json()["channels"][0]["id"];
    }
    // With no argument this is the server's own detail URL. Otherwise `rest` is appended, as in
    // path("/mls/init") giving "/api/servers/<sid>/mls/init".
    std::string path(const std::string& rest = "") { return "/api/servers/" + sid + rest; }
    // Builds n packages that each carry the exact identity of a's current device, and sends them
    // in one request. It records them under that device id in upload order, so uploaded[id][0] is
    // the package a first claim is expected to return.
    void uploadPackages(const Account& a, int n)
    {
        Json list = Json::array();
        for (int i = 0; i < n; ++i) {
            list.push_back(b64(keyPackageFor(identityOf(a))));
            uploaded[a.deviceId].push_back(list.back());
        }
        ASSERT_EQ(call("POST", "/api/device/key-packages", Json{{"key_packages", list}}, &a).status, 204);
    }
    // Base64 of an external commit by a's identity to this server's group at `epoch`, the only
    // form the self-join cases accept.
    std::string selfJoin(const Account& a, uint64_t epoch) { return b64(externalCommit(sid, epoch, identityOf(a))); }
    // After this the group is at epoch 0: the first accepted commit or self-join in each test
    // names epoch 0.
    void init() { ASSERT_EQ(call("POST", path("/mls/init"), Json::object(), &owner).status, 204); }
    // Posts a commit whose body epoch and message epoch are always equal. The message is kind 2
    // for this group. Both device lists are sent even when empty, and a welcome goes along only
    // when devices are added and withWelcome is left true.
    Reply commit(const Account& as, int64_t epoch, std::vector<std::string> added = {},
                 std::vector<std::string> removed = {}, bool withWelcome = true)
    {
        Json body{{"epoch", epoch}, {"commit", b64(mlsMessage(2, sid, static_cast<uint64_t>(epoch)))}};
        // Leaving the welcome out while adding devices is the case
        // CommitsAddPendingDevicesWithWelcomes expects to be refused with 400.
        if (withWelcome && !added.empty()) body["welcome"] = b64("welcome-bytes");
        body["added_device_ids"] = added;
        body["removed_device_ids"] = removed;
        return call("POST", path("/mls/commits"), body, &as);
    }
    // Always epoch 0 and the first channel. The tests get 200 for such posts even after commits
    // moved the group to epochs 1 to 3. Only commits and self-joins are checked against the
    // current epoch.
    Reply post(const Account& as, const std::string& text)
    {
        return call("POST", path("/mls/messages"), Json{{"epoch", 0}, {"channel_id", general}, {"data", b64(text)}},
                    &as);
    }
    Account owner, bob;
    std::string sid, general;
    std::map<std::string, std::vector<std::string>> uploaded;  // device id → Base64 packages
};

TEST_F(MlsTest, DevicesAndKeyPackages)
{
    // A second device of bob's. Its identity is the user id, a slash, then the new device id.
    Reply dev = call("POST", "/api/devices", Json{{"name", "Laptop"}}, &bob);
    ASSERT_EQ(dev.status, 200);
    EXPECT_EQ(dev.json()["identity"], bob.id + "/" + dev.json()["id"].get<std::string>());

    // The device bob signed up with starts with no packages.
    EXPECT_EQ(call("GET", "/api/device/key-packages", nullptr, &bob).json(), (Json{{"count", 0}}));
    uploadPackages(bob, 3);
    EXPECT_EQ(call("GET", "/api/device/key-packages", nullptr, &bob).json()["count"], 3);

    // Three copies of bob that differ only in the device they send: none, one that does not exist,
    // and the owner's. Each is answered 404 on both device endpoints, so the device must exist and
    // be the caller's own.
    Account noDevice = bob, unknown = bob, foreign = bob;
    noDevice.deviceId.clear();
    unknown.deviceId = "nope";
    foreign.deviceId = owner.deviceId;
    for (const Account* a : {&noDevice, &unknown, &foreign}) {
        EXPECT_EQ(call("GET", "/api/device/key-packages", nullptr, a).status, 404);
        EXPECT_EQ(call("GET", "/api/device/welcomes", nullptr, a).status, 404);
    }
    // An entry that is not Base64, a list that is not an array, and an empty device name are each
    // refused as a whole with 400.
    EXPECT_EQ(call("POST", "/api/device/key-packages", Json{{"key_packages", {"not base64!"}}}, &bob).status, 400);
    EXPECT_EQ(call("POST", "/api/device/key-packages", Json{{"key_packages", "x"}}, &bob).status, 400);
    EXPECT_EQ(call("POST", "/api/devices", Json{{"name", ""}}, &bob).status, 400);
}

TEST_F(MlsTest, KeyPackagesMustCarryTheUploadingDevicesIdentity)
{
    // A second device of the same member. Its packages must carry its own identity, not the first
    // device's.
    Account bobLaptop = bob;
    bobLaptop.deviceId = call("POST", "/api/devices", Json{{"name", "Laptop"}}, &bob).json()["id"];
    // A valid package for bob's first device. It is placed before each bad one to show that order
    // does not matter.
    const std::string good = b64(keyPackageFor(identityOf(bob)));
    struct Case {
        const char* what;
        std::string package;
    };
    // Each case misses the uploading device's identity in one way: another member, a sibling
    // device, the bare user id, no package at all, or one byte too many.
    const Case cases[] = {
        {"another member's device", keyPackageFor(identityOf(owner))},
        {"another device of the same member", keyPackageFor(identityOf(bobLaptop))},
        {"the user id alone", keyPackageFor(bob.id)},
        {"not a key package", "kp-bob-0"},
        {"a trailing byte", keyPackageFor(identityOf(bob)) + '\0'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One bad package refuses the whole upload, wherever it stands.
        for (const Json& list : {Json::array({b64(c.package)}), Json::array({good, b64(c.package)})}) {
            Reply r = call("POST", "/api/device/key-packages", Json{{"key_packages", list}}, &bob);
            EXPECT_EQ(r.status, 400);
            // The refusal names the identity the package had to carry, so the text must contain
            // identityOf(bob).
            EXPECT_NE(r.error().find(identityOf(bob)), std::string::npos) << r.error();
        }
    }
    // Ten refused uploads left no package behind: even a good package sent beside a bad one is not
    // stored.
    EXPECT_EQ(call("GET", "/api/device/key-packages", nullptr, &bob).json()["count"], 0);
    // The laptop's own packages are its own.
    uploadPackages(bobLaptop, 1);
    EXPECT_EQ(call("GET", "/api/device/key-packages", nullptr, &bobLaptop).json()["count"], 1);
    // Counts are per device: the laptop's upload does not show up on the first device.
    EXPECT_EQ(call("GET", "/api/device/key-packages", nullptr, &bob).json()["count"], 0);
}

TEST_F(MlsTest, InitMarksTheServerEncryptedOnceAndOnlyForManagers)
{
    // Bob is a member but not a manager, so creating the group is refused.
    EXPECT_EQ(call("POST", path("/mls/init"), Json::object(), &bob).status, 403);
    Account noDevice = owner;
    noDevice.deviceId.clear();
    // A manager without a device gets 404. Group creation needs the calling device as well as the
    // right role.
    EXPECT_EQ(call("POST", path("/mls/init"), Json::object(), &noDevice).status, 404);
    init();
    // A second init on the same server conflicts: a group is created once.
    EXPECT_EQ(call("POST", path("/mls/init"), Json::object(), &owner).status, 409);
    // Any member can now see the server marked encrypted.
    EXPECT_EQ(call("GET", path(), nullptr, &bob).json()["encrypted"], true);

    // Either participant of a conversation may create its group.
    std::string dm = call("POST", "/api/dms", Json{{"user_id", owner.id}}, &bob).json()["id"];
    // A direct conversation's id is used in the same server path, and bob, the non-manager who
    // started it, may create its group.
    EXPECT_EQ(call("POST", "/api/servers/" + dm + "/mls/init", Json::object(), &bob).status, 204);
}

TEST_F(MlsTest, GroupInformationFollowsTheCurrentEpoch)
{
    // Before init there is no group to describe; after init, there is none until someone
    // publishes.
    EXPECT_EQ(call("GET", path("/mls/group-info"), nullptr, &bob).status, 404);
    init();
    EXPECT_EQ(call("GET", path("/mls/group-info"), nullptr, &bob).status, 404);  // none published yet
    Reply put = call("PUT", path("/mls/group-info"), Json{{"epoch", 0}, {"data", b64("group-info-0")}}, &owner);
    EXPECT_EQ(put.status, 204);
    Reply got = call("GET", path("/mls/group-info"), nullptr, &bob);
    EXPECT_EQ(got.json()["data"], b64("group-info-0"));
    // Information for an epoch the group has not reached is refused.
    EXPECT_EQ(call("PUT", path("/mls/group-info"), Json{{"epoch", 1}, {"data", b64("x")}}, &owner).status, 409);

    // The first commit after init is at epoch 0 and moves the group to epoch 1.
    ASSERT_EQ(commit(owner, 0).status, 200);
    // Older information is refused once the group moved on.
    EXPECT_EQ(call("PUT", path("/mls/group-info"), Json{{"epoch", 0}, {"data", b64("old")}}, &owner).status, 409);
    // Bob, whose device no commit has added, may still publish information for the current epoch.
    EXPECT_EQ(call("PUT", path("/mls/group-info"), Json{{"epoch", 1}, {"data", b64("group-info-1")}}, &bob).status,
              204);
    // The epoch matches, so only the undecodable data causes the 400.
    EXPECT_EQ(call("PUT", path("/mls/group-info"), Json{{"epoch", 1}, {"data", "%%"}}, &bob).status, 400);

    Account outsider = signUp("outsider");
    // A non-member gets 404 rather than 403.
    EXPECT_EQ(call("GET", path("/mls/group-info"), nullptr, &outsider).status, 404);
}

TEST_F(MlsTest, SelfJoinMustBeAnExternalCommitOfThisDeviceToThisGroupAtTheCurrentEpoch)
{
    init();
    Account bobLaptop = bob;
    bobLaptop.deviceId = call("POST", "/api/devices", Json{{"name", "Laptop"}}, &bob).json()["id"];
    // The socket is opened before the attempts so that any announcement of a refused join would be
    // caught below.
    auto ownerSocket = socketFor(owner);
    struct Case {
        const char* what;
        std::string commit;
    };
    const std::string mine = identityOf(bob);
    // Each case breaks one rule: the wrong message kind, group or epoch, bytes that are not MLS, a
    // commit of another identity, one close to bob's own, or an extra byte after a valid one.
    const Case cases[] = {
        {"private message", mlsMessage(2, sid, 0)},
        {"other group", externalCommit("other-group", 0, mine)},
        {"old epoch", externalCommit(sid, 5, mine)},
        {"not MLS", "garbage"},
        {"public message that is no external commit", mlsMessage(1, sid, 0)},
        {"another member's device", externalCommit(sid, 0, identityOf(owner))},
        {"another device of the same member", externalCommit(sid, 0, identityOf(bobLaptop))},
        {"the user id alone", externalCommit(sid, 0, bob.id)},
        {"the identity and more", externalCommit(sid, 0, mine + "x")},
        {"a trailing byte", externalCommit(sid, 0, mine) + '\0'},
    };
    for (const auto& c : cases) {
        Reply r = call("POST", path("/mls/self-join"), Json{{"commit", b64(c.commit)}}, &bob);
        // Every refused form gets 409 with a reason, whichever rule it broke.
        EXPECT_EQ(r.status, 409) << c.what;
        EXPECT_FALSE(r.error().empty()) << c.what;
    }
    // Bytes that are not Base64 never reach the MLS checks: 400, not 409.
    EXPECT_EQ(call("POST", path("/mls/self-join"), Json{{"commit", "***"}}, &bob).status, 400);
    // Nothing of the refused joins was stored or announced.
    EXPECT_TRUE(ownerSocket->quiet("group_message"));
    EXPECT_EQ(call("GET", path("/mls/messages"), nullptr, &owner).json(), Json::array());
    // Both of bob's devices are still waiting to be added, so no refused join put either into the
    // group.
    EXPECT_EQ(call("GET", path("/mls/pending"), nullptr, &owner).json()["to_add"].size(), 2u);

    Reply ok = call("POST", path("/mls/self-join"), Json{{"commit", selfJoin(bob, 0)}}, &bob);
    ASSERT_EQ(ok.status, 200) << ok.body;
    // The join is the log's first entry, seq 1.
    EXPECT_EQ(ok.json(), (Json{{"seq", 1}}));
    auto event = ownerSocket->next("group_message");
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["message"]["server_id"], sid);
    EXPECT_EQ((*event)["message"]["kind"], "commit");
    // The group is at epoch 1 now: a second join at 0 loses.
    EXPECT_EQ(call("POST", path("/mls/self-join"), Json{{"commit", selfJoin(bob, 0)}}, &bob).status, 409);
    // The log entry keeps the epoch the commit was made at (0, not the new 1), has no channel, and
    // holds exactly the bytes sent.
    Json log = call("GET", path("/mls/messages?after=0&limit=200"), nullptr, &owner).json();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], (Json{{"seq", 1},
                            {"kind", "commit"},
                            {"epoch", 0},
                            {"channel_id", nullptr},
                            {"sender_device_id", bob.deviceId},
                            {"data", selfJoin(bob, 0)},
                            {"created_at", log[0]["created_at"]}}));
}

TEST_F(MlsTest, MessagesAreLoggedAnnouncedAndDeleted)
{
    init();
    auto bobSocket = socketFor(bob);
    // The first entry of a fresh log gets seq 1.
    Reply sent = post(owner, "ciphertext");
    ASSERT_EQ(sent.status, 200);
    EXPECT_EQ(sent.json(), (Json{{"seq", 1}}));
    auto event = bobSocket->next("group_message");
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["message"]["channel_id"], general);
    EXPECT_EQ((*event)["message"]["sender_device_id"], owner.deviceId);
    EXPECT_EQ((*event)["message"]["data"], b64("ciphertext"));
    // Times are sent in UTC with a trailing Z.
    EXPECT_TRUE((*event)["message"]["created_at"].get<std::string>().ends_with("Z"));

    // The server's second channel. Posting a group message to it is refused with 400, while an
    // unknown channel id gets 404.
    std::string voice = call("GET", path(), nullptr, &owner).json()["channels"][1]["id"];
    EXPECT_EQ(call("POST", path("/mls/messages"), Json{{"epoch", 0}, {"channel_id", voice}, {"data", b64("x")}}, &owner)
                  .status,
              400);
    EXPECT_EQ(
        call("POST", path("/mls/messages"), Json{{"epoch", 0}, {"channel_id", "nope"}, {"data", b64("x")}}, &owner)
            .status,
        404);
    // An epoch given as a string is refused even though its text is a valid number.
    EXPECT_EQ(
        call("POST", path("/mls/messages"), Json{{"epoch", "0"}, {"channel_id", general}, {"data", b64("x")}}, &owner)
            .status,
        400);

    // Bob is neither the author nor a manager.
    EXPECT_EQ(call("DELETE", path("/mls/messages/1"), nullptr, &bob).status, 403);
    EXPECT_EQ(call("DELETE", path("/mls/messages/1"), nullptr, &owner).status, 204);
    EXPECT_EQ(*bobSocket->next("group_message_deleted"),
              (Json{{"type", "group_message_deleted"}, {"server_id", sid}, {"seq", 1}}));
    // A deleted entry is gone: a second delete finds nothing.
    EXPECT_EQ(call("DELETE", path("/mls/messages/1"), nullptr, &owner).status, 404);
    EXPECT_EQ(call("GET", path("/mls/messages?after=0"), nullptr, &bob).json(), Json::array());

    // Sequence numbers are not reused: after seq 1 was deleted, the self-join takes seq 2 and
    // bob's post takes 3.
    ASSERT_EQ(call("POST", path("/mls/self-join"), Json{{"commit", selfJoin(bob, 0)}}, &bob).status, 200);
    ASSERT_EQ(post(bob, "mine").json(), (Json{{"seq", 3}}));
    EXPECT_EQ(call("DELETE", path("/mls/messages/3"), nullptr, &bob).status, 204);  // the author
    // The self-join moved the group to epoch 1, so this commit names 1 and is logged as seq 4.
    ASSERT_EQ(commit(owner, 1).status, 200);
    // A commit entry cannot be deleted, not even by the owner.
    EXPECT_EQ(call("DELETE", path("/mls/messages/4"), nullptr, &owner).status, 400);  // commits stay
}

TEST_F(MlsTest, TheLogIsReadInPagesOf200)
{
    init();
    // Seqs 1 to 450, in order.
    for (int i = 0; i < 450; ++i) ASSERT_EQ(post(owner, "m" + std::to_string(i)).status, 200);
    struct Page {
        std::string query;
        size_t size;
        int64_t first;
    };
    // `after` is exclusive and `limit` is capped at 200. For example, after=400 returns seqs 401
    // to 450, which is 50 entries, and limit=1000 still gives 200. With no query the defaults are
    // after=0 and limit=200.
    const Page pages[] = {
        {"?after=0&limit=200", 200, 1},
        {"?after=200&limit=200", 200, 201},
        {"?after=400&limit=200", 50, 401},
        {"?after=450&limit=200", 0, 0},
        {"?after=0&limit=1000", 200, 1},
        {"?after=10&limit=5", 5, 11},
        {"", 200, 1},
    };
    for (const auto& p : pages) {
        Json page = call("GET", path("/mls/messages" + p.query), nullptr, &bob).json();
        ASSERT_EQ(page.size(), p.size) << p.query;
        if (p.size) {
            EXPECT_EQ(page[0]["seq"], p.first) << p.query;
            // Each page must be one unbroken run: for after=200 the last seq is 201 + 200 - 1 =
            // 400.
            EXPECT_EQ(page.back()["seq"], p.first + static_cast<int64_t>(p.size) - 1) << p.query;
        }
    }
    // A non-numeric or negative `after` and a zero limit are refused rather than clamped.
    EXPECT_EQ(call("GET", path("/mls/messages?after=x"), nullptr, &bob).status, 400);
    EXPECT_EQ(call("GET", path("/mls/messages?after=-1"), nullptr, &bob).status, 400);
    EXPECT_EQ(call("GET", path("/mls/messages?limit=0"), nullptr, &bob).status, 400);
}

TEST_F(MlsTest, CommitsAddPendingDevicesWithWelcomes)
{
    init();
    uploadPackages(bob, 2);
    Json pending = call("GET", path("/mls/pending"), nullptr, &owner).json();
    // A pending device is listed with the number of packages it has left, not the packages
    // themselves.
    EXPECT_EQ(pending, (Json{{"to_remove", Json::array()},
                             {"to_add", Json::array({{{"identity", bob.id + "/" + bob.deviceId},
                                                      {"device_id", bob.deviceId},
                                                      {"key_packages", 2}}})}}));

    Reply claim =
        call("POST", path("/mls/claim"), Json{{"device_ids", {bob.deviceId, owner.deviceId, "nope"}}}, &owner);
    EXPECT_EQ(claim.json(), (Json::array({{{"device_id", bob.deviceId}, {"key_package", uploaded[bob.deviceId][0]}}})));
    EXPECT_EQ(call("GET", "/api/device/key-packages", nullptr, &bob).json()["count"], 1);

    auto bobSocket = socketFor(bob);
    // The group is at epoch 0, so epoch 3 conflicts. The following refusals are all 400 because
    // the body itself is wrong.
    EXPECT_EQ(commit(owner, 3, {bob.deviceId}).status, 409);             // not the current epoch
    EXPECT_EQ(commit(owner, 0, {bob.deviceId}, {}, false).status, 400);  // no welcome
    EXPECT_EQ(commit(owner, 0, {"nope"}).status, 400);                   // not pending
    // The body says epoch 0 but the commit inside was made at epoch 1.
    Json mismatched{{"epoch", 0}, {"commit", b64(mlsMessage(2, sid, 1))}};
    EXPECT_EQ(call("POST", path("/mls/commits"), mismatched, &owner).status, 400);
    Json otherGroup{{"epoch", 0}, {"commit", b64(mlsMessage(2, "other", 0))}};
    EXPECT_EQ(call("POST", path("/mls/commits"), otherGroup, &owner).status, 400);

    Reply ok = commit(owner, 0, {bob.deviceId});
    ASSERT_EQ(ok.status, 200) << ok.body;
    int64_t seq = ok.json()["seq"];
    auto welcome = bobSocket->next("welcome");
    ASSERT_TRUE(welcome);
    // The welcome event tells the device that it has something to fetch.
    EXPECT_EQ((*welcome)["device_id"], bob.deviceId);

    Json welcomes = call("GET", "/api/device/welcomes", nullptr, &bob).json();
    ASSERT_EQ(welcomes.size(), 1u);
    EXPECT_EQ(welcomes[0]["server_id"], sid);
    EXPECT_EQ(welcomes[0]["data"], b64("welcome-bytes"));
    // after_seq is the adding commit's own seq.
    EXPECT_EQ(welcomes[0]["after_seq"], seq);
    std::string wid = welcomes[0]["id"];
    EXPECT_EQ(call("DELETE", "/api/device/welcomes/" + wid, nullptr, &bob).status, 204);
    // Deleting a welcome that is already gone still answers 204.
    EXPECT_EQ(call("DELETE", "/api/device/welcomes/" + wid, nullptr, &bob).status, 204);  // idempotent
    EXPECT_EQ(call("GET", "/api/device/welcomes", nullptr, &bob).json(), Json::array());

    EXPECT_EQ(call("GET", path("/mls/pending"), nullptr, &owner).json()["to_add"], Json::array());
    // A second commit at an epoch that is already committed conflicts.
    EXPECT_EQ(commit(owner, 0).status, 409);  // epoch 0 is taken
}

TEST_F(MlsTest, PendingMembersBecomeActiveWhenAddedAndDepartedOnesAreRemoved)
{
    init();
    Account carol = signUp("carol");
    auto ownerSocket = socketFor(owner);
    // Carol has packages before she joins the server.
    uploadPackages(carol, 1);
    auto carolSocket = socketFor(carol);
    Reply joined = call("POST", "/api/invites/accept", Json{{"token", inviteTo(sid, owner)}}, &carol);
    // Joining an encrypted server leaves the new member pending until a commit adds a device of
    // hers.
    EXPECT_EQ(joined.json()["status"], "pending");
    EXPECT_EQ(ownerSocket->next("member_joined")->at("member")["status"], "pending");

    // A pending member can neither fetch group information nor join by itself.
    ASSERT_EQ(call("PUT", path("/mls/group-info"), Json{{"epoch", 0}, {"data", b64("gi")}}, &owner).status, 204);
    // Carol gets 404 for the group information, 409 for a self-join and 403 for the log.
    EXPECT_EQ(call("GET", path("/mls/group-info"), nullptr, &carol).status, 404);
    EXPECT_EQ(call("POST", path("/mls/self-join"), Json{{"commit", selfJoin(carol, 0)}}, &carol).status, 409);
    EXPECT_EQ(call("GET", path("/mls/messages"), nullptr, &carol).status, 403);

    // This one commit makes her active, and both the owner and carol are told.
    ASSERT_EQ(commit(owner, 0, {carol.deviceId}).status, 200);
    for (EventSocket* s : {ownerSocket.get(), carolSocket.get()}) {
        auto updated = s->next("member_updated");
        ASSERT_TRUE(updated);
        EXPECT_EQ((*updated)["member"]["user_id"], carol.id);
        EXPECT_EQ((*updated)["member"]["status"], "active");
    }
    EXPECT_EQ(call("GET", path(), nullptr, &carol).json()["status"], "active");

    // Carol leaves: her device is now to be removed.
    ASSERT_EQ(call("DELETE", path("/members/" + carol.id), nullptr, &carol).status, 204);
    // An entry to remove has only the identity and the device id, with no package count.
    Json pending = call("GET", path("/mls/pending"), nullptr, &owner).json();
    EXPECT_EQ(pending["to_remove"],
              (Json::array({{{"identity", carol.id + "/" + carol.deviceId}, {"device_id", carol.deviceId}}})));
    // Only a device that is listed to remove may be removed.
    EXPECT_EQ(commit(owner, 1, {}, {"nope"}).status, 400);
    ASSERT_EQ(commit(owner, 1, {}, {carol.deviceId}).status, 200);
    EXPECT_EQ(call("GET", path("/mls/pending"), nullptr, &owner).json()["to_remove"], Json::array());
}

TEST_F(MlsTest, APendingMembersNewKeyPackagesAreAnnounced)
{
    init();
    Account carol = signUp("carol");
    // Carol is now a pending member.
    call("POST", "/api/invites/accept", Json{{"token", inviteTo(sid, owner)}}, &carol);
    // The socket is opened after the join so that the join's own announcement is not read here.
    auto ownerSocket = socketFor(owner);
    // A pending member's upload is announced to others as a member_updated event that still shows
    // her as pending.
    uploadPackages(carol, 2);
    auto updated = ownerSocket->next("member_updated");
    ASSERT_TRUE(updated);
    EXPECT_EQ((*updated)["member"]["user_id"], carol.id);
    EXPECT_EQ((*updated)["member"]["status"], "pending");
    // Bob is active, so his upload produces no event.
    uploadPackages(bob, 1);  // an active member: nothing to announce
    EXPECT_TRUE(ownerSocket->quiet("member_updated"));
}

TEST_F(MlsTest, AMemberWhoLeavesAndComesBackIsRemovedBeforeBeingAddedAgain)
{
    init();
    uploadPackages(bob, 2);
    // Bob's device is in the group, which is now at epoch 1.
    ASSERT_EQ(commit(owner, 0, {bob.deviceId}).status, 200);
    // The invite is made while bob is still a member, and he uses it after leaving.
    std::string token = inviteTo(sid, owner);
    ASSERT_EQ(call("DELETE", path("/members/" + bob.id), nullptr, &bob).status, 204);
    ASSERT_EQ(call("POST", "/api/invites/accept", Json{{"token", token}}, &bob).json()["status"], "pending");

    // His device is still in the group from before, so it is listed only to remove, never to add,
    // and adding it is refused with 400.
    Json pending = call("GET", path("/mls/pending"), nullptr, &owner).json();
    EXPECT_EQ(pending["to_remove"].size(), 1u);
    EXPECT_EQ(pending["to_add"], Json::array());
    EXPECT_EQ(commit(owner, 1, {bob.deviceId}).status, 400);
    ASSERT_EQ(commit(owner, 1, {}, {bob.deviceId}).status, 200);
    pending = call("GET", path("/mls/pending"), nullptr, &owner).json();
    EXPECT_EQ(pending["to_remove"], Json::array());
    // Once the removal is committed, the same device is waiting to be added again.
    ASSERT_EQ(pending["to_add"].size(), 1u);
    EXPECT_EQ(pending["to_add"][0]["device_id"], bob.deviceId);
}

TEST_F(MlsTest, OnlyDevicesInTheGroupPostCommitsAndMessages)
{
    init();
    // Bob has a package to be claimed, but no commit has added his device.
    uploadPackages(bob, 1);
    Account ownerLaptop = owner;
    ownerLaptop.deviceId = call("POST", "/api/devices", Json{{"name", "Laptop"}}, &owner).json()["id"];
    auto bobSocket = socketFor(bob);

    // Bob is an active member, but neither his device nor the owner's
    // second one was ever added.
    struct Case {
        const char* who;
        const Account* as;
    };
    // Both a member's device that was never added and a group member's second device are refused
    // for plain messages, removals and empty commits alike.
    for (const Case& c : {Case{"never added", &bob}, Case{"other device of a group member", &ownerLaptop}}) {
        SCOPED_TRACE(c.who);
        EXPECT_EQ(post(*c.as, "forged").status, 403);
        EXPECT_EQ(commit(*c.as, 0, {}, {owner.deviceId}).status, 403);
        EXPECT_EQ(commit(*c.as, 0).status, 403);
    }
    // Refused messages and commits were neither announced nor logged.
    EXPECT_TRUE(bobSocket->quiet("group_message"));
    EXPECT_EQ(call("GET", path("/mls/messages"), nullptr, &owner).json(), Json::array());
    // The group is where it was: the owner's device still commits at epoch 0.
    ASSERT_EQ(commit(owner, 0, {bob.deviceId}).status, 200);
    EXPECT_EQ(post(bob, "hello").status, 200);

    // Removed again, Bob's device is out; a self-join brings it back.
    ASSERT_EQ(commit(owner, 1, {}, {bob.deviceId}).status, 200);
    // Once removed, bob's device is refused again for both messages and commits.
    EXPECT_EQ(post(bob, "after removal").status, 403);
    EXPECT_EQ(commit(bob, 2).status, 403);
    // The removal moved the group to epoch 2, and the self-join at that epoch moves it to 3. After
    // that, bob's device can both post and commit.
    ASSERT_EQ(call("POST", path("/mls/self-join"), Json{{"commit", selfJoin(bob, 2)}}, &bob).status, 200);
    EXPECT_EQ(post(bob, "back").status, 200);
    EXPECT_EQ(commit(bob, 3).status, 200);
}

}  // namespace
}  // namespace velmarth::devserver::test
