// Reports, suggestions and the release-notes claim.
#include "models.h"
#include "test_client.h"

namespace velmarth::devserver::test {
namespace {

class InboxTest : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        admin = signUp("admin");  // the first account
        bob = signUp("bob");
        sid = bootstrapServerId();
        // The first channel of the bootstrap server, named "general" per the report test, is used
        // as the reported channel.
        general = call("GET", "/api/servers/" + sid, nullptr, &bob).json()["channels"][0]["id"];
    }
    Account admin, bob;
    std::string sid, general;
};

TEST_F(InboxTest, ReportsReachTheGlobalAdmins)
{
    Json report{
        {"channel_id", general}, {"seq", 7}, {"author_id", admin.id}, {"content", "rude words"}, {"reason", "rude"}};
    EXPECT_EQ(call("POST", "/api/servers/" + sid + "/reports", report, &bob).status, 204);
    // Bob is not a global admin, so the admin report list is closed to him even though he filed
    // the report.
    EXPECT_EQ(call("GET", "/api/admin/reports?all=false", nullptr, &bob).status, 403);

    Json list = call("GET", "/api/admin/reports?all=false", nullptr, &admin).json();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["reporter_username"], "bob");
    EXPECT_EQ(list[0]["server_name"], "Velmarth");
    EXPECT_EQ(list[0]["channel_name"], "general");
    EXPECT_EQ(list[0]["author_username"], "admin");
    EXPECT_EQ(list[0]["content"], "rude words");
    EXPECT_EQ(list[0]["reason"], "rude");
    // The listed entry carries usernames and names resolved from ids, and it must parse with the
    // client's Report model.
    EXPECT_NO_THROW(velmarth::Report::fromJson(list[0]));

    std::string id = list[0]["id"];
    EXPECT_EQ(call("POST", "/api/admin/reports/" + id + "/resolve", Json::object(), &bob).status, 403);
    EXPECT_EQ(call("POST", "/api/admin/reports/" + id + "/resolve", Json::object(), &admin).status, 204);
    // all=false lists only unresolved reports; the resolved one now shows only under all=true.
    EXPECT_EQ(call("GET", "/api/admin/reports?all=false", nullptr, &admin).json(), Json::array());
    EXPECT_EQ(call("GET", "/api/admin/reports?all=true", nullptr, &admin).json().size(), 1u);
    // An unknown report id gives 404, not 403, for an admin.
    EXPECT_EQ(call("POST", "/api/admin/reports/nope/resolve", Json::object(), &admin).status, 404);

    report["channel_id"] = "nope";
    // A channel that does not exist in the server makes the report 404.
    EXPECT_EQ(call("POST", "/api/servers/" + sid + "/reports", report, &bob).status, 404);
    report["channel_id"] = general;
    report["seq"] = "7";
    // seq must be a JSON number; the string "7" is refused with 400.
    EXPECT_EQ(call("POST", "/api/servers/" + sid + "/reports", report, &bob).status, 400);
}

TEST_F(InboxTest, SuggestionsAreDecidedByAdmins)
{
    EXPECT_EQ(call("POST", "/api/suggestions", Json{{"title", "Dark mode"}, {"details", "please"}}, &bob).status, 204);
    Json mine = call("GET", "/api/suggestions/mine", nullptr, &bob).json();
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0]["status"], "open");
    // A new suggestion starts open with an empty note rather than a null one.
    EXPECT_EQ(mine[0]["admin_note"], "");
    EXPECT_NO_THROW(velmarth::Suggestion::fromJson(mine[0]));
    // The mine list is per account: the admin filed nothing.
    EXPECT_EQ(call("GET", "/api/suggestions/mine", nullptr, &admin).json(), Json::array());

    EXPECT_EQ(call("GET", "/api/admin/suggestions", nullptr, &bob).status, 403);
    Json open = call("GET", "/api/admin/suggestions", nullptr, &admin).json();
    ASSERT_EQ(open.size(), 1u);
    std::string id = open[0]["id"];
    // Only known statuses are accepted; "maybe" gives 400.
    EXPECT_EQ(call("POST", "/api/admin/suggestions/" + id, Json{{"status", "maybe"}, {"note", ""}}, &admin).status,
              400);
    EXPECT_EQ(
        call("POST", "/api/admin/suggestions/" + id, Json{{"status", "approved"}, {"note", "soon"}}, &admin).status,
        204);
    // The admin list shows only open suggestions, so the approved one leaves it, and the author
    // sees the new status and note.
    EXPECT_EQ(call("GET", "/api/admin/suggestions", nullptr, &admin).json(), Json::array());
    mine = call("GET", "/api/suggestions/mine", nullptr, &bob).json();
    EXPECT_EQ(mine[0]["status"], "approved");
    EXPECT_EQ(mine[0]["admin_note"], "soon");
    // An empty title is refused with 400.
    EXPECT_EQ(call("POST", "/api/suggestions", Json{{"title", ""}, {"details", "x"}}, &bob).status, 400);
}

TEST_F(InboxTest, OneClientClaimsEachVersionsReleaseNotes)
{
    const std::string path = "/api/admin/changelog/1.04";
    EXPECT_EQ(call("POST", path, Json::object(), &bob).status, 403);
    // The first admin call to claim a version gets claimed true; a second claim of the same
    // version gets false.
    EXPECT_EQ(call("POST", path, Json::object(), &admin).json(), (Json{{"claimed", true}}));
    EXPECT_EQ(call("POST", path, Json::object(), &admin).json(), (Json{{"claimed", false}}));
    // Claims are kept per version, so 1.05 is independent of 1.04.
    EXPECT_EQ(call("POST", "/api/admin/changelog/1.05", Json::object(), &admin).json()["claimed"], true);
    EXPECT_EQ(call("DELETE", path, nullptr, &admin).status, 204);
    // DELETE releases the claim, and the next claim succeeds again.
    EXPECT_EQ(call("POST", path, Json::object(), &admin).json()["claimed"], true);
    // A version that is not numeric, such as "one", is refused with 400.
    EXPECT_EQ(call("POST", "/api/admin/changelog/one", Json::object(), &admin).status, 400);
}

}  // namespace
}  // namespace velmarth::devserver::test
