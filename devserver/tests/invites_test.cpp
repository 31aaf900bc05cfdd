// Invites: create, list, revoke, preview, accept, limits and expiry.
#include "models.h"
#include "test_client.h"

namespace velmarth::devserver::test {
namespace {

class InvitesTest : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        owner = signUp("owner");
        guest = signUp("guest");
        Reply r = call("POST", "/api/servers", Json{{"name", "Guild"}}, &owner);
        sid = r.json()["id"];
    }
    // Posts an invite request as the owner; the body picks the expiry in minutes and the use
    // limit, and null means none.
    Reply create(Json body) { return call("POST", "/api/servers/" + sid + "/invites", body, &owner); }
    Account owner, guest;
    std::string sid;
};

TEST_F(InvitesTest, CreateListPreviewAcceptRevoke)
{
    Reply r = create(Json{{"expires_in_minutes", 60}, {"max_uses", 5}});
    ASSERT_EQ(r.status, 200) << r.body;
    std::string token = r.json()["token"];
    Json info = r.json()["invite"];
    // The token is the secret the guest uses; it must be at least 20 characters long.
    EXPECT_GE(token.size(), 20u);
    EXPECT_EQ(info["created_by_username"], "owner");
    EXPECT_EQ(info["max_uses"], 5);
    EXPECT_EQ(info["uses"], 0);
    // Giving expires_in_minutes makes the invite carry an expiry time as a string; the model must
    // parse it.
    EXPECT_TRUE(info["expires_at"].is_string());
    EXPECT_NO_THROW(velmarth::InviteInfo::fromJson(info));
    // The list holds exactly the created invite, in the same form as the create reply.
    EXPECT_EQ(call("GET", "/api/servers/" + sid + "/invites", nullptr, &owner).json(), Json::array({info}));

    Reply preview = call("POST", "/api/invites/preview", Json{{"token", token}}, &guest);
    EXPECT_EQ(preview.json(),
              (Json{{"server_id", sid}, {"server_name", "Guild"}, {"member_count", 1}, {"already_member", false}}));
    EXPECT_NO_THROW(velmarth::InvitePreview::fromJson(preview.json()));

    auto ownerSocket = socketFor(owner);
    Reply accept = call("POST", "/api/invites/accept", Json{{"token", token}}, &guest);
    ASSERT_EQ(accept.status, 200);
    EXPECT_EQ(accept.json()["id"], sid);
    EXPECT_EQ(accept.json()["status"], "active");  // not encrypted
    EXPECT_EQ(accept.json()["role"], "member");
    ASSERT_TRUE(accept.json().contains("channels"));
    // Other members learn of the join through a member_joined event on their socket.
    auto joined = ownerSocket->next("member_joined");
    ASSERT_TRUE(joined);
    EXPECT_EQ((*joined)["member"]["user_id"], guest.id);
    EXPECT_EQ(call("POST", "/api/invites/preview", Json{{"token", token}}, &guest).json()["already_member"], true);
    // Accepting again changes nothing and uses nothing.
    call("POST", "/api/invites/accept", Json{{"token", token}}, &guest);
    // The use count stayed at 1 after the repeated accept.
    EXPECT_EQ(call("GET", "/api/servers/" + sid + "/invites", nullptr, &owner).json()[0]["uses"], 1);

    EXPECT_EQ(
        call("DELETE", "/api/servers/" + sid + "/invites/" + info["id"].get<std::string>(), nullptr, &owner).status,
        204);
    // After revoking, the token no longer previews, and a second revoke of the same id gives 404.
    EXPECT_EQ(call("POST", "/api/invites/preview", Json{{"token", token}}, &guest).status, 404);
    EXPECT_EQ(
        call("DELETE", "/api/servers/" + sid + "/invites/" + info["id"].get<std::string>(), nullptr, &owner).status,
        404);
}

TEST_F(InvitesTest, UseLimitAndExpiry)
{
    // max_uses 1 with no expiry, against a one-hour invite with no use limit.
    std::string once = create(Json{{"expires_in_minutes", nullptr}, {"max_uses", 1}}).json()["token"];
    std::string hour = create(Json{{"expires_in_minutes", 60}, {"max_uses", nullptr}}).json()["token"];
    EXPECT_EQ(call("POST", "/api/invites/accept", Json{{"token", once}}, &guest).status, 200);
    Account third = signUp("third");
    // Once its single use is spent, the invite answers 404 like one that does not exist.
    EXPECT_EQ(call("POST", "/api/invites/accept", Json{{"token", once}}, &third).status, 404);
    // 61 minutes passes the 60-minute expiry of the second invite.
    advance(std::chrono::minutes(61));
    EXPECT_EQ(call("POST", "/api/invites/preview", Json{{"token", hour}}, &third).status, 404);
    // Both the spent and the expired invite have dropped out of the list.
    EXPECT_EQ(call("GET", "/api/servers/" + sid + "/invites", nullptr, &owner).json(), Json::array());
}

TEST_F(InvitesTest, OnlyManagersHandleInvitesAndBadInputIsRefused)
{
    std::string token = create(Json{{"expires_in_minutes", nullptr}, {"max_uses", nullptr}}).json()["token"];
    call("POST", "/api/invites/accept", Json{{"token", token}}, &guest);
    // Guests are members without invite rights, so list and create both give 403.
    EXPECT_EQ(call("GET", "/api/servers/" + sid + "/invites", nullptr, &guest).status, 403);
    EXPECT_EQ(call("POST", "/api/servers/" + sid + "/invites", Json{{"max_uses", 1}}, &guest).status, 403);
    // Zero minutes, a string, a fractional use limit and a numeric token are each refused with
    // 400.
    EXPECT_EQ(create(Json{{"expires_in_minutes", 0}, {"max_uses", nullptr}}).status, 400);
    EXPECT_EQ(create(Json{{"expires_in_minutes", "soon"}}).status, 400);
    EXPECT_EQ(create(Json{{"max_uses", 2.5}}).status, 400);
    EXPECT_EQ(call("POST", "/api/invites/accept", Json{{"token", 12}}, &guest).status, 400);
    // Preview needs a signed-in caller; with no account it gives 401.
    EXPECT_EQ(call("POST", "/api/invites/preview", Json{{"token", token}}).status, 401);
}

TEST_F(InvitesTest, RegisteringWithAnInviteJoinsItsServer)
{
    std::string token = create(Json{{"expires_in_minutes", nullptr}, {"max_uses", nullptr}}).json()["token"];
    // Registering with the token makes the new account a member of the invite's server.
    Account newcomer = signUp("newcomer", token);
    Json servers = call("GET", "/api/servers", nullptr, &newcomer).json();
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0]["id"], sid);
}

TEST_F(InvitesTest, TheBootstrapInviteIsListedAndEndsWhenRevokedOrExpired)
{
    struct Case {
        const char* what;
        bool revoke;  // else it runs out
    };
    // Runs the same setup twice and ends the bootstrap link one way in each pass.
    for (const Case& c : {Case{"revoked", true}, Case{"expired", false}}) {
        SCOPED_TRACE(c.what);
        restart([](Options&) {});  // memory only: a fresh service with a fresh link
        owner = signUp("owner");
        guest = signUp("guest");
        // The bootstrap server is created with its own invite link, used here by both sign-ups.
        const std::string bootstrap = bootstrapServerId();
        const std::string invites = "/api/servers/" + bootstrap + "/invites";
        Json listed = call("GET", invites, nullptr, &owner).json();
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0]["uses"], 2);  // owner and guest
        ASSERT_TRUE(listed[0]["expires_at"].is_string());
        EXPECT_NO_THROW(velmarth::InviteInfo::fromJson(listed[0]));

        // The guest is removed and must not come back with the link.
        ASSERT_EQ(call("DELETE", "/api/servers/" + bootstrap + "/members/" + guest.id, nullptr, &owner).status, 204);
        if (c.revoke)
            EXPECT_EQ(call("DELETE", invites + "/" + listed[0]["id"].get<std::string>(), nullptr, &owner).status, 204);
        else
            advance(std::chrono::hours(7 * 24) + std::chrono::minutes(1));
        // The ended link no longer lets the removed guest back in.
        EXPECT_EQ(call("POST", "/api/invites/accept", Json{{"token", bootstrapToken()}}, &guest).status, 404);
        Reply newcomer = call("POST", "/api/auth/register",
                              Json{{"username", "newcomer"},
                                   {"password", "correct horse"},
                                   {"invite", bootstrapToken()},
                                   {"accept_terms", true}});
        // Registering with the ended link fails entirely with 404; no account is created through
        // it.
        EXPECT_EQ(newcomer.status, 404);
        // The ended link is no longer listed.
        EXPECT_EQ(call("GET", invites, nullptr, &owner).json(), Json::array());
    }
}

}  // namespace
}  // namespace velmarth::devserver::test
