// Servers, members, channels, categories, retention, direct conversations,
// and the socket events that follow each change.
#include "models.h"
#include "test_client.h"

namespace velmarth::devserver::test {
namespace {

// Fixture with four signed-up accounts. The owner holds a fresh server that admin and member
// joined by invite, and admin has been promoted to the admin role. The outsider shares no server
// with anyone, so it serves as the non-member in every test.
class ServersTest : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        owner = signUp("owner");
        admin = signUp("admin");
        member = signUp("member");
        outsider = signUp("outsider");
        // outsider leaves the bootstrap server so that it shares none with the others.
        call("DELETE", "/api/servers/" + bootstrapServerId() + "/members/" + outsider.id, nullptr, &outsider);
        // serverWith gives admin and member one shared invite, so both start with the plain member
        // role until the promotion below.
        sid = serverWith(owner, {&admin, &member});
        // Only the owner can give the admin role, so the owner makes this call; tests later count
        // on admin already holding it.
        EXPECT_EQ(
            call("POST", "/api/servers/" + sid + "/members/" + admin.id + "/role", Json{{"role", "admin"}}, &owner)
                .status,
            200);
    }
    // Builds URLs under this fixture's server; with no argument it gives the server's own detail
    // path.
    std::string path(const std::string& rest = "") { return "/api/servers/" + sid + rest; }
    Account owner, admin, member, outsider;
    std::string sid;
};

// A new server starts with no categories and exactly two channels, text first and voice second,
// with the creator as owner.
TEST_F(ServersTest, CreatedServerHasDefaultChannelsAndTheCreatorAsOwner)
{
    // The padded name checks that surrounding spaces are trimmed: "  Book club  " is stored as
    // "Book club".
    Reply r = call("POST", "/api/servers", Json{{"name", "  Book club  "}}, &member);
    ASSERT_EQ(r.status, 200);
    Json d = r.json();
    EXPECT_EQ(d["name"], "Book club");
    EXPECT_EQ(d["owner_id"], member.id);
    EXPECT_EQ(d["role"], "owner");
    EXPECT_EQ(d["status"], "active");
    EXPECT_EQ(d["encrypted"], false);
    EXPECT_EQ(d["is_dm"], false);
    EXPECT_EQ(d["categories"], Json::array());
    ASSERT_EQ(d["channels"].size(), 2u);
    EXPECT_EQ(d["channels"][0]["kind"], "text");
    EXPECT_EQ(d["channels"][0]["server_id"], d["id"]);
    EXPECT_TRUE(d["channels"][0]["category_id"].is_null());
    EXPECT_TRUE(d["channels"][0]["retention_seconds"].is_null());
    EXPECT_EQ(d["channels"][0]["protected"], false);
    EXPECT_EQ(d["channels"][1]["kind"], "voice");
    // The detail fetched later must equal the creation reply field for field, so creation returns
    // the full detail shape.
    EXPECT_EQ(call("GET", "/api/servers/" + d["id"].get<std::string>(), nullptr, &member).json(), d);
    // The client's own readers take every reply.
    EXPECT_NO_THROW(velmarth::ServerDetail::fromJson(d));
    for (const auto& summary : call("GET", "/api/servers", nullptr, &member).json())
        EXPECT_NO_THROW(velmarth::ServerSummary::fromJson(summary));
    EXPECT_NO_THROW(velmarth::User::fromJson(call("GET", "/api/me", nullptr, &member).json()));
    // A name of only spaces trims to empty and is refused with 400 rather than stored.
    EXPECT_EQ(call("POST", "/api/servers", Json{{"name", "   "}}, &member).status, 400);
}

// A non-member gets 404, not 403, on a server's routes, and the server is left out of its list, so
// the server's existence is not revealed.
TEST_F(ServersTest, NonMembersSeeNothing)
{
    EXPECT_EQ(call("GET", path(), nullptr, &outsider).status, 404);
    EXPECT_EQ(call("GET", path("/members"), nullptr, &outsider).status, 404);
    EXPECT_EQ(
        call("POST", path("/channels"), Json{{"name", "x"}, {"kind", "text"}, {"category_id", nullptr}}, &outsider)
            .status,
        404);
    for (const auto& s : call("GET", "/api/servers", nullptr, &outsider).json()) EXPECT_NE(s["id"], sid);
}

// Follows a category and a channel from creation to deletion and checks the socket event after
// each step. next() takes the first buffered frame of the requested type, so events of different
// types can be checked in any order.
TEST_F(ServersTest, ChannelLifecycleAndItsEvents)
{
    auto ownerSocket = socketFor(owner);
    auto memberSocket = socketFor(member);
    auto outsiderSocket = socketFor(outsider);

    // The admin creates a category, which shows that the admin role is enough. As the server's
    // first category it gets position 0.
    Reply k = call("POST", path("/categories"), Json{{"name", "Talk"}}, &admin);
    ASSERT_EQ(k.status, 200);
    std::string kid = k.json()["id"];
    EXPECT_EQ(k.json(), (Json{{"id", kid}, {"server_id", sid}, {"name", "Talk"}, {"position", 0}}));
    EXPECT_EQ(memberSocket->next("category_created")->at("category"), k.json());
    EXPECT_NO_THROW(velmarth::Category::fromJson(k.json()));

    // The owner creates this channel inside the new category; as the category's first channel it
    // gets position 0.
    Reply c = call("POST", path("/channels"), Json{{"name", "games"}, {"kind", "text"}, {"category_id", kid}}, &owner);
    ASSERT_EQ(c.status, 200);
    std::string cid = c.json()["id"];
    EXPECT_EQ(c.json()["category_id"], kid);
    EXPECT_EQ(c.json()["position"], 0);
    EXPECT_NO_THROW(velmarth::Channel::fromJson(c.json()));
    EXPECT_EQ(ownerSocket->next("channel_created")->at("channel"), c.json());  // the actor too
    EXPECT_EQ(memberSocket->next("channel_created")->at("channel"), c.json());

    struct Patch {
        Json body;
        const char* key;
        Json expected;
    };
    // Each patch changes one field. The reply must show the new value, and members must receive
    // the same object in a channel_updated event. The last entry sets retention back to null.
    const Patch patches[] = {
        {{{"name", "gaming"}}, "name", "gaming"},
        {{{"protected", true}}, "protected", true},
        {{{"retention_seconds", 3600}}, "retention_seconds", 3600},
        {{{"retention_seconds", nullptr}}, "retention_seconds", nullptr},
    };
    for (const auto& p : patches) {
        Reply r = call("PATCH", path("/channels/" + cid), p.body, &admin);
        ASSERT_EQ(r.status, 200) << p.body.dump() << r.body;
        EXPECT_EQ(r.json()[p.key], p.expected);
        EXPECT_EQ(memberSocket->next("channel_updated")->at("channel"), r.json());
    }
    // Patches are refused with 400 when they change nothing, give protected a non-boolean, or give
    // a negative retention.
    EXPECT_EQ(call("PATCH", path("/channels/" + cid), Json::object(), &admin).status, 400);
    EXPECT_EQ(call("PATCH", path("/channels/" + cid), Json{{"protected", "yes"}}, &admin).status, 400);
    EXPECT_EQ(call("PATCH", path("/channels/" + cid), Json{{"retention_seconds", -1}}, &admin).status, 400);

    // Deleting a category keeps its channels. They are left with a null category_id, as the loop
    // below checks.
    Reply del = call("DELETE", path("/categories/" + kid), nullptr, &owner);
    EXPECT_EQ(del.status, 204);
    EXPECT_EQ(*memberSocket->next("category_deleted"),
              (Json{{"type", "category_deleted"}, {"server_id", sid}, {"category_id", kid}}));
    Json detail = call("GET", path(), nullptr, &member).json();
    EXPECT_TRUE(detail["categories"].empty());
    for (const auto& ch : detail["channels"]) {
        if (ch["id"] == cid) {
            EXPECT_TRUE(ch["category_id"].is_null());
        }
    }

    EXPECT_EQ(call("DELETE", path("/channels/" + cid), nullptr, &owner).status, 204);
    EXPECT_EQ(*memberSocket->next("channel_deleted"),
              (Json{{"type", "channel_deleted"}, {"server_id", sid}, {"channel_id", cid}}));
    // A second delete of the same channel gives 404, so deletion cannot be repeated.
    EXPECT_EQ(call("DELETE", path("/channels/" + cid), nullptr, &owner).status, 404);
    // The outsider's socket must not see the deletion; quiet() waits for a marker to pass first,
    // so any such frame would have arrived.
    EXPECT_TRUE(outsiderSocket->quiet("channel_deleted"));
}

// Each case must fail with its exact status and a non-empty error text. Plain members get 403 on
// channel and category writes, unknown ids get 404, a bad kind gets 400, and a missing token gets
// 401.
TEST_F(ServersTest, ChannelAndCategoryRulesForRolesAndInput)
{
    // The id of the server's first default channel, the text channel, used as the target for the
    // member's rename and delete attempts.
    std::string general = call("GET", path(), nullptr, &owner).json()["channels"][0]["id"];
    struct Case {
        const char* what;
        std::string method, path;
        Json body;
        const Account* as;
        int status;
    };
    const Case cases[] = {
        {"member creates channel",
         "POST",
         path("/channels"),
         {{"name", "x"}, {"kind", "text"}, {"category_id", nullptr}},
         &member,
         403},
        {"bad kind",
         "POST",
         path("/channels"),
         {{"name", "x"}, {"kind", "video"}, {"category_id", nullptr}},
         &owner,
         400},
        {"unknown category",
         "POST",
         path("/channels"),
         {{"name", "x"}, {"kind", "text"}, {"category_id", "nope"}},
         &owner,
         404},
        {"member renames", "PATCH", path("/channels/" + general), {{"name", "y"}}, &member, 403},
        {"member deletes", "DELETE", path("/channels/" + general), nullptr, &member, 403},
        {"unknown channel", "PATCH", path("/channels/nope"), {{"name", "y"}}, &owner, 404},
        {"member creates category", "POST", path("/categories"), {{"name", "k"}}, &member, 403},
        {"unknown category rename", "PATCH", path("/categories/nope"), {{"name", "k"}}, &owner, 404},
        {"no token", "POST", path("/categories"), {{"name", "k"}}, nullptr, 401},
    };
    for (const auto& c : cases) {
        Reply r = call(c.method, c.path, c.body, c.as);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        EXPECT_FALSE(r.error().empty()) << c.what;
    }
}

// Checks who may change roles and remove whom. Admins cannot demote or remove other admins or
// touch the owner, and the owner cannot leave. A removed member loses all access.
TEST_F(ServersTest, RolesKicksAndLeaving)
{
    auto memberSocket = socketFor(member);
    // Promotion returns the member row with the new role, and the promoted user is told about it
    // on its own socket.
    Reply promote = call("POST", path("/members/" + member.id + "/role"), Json{{"role", "admin"}}, &owner);
    ASSERT_EQ(promote.status, 200);
    EXPECT_EQ(promote.json()["role"], "admin");
    EXPECT_EQ(promote.json()["username"], "member");
    EXPECT_NO_THROW(velmarth::Member::fromJson(promote.json()));
    auto updated = memberSocket->next("member_updated");
    ASSERT_TRUE(updated);
    EXPECT_EQ((*updated)["member"], promote.json());

    struct Case {
        const char* what;
        std::string method, path;
        Json body;
        const Account* as;
        int status;
    };
    // Refusals: no one can be given the owner role (400). The owner cannot leave its own server
    // (409), because a server always needs an owner.
    const Case cases[] = {
        {"admin demotes admin", "POST", path("/members/" + member.id + "/role"), {{"role", "member"}}, &admin, 403},
        {"owner role", "POST", path("/members/" + member.id + "/role"), {{"role", "owner"}}, &owner, 400},
        {"change owner", "POST", path("/members/" + owner.id + "/role"), {{"role", "member"}}, &admin, 403},
        {"unknown member", "POST", path("/members/nobody/role"), {{"role", "member"}}, &owner, 404},
        {"admin kicks owner", "DELETE", path("/members/" + owner.id), nullptr, &admin, 403},
        {"admin kicks admin", "DELETE", path("/members/" + member.id), nullptr, &admin, 403},
        {"owner leaves", "DELETE", path("/members/" + owner.id), nullptr, &owner, 409},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.method, c.path, c.body, c.as).status, c.status) << c.what;
    // With member now an admin, the admin's attempt to remove it fails with this exact error text.
    EXPECT_EQ(call("DELETE", path("/members/" + member.id), nullptr, &admin).error(),
              "Only the owner can remove an admin");
    EXPECT_EQ(call("GET", path(), nullptr, &member).status, 200);  // still in

    // Demoting member back to a plain member makes the next removal allowed. It also shows that
    // plain members cannot remove an admin.
    EXPECT_EQ(call("POST", path("/members/" + member.id + "/role"), Json{{"role", "member"}}, &owner).status, 200);
    EXPECT_EQ(call("DELETE", path("/members/" + admin.id), nullptr, &member).status, 403);
    EXPECT_EQ(call("DELETE", path("/members/" + member.id), nullptr, &admin).status, 204);
    auto removed = memberSocket->next("member_removed");
    ASSERT_TRUE(removed);  // the removed member hears it too
    EXPECT_EQ(*removed, (Json{{"type", "member_removed"}, {"server_id", sid}, {"user_id", member.id}}));
    EXPECT_EQ(call("GET", path(), nullptr, &member).status, 404);

    // Removing yourself is how one leaves a server. Afterwards only the owner remains in the list.
    EXPECT_EQ(call("DELETE", path("/members/" + admin.id), nullptr, &admin).status, 204);  // leaving
    Json members = call("GET", path("/members"), nullptr, &owner).json();
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0]["user_id"], owner.id);
}

// Only channels with a period above zero are listed: the 600-second channel is listed, while the
// channel set to 0 and those left null are not. Servers the caller is not in add nothing, so the
// outsider gets an empty list.
TEST_F(ServersTest, RetentionListsOnlyPositivePeriodsOfOwnServers)
{
    Json channels = call("GET", path(), nullptr, &owner).json()["channels"];
    std::string a = channels[0]["id"];
    call("PATCH", path("/channels/" + a), Json{{"retention_seconds", 600}}, &owner);
    // Setting 0 checks that a zero period counts as no retention in the listing.
    call("PATCH", path("/channels/" + channels[1]["id"].get<std::string>()), Json{{"retention_seconds", 0}}, &owner);
    EXPECT_EQ(call("GET", "/api/me/retention", nullptr, &member).json(),
              (Json::array({{{"channel_id", a}, {"seconds", 600}}})));
    EXPECT_EQ(call("GET", "/api/me/retention", nullptr, &outsider).json(), Json::array());
}

// Contacts are users who share a server with the caller, here in the order admin then owner. The
// outsider shares none and gets an empty list.
TEST_F(ServersTest, DirectConversations)
{
    Json contacts = call("GET", "/api/dms/contacts", nullptr, &member).json();
    std::vector<std::string> names;
    for (const auto& c : contacts) names.push_back(c["username"]);
    EXPECT_EQ(names, (std::vector<std::string>{"admin", "owner"}));
    EXPECT_EQ(call("GET", "/api/dms/contacts", nullptr, &outsider).json(), Json::array());

    // A direct conversation is a server flagged is_dm with exactly one text channel. dm_with and
    // dm_with_id name the other person as seen by the caller.
    Reply dm = call("POST", "/api/dms", Json{{"user_id", owner.id}}, &member);
    ASSERT_EQ(dm.status, 200);
    Json d = dm.json();
    EXPECT_EQ(d["is_dm"], true);
    EXPECT_EQ(d["dm_with_id"], owner.id);
    EXPECT_EQ(d["dm_with"], "owner");
    EXPECT_NO_THROW(velmarth::ServerDetail::fromJson(d));
    ASSERT_EQ(d["channels"].size(), 1u);
    EXPECT_EQ(d["channels"][0]["kind"], "text");
    // The same conversation from the other side.
    Json again = call("POST", "/api/dms", Json{{"user_id", member.id}}, &owner).json();
    EXPECT_EQ(again["id"], d["id"]);
    EXPECT_EQ(again["dm_with_id"], member.id);

    // Refusals: 403 when the two users share no server, 400 for oneself or a non-string id, and
    // 404 for an unknown user.
    EXPECT_EQ(call("POST", "/api/dms", Json{{"user_id", outsider.id}}, &member).status, 403);
    EXPECT_EQ(call("POST", "/api/dms", Json{{"user_id", member.id}}, &member).status, 400);
    EXPECT_EQ(call("POST", "/api/dms", Json{{"user_id", "nobody"}}, &member).status, 404);
    EXPECT_EQ(call("POST", "/api/dms", Json{{"user_id", 7}}, &member).status, 400);
}

}  // namespace
}  // namespace velmarth::devserver::test
