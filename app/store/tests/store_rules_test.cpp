// Pure rules of the store: member order, channel display order, the appliers
// of server changes and the socket's event table, without any service.

#include "store_fixture.h"

#include "api.h"
#include "wait_until.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

namespace velmarth {
namespace {

// The user id is "u-" + name, so removal tests can address a member as, for example, "u-b".
Member member(QString name, QString role)
{
    return Member{.userId = "u-" + name, .username = name, .role = role, .status = "active"};
}

// The channel's name equals its id. By default it belongs to server s1 and has no category.
Channel channel(QString id, QString kind, int64_t position, std::optional<QString> category = std::nullopt,
                QString server = "s1")
{
    return Channel{
        .id = id, .serverId = server, .categoryId = category, .name = id, .kind = kind, .position = position};
}

Category category(QString id, int64_t position, QString server = "s1")
{
    return Category{.id = id, .serverId = server, .name = id, .position = position};
}

// The name is "name-" + id, which is the text the removal notice quotes.
ServerSummary summary(QString id, bool dm = false)
{
    ServerSummary s;
    s.id = id;
    s.name = "name-" + id;
    s.ownerId = "owner";
    s.role = "owner";
    s.isDm = dm;
    return s;
}

// A ServerDetail whose summary comes from summary(id), holding the given categories and channels.
ServerDetail server(std::vector<Category> categories, std::vector<Channel> channels, QString id = "s1")
{
    return ServerDetail{summary(id), std::move(categories), std::move(channels)};
}

// These projections turn members and channels into plain lists of names or ids, so expectations
// compare them directly.
std::vector<QString> names(const std::vector<Member>& list)
{
    std::vector<QString> out;
    for (const auto& m : list) out.push_back(m.username);
    return out;
}

std::vector<QString> ids(const std::vector<Channel>& list)
{
    std::vector<QString> out;
    for (const auto& c : list) out.push_back(c.id);
    return out;
}

std::vector<QString> ids(const std::vector<Category>& list)
{
    std::vector<QString> out;
    for (const auto& c : list) out.push_back(c.id);
    return out;
}

// ---- member order -----------------------------------------------------------

struct MemberOrderCase {
    const char* name;
    std::vector<Member> input;
    std::vector<QString> expected;
};

void PrintTo(const MemberOrderCase& c, std::ostream* os) { *os << c.name; }

class MemberOrder : public ::testing::TestWithParam<MemberOrderCase> {};

// The sort ranks owner first, then admins, then every other role together. Within a rank it
// compares the lower-cased names.
TEST_P(MemberOrder, SortsByRankThenLowerCasedName)
{
    auto list = GetParam().input;
    sortMembers(list);
    EXPECT_EQ(names(list), GetParam().expected);
}

// In the first row, lb is the owner; ja and JB are admins, and "ja" < "jb" once lowered; Kx comes
// last as the only member. In the second row, "moderator" ranks with "member", so a comes before b
// and c as admin leads. In the third row, Zed lowers to "zed" and so follows alpha. In the last
// row, names equal after lowering keep their input order, which makes the sort stable.
INSTANTIATE_TEST_SUITE_P(
    Table, MemberOrder,
    ::testing::Values(
        MemberOrderCase{"owner_first_admins_by_lower_name",
                        {member("Kx", "member"), member("ja", "admin"), member("lb", "owner"), member("JB", "admin")},
                        {"lb", "ja", "JB", "Kx"}},
        MemberOrderCase{"unknown_roles_rank_with_members",
                        {member("b", "moderator"), member("a", "member"), member("c", "admin")},
                        {"c", "a", "b"}},
        MemberOrderCase{"code_unit_order_after_lowering",
                        // "_" (0x5F) sorts before letters only once they are lower-cased.
                        {member("alpha", "member"), member("_x", "member"), member("Zed", "member")},
                        {"_x", "alpha", "Zed"}},
        MemberOrderCase{
            "equal_names_keep_their_order", {member("Ann", "member"), member("ann", "member")}, {"Ann", "ann"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- display order and the first text channel -------------------------------

struct DisplayCase {
    const char* name;
    ServerDetail server;
    std::vector<QString> order;
    std::optional<QString> firstText;
};

void PrintTo(const DisplayCase& c, std::ostream* os) { *os << c.name; }

class DisplayOrder : public ::testing::TestWithParam<DisplayCase> {};

// displayOrder lists the uncategorised channels by position first. It then lists each category's
// channels, by position, with categories taken in the order they appear in the list.
// firstTextChannel is the first text channel in that same order.
TEST_P(DisplayOrder, UncategorisedFirstThenCategoriesInListOrder)
{
    const auto& c = GetParam();
    EXPECT_EQ(ids(displayOrder(c.server)), c.order);
    auto first = firstTextChannel(c.server);
    EXPECT_EQ(first ? std::optional<QString>(first->id) : std::nullopt, c.firstText);
}

// In the second row, the categories are listed k2 then k1. k2 holds k2-a (voice, position 1) and
// k2-b (position 9), and k1 holds k1-a, giving k2-a, k2-b, k1-a. The first text channel is k2-b
// because k2-a is voice. In the last row, a channel whose category id names no category is left
// out entirely.
INSTANTIATE_TEST_SUITE_P(
    Table, DisplayOrder,
    ::testing::Values(
        DisplayCase{"uncategorised_before_a_category_sorted_first",
                    server({category("k1", 0)}, {channel("in-k1", "text", 0, "k1"), channel("free-b", "text", 5),
                                                 channel("free-a", "text", 2)}),
                    {"free-a", "free-b", "in-k1"},
                    "free-a"},
        DisplayCase{"categories_in_list_order_channels_by_position",
                    server({category("k2", 1), category("k1", 2)},
                           {channel("k1-a", "text", 0, "k1"), channel("k2-b", "text", 9, "k2"),
                            channel("k2-a", "voice", 1, "k2")}),
                    {"k2-a", "k2-b", "k1-a"},
                    "k2-b"},
        DisplayCase{"only_voice_channels_open_none",
                    server({}, {channel("v1", "voice", 0), channel("v2", "voice", 1)}),
                    {"v1", "v2"},
                    std::nullopt},
        DisplayCase{"empty_server", server({}, {}), {}, std::nullopt},
        DisplayCase{"channel_of_an_unknown_category_is_not_shown",
                    server({category("k1", 0)}, {channel("lost", "text", 0, "gone"), channel("t", "text", 0, "k1")}),
                    {"t"},
                    "t"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the store --------------------------------------------------------------

class StoreRules : public ::testing::Test {
protected:
    testing::StoreParts parts;
    // Members are constructed in declaration order, so parts exists before makeStore uses its
    // adapters.
    std::unique_ptr<ChatStore> store = parts.makeStore();

    // Requests still waiting on the unreachable service die with the store.
    void TearDown() override
    {
        store.reset();
        testing::finishLeftovers();
    }

    // The summary is copied into the list before the detail is moved into current. Reversing the
    // two lines would read a moved-from detail.
    void open(ServerDetail detail)
    {
        store->servers = {detail.summary};
        store->current = std::move(detail);
    }
};

// A fresh store is still restoring, detects games and has music volume 1.0. Every other flag is
// false, every optional and pointer is empty, and every collection is empty, including the
// client's token and device id.
TEST_F(StoreRules, NewStoreStartsEmpty)
{
    EXPECT_TRUE(store->restoring);
    EXPECT_TRUE(store->detectGames);
    EXPECT_EQ(store->musicVolume, 1.0);
    EXPECT_FALSE(store->online);
    EXPECT_FALSE(store->hadReady);
    EXPECT_FALSE(store->changelogDone);
    EXPECT_FALSE(store->showingDms);
    EXPECT_FALSE(store->user);
    EXPECT_FALSE(store->current);
    EXPECT_FALSE(store->channel);
    EXPECT_FALSE(store->e2ee);
    EXPECT_FALSE(store->e2eeError);
    EXPECT_FALSE(store->restoreError);
    EXPECT_FALSE(store->pendingInvite);
    EXPECT_EQ(store->socket, nullptr);
    EXPECT_EQ(store->activityTicks, 0);
    EXPECT_TRUE(store->servers.empty());
    EXPECT_TRUE(store->messages.empty());
    EXPECT_TRUE(store->members.empty());
    EXPECT_TRUE(store->voiceStates.empty());
    EXPECT_TRUE(store->music.empty());
    EXPECT_TRUE(store->userVolumes.empty());
    EXPECT_TRUE(store->presence.empty());
    EXPECT_TRUE(store->presenceEpochs.empty());
    EXPECT_TRUE(store->mutedUsers.empty());
    EXPECT_TRUE(store->reports.empty());
    EXPECT_TRUE(store->suggestions.empty());
    EXPECT_TRUE(store->imageCache.empty());
    EXPECT_FALSE(store->api->token);
    EXPECT_FALSE(store->api->deviceId);
}

// realServers and dms split the one list by isDm, and each keeps the list's order.
TEST_F(StoreRules, RealServersAndConversationsKeepListOrder)
{
    store->servers = {summary("d1", true), summary("s1"), summary("d2", true), summary("s2")};
    std::vector<QString> real, dms;
    for (const auto& s : store->realServers()) real.push_back(s.id);
    for (const auto& s : store->dms()) dms.push_back(s.id);
    EXPECT_EQ(real, (std::vector<QString>{"s1", "s2"}));
    EXPECT_EQ(dms, (std::vector<QString>{"d1", "d2"}));
}

// Adding an id that is already present, or a channel of another server, changes nothing, so only
// the first add emits changed. Replacing updates both the list entry and the open channel, raising
// the count to 2. Replacing an unknown id emits nothing, leaving the count at 2.
TEST_F(StoreRules, ChannelAppliersIgnoreOtherServersAndDuplicates)
{
    open(server({}, {channel("t1", "text", 0)}));
    QSignalSpy changed(store.get(), &ChatStore::changed);

    store->_addChannel(channel("t2", "text", 1));
    store->_addChannel(channel("t2", "text", 1));  // the socket's echo of our own change
    store->_addChannel(channel("x", "text", 0, std::nullopt, "s2"));
    EXPECT_EQ(ids(store->current->channels), (std::vector<QString>{"t1", "t2"}));
    EXPECT_EQ(changed.count(), 1);

    store->channel = channel("t1", "text", 0);
    auto renamed = channel("t1", "text", 0);
    renamed.name = "general";
    store->_replaceChannel(renamed);
    EXPECT_EQ(store->current->channels[0].name, "general");
    EXPECT_EQ(store->channel->name, "general");

    store->_replaceChannel(channel("missing", "text", 0));
    EXPECT_EQ(changed.count(), 2);
}

// Trace: a(1) and b(3) are present; adding c(2) gives a, c, b. Replacing b with position 0 gives
// b, a, c. The final replacement names server s2, so it is ignored and c keeps position 2 at index
// 2.
TEST_F(StoreRules, CategoriesStaySortedByPositionWhenAddedOrMoved)
{
    open(server({category("a", 1), category("b", 3)}, {}));
    store->_addCategory(category("c", 2));
    EXPECT_EQ(ids(store->current->categories), (std::vector<QString>{"a", "c", "b"}));

    // Moving a category to the front must reorder the list, as adding does.
    store->_replaceCategory(category("b", 0));
    EXPECT_EQ(ids(store->current->categories), (std::vector<QString>{"b", "a", "c"}));

    store->_replaceCategory(category("c", 0, "s2"));
    EXPECT_EQ(store->current->categories[2].position, 2);
}

// Removing category k clears its channel's categoryId but keeps that channel's position of 4. The
// display then sorts the uncategorised channels by position: out(1) before in(4).
TEST_F(StoreRules, DeletingACategoryKeepsItsChannelsWithoutOne)
{
    open(server({category("k", 0)}, {channel("in", "text", 4, "k"), channel("out", "text", 1)}));
    store->_removeCategory("s1", "k");
    EXPECT_TRUE(store->current->categories.empty());
    ASSERT_EQ(store->current->channels.size(), 2u);
    EXPECT_FALSE(store->current->channels[0].categoryId);
    EXPECT_EQ(store->current->channels[0].position, 4);
    EXPECT_EQ(ids(displayOrder(*store->current)), (std::vector<QString>{"out", "in"}));
}

// Removing the open channel t1 drops its messages, voice and music entries, while v's voice entry
// stays. The open channel moves to t2, the next text channel, skipping the voice channel v.
TEST_F(StoreRules, DeletingTheOpenChannelOpensTheNextTextChannel)
{
    open(server({}, {channel("t1", "text", 0), channel("v", "voice", 1), channel("t2", "text", 2)}));
    store->channel = store->current->channels[0];
    store->messages["t1"] = {};
    store->voiceStates["t1"] = {};
    store->voiceStates["v"] = {};
    store->music["t1"] = MusicState{};

    store->_removeChannel("s1", "t1");

    EXPECT_EQ(ids(store->current->channels), (std::vector<QString>{"v", "t2"}));
    EXPECT_FALSE(store->messages.count("t1"));
    EXPECT_FALSE(store->voiceStates.count("t1"));
    EXPECT_TRUE(store->voiceStates.count("v"));
    EXPECT_FALSE(store->music.count("t1"));
    ASSERT_TRUE(store->channel);
    EXPECT_EQ(store->channel->id, "t2");
}

// For the open server, each change inserts or replaces the member by user id and re-sorts the
// list. JB sent twice still leaves one entry. A change for s2, which is not open, is ignored.
TEST_F(StoreRules, MemberChangesKeepMemberOrderAndOneEntryPerUser)
{
    open(server({}, {}));
    store->members = {member("Kx", "member"), member("ja", "admin")};
    store->_onMemberChanged("s1", member("lb", "owner"));
    store->_onMemberChanged("s1", member("JB", "admin"));
    store->_onMemberChanged("s1", member("JB", "admin"));
    EXPECT_EQ(names(store->members), (std::vector<QString>{"lb", "ja", "JB", "Kx"}));

    store->_onMemberChanged("s2", member("zz", "owner"));
    EXPECT_EQ(store->members.size(), 4u);
}

// When the changed member is the signed-in user, the summary in the list takes the member's role
// and status, even though s2 is not open. The status "active" clears the pending state.
TEST_F(StoreRules, OwnMembershipChangeUpdatesTheSummary)
{
    store->user = User{"u-me", "me", false};
    auto pending = summary("s2");
    pending.role = "member";
    pending.status = "pending";
    store->servers = {pending};
    store->_onMemberChanged("s2", Member{"u-me", "me", "admin", "active"});
    EXPECT_EQ(store->servers[0].role, "admin");
    EXPECT_FALSE(store->servers[0].isPending());
}

// Removing the signed-in user from a server that is neither listed nor open posts nothing. Removal
// from s1 posts one notice quoting the server's name, closes the open server and drops s1 from the
// list, keeping d1.
TEST_F(StoreRules, RemovalOfTheUserPostsANoticeOnlyForAKnownServer)
{
    store->user = User{"u-me", "me", false};
    open(server({}, {channel("t", "text", 0)}));
    store->servers.push_back(summary("d1", true));
    QSignalSpy notices(store.get(), &ChatStore::notices);

    store->_onMemberRemoved("elsewhere", "u-me");
    EXPECT_EQ(notices.count(), 0);

    store->_onMemberRemoved("s1", "u-me");
    ASSERT_EQ(notices.count(), 1);
    EXPECT_EQ(notices[0][0].toString(), "You were removed from name-s1.");
    EXPECT_FALSE(store->current);
    ASSERT_EQ(store->servers.size(), 1u);
    EXPECT_EQ(store->servers[0].id, "d1");
}

// The list was reloaded after the removal but before its event arrived.
TEST_F(StoreRules, RemovalFromTheOpenServerClosesItEvenWhenTheListNoLongerHoldsIt)
{
    // The list no longer holds s1, so the name in the notice can only come from the open server's
    // summary. The open channel is cleared along with the server.
    store->user = User{"u-me", "me", false};
    open(server({}, {channel("t", "text", 0)}));
    store->servers = {summary("d1", true)};
    QSignalSpy notices(store.get(), &ChatStore::notices);

    store->_onMemberRemoved("s1", "u-me");
    ASSERT_EQ(notices.count(), 1);
    EXPECT_EQ(notices[0][0].toString(), "You were removed from name-s1.");
    EXPECT_FALSE(store->current);
    EXPECT_FALSE(store->channel);
    ASSERT_EQ(store->servers.size(), 1u);
    EXPECT_EQ(store->servers[0].id, "d1");
}

// Removing any other user touches only the member list of the open server.
TEST_F(StoreRules, RemovalOfAnotherMemberDropsThemFromTheOpenServer)
{
    store->user = User{"u-me", "me", false};
    open(server({}, {}));
    store->members = {member("a", "owner"), member("b", "member")};
    store->_onMemberRemoved("s1", "u-b");
    EXPECT_EQ(names(store->members), (std::vector<QString>{"a"}));
}

// A spy records only emissions made after it was created. early sees both notices and late sees
// only the second, so notices are not kept for listeners that connect later.
TEST_F(StoreRules, NoticesReachOnlyListenersPresentWhenPosted)
{
    store->user = User{"u-me", "me", false};
    store->servers = {summary("s1"), summary("s2")};
    QSignalSpy early(store.get(), &ChatStore::notices);
    store->_onMemberRemoved("s1", "u-me");
    QSignalSpy late(store.get(), &ChatStore::notices);
    store->_onMemberRemoved("s2", "u-me");
    EXPECT_EQ(early.count(), 2);
    EXPECT_EQ(late.count(), 1);
}

// _updateSummary applies the function to both the list entry and the open server's summary.
// _isEncrypted reads that flag and answers false for an unknown id.
TEST_F(StoreRules, UpdateSummaryReplacesListEntryAndOpenServer)
{
    open(server({}, {}));
    store->_updateSummary("s1", [](const ServerSummary& s) { return s.copyWith({.encrypted = true}); });
    EXPECT_TRUE(store->servers[0].encrypted);
    EXPECT_TRUE(store->current->summary.encrypted);
    EXPECT_TRUE(store->_isEncrypted("s1"));
    EXPECT_FALSE(store->_isEncrypted("nope"));
}

// ---- socket events ------------------------------------------------------------

TEST_F(StoreRules, EventsForTheOpenServerOnlyChangeVoiceAndMusic)
{
    // voice_state and music_state for a server other than the open one are dropped. An empty
    // participant list keeps the channel's key with an empty vector. A music_state with a null
    // state removes the channel's entry.
    open(server({}, {channel("v", "voice", 0)}));
    store->_onSocketEvent(R"({"type":"voice_state","server_id":"s2","channel_id":"v","participants":[]})");
    EXPECT_TRUE(store->voiceStates.empty());

    store->_onSocketEvent(R"({"type":"voice_state","server_id":"s1","channel_id":"v","participants":[
        {"user_id":"u1","device_id":"d1","username":"one"}]})");
    ASSERT_EQ(store->voiceStates["v"].size(), 1u);
    EXPECT_EQ(store->voiceStates["v"][0].deviceId, "d1");

    store->_onSocketEvent(R"({"type":"voice_state","server_id":"s1","channel_id":"v","participants":[]})");
    ASSERT_TRUE(store->voiceStates.count("v"));  // an empty list stays an entry
    EXPECT_TRUE(store->voiceStates["v"].empty());

    store->_onSocketEvent(R"({"type":"music_state","server_id":"s2","channel_id":"v","state":{"queue":[]}})");
    EXPECT_TRUE(store->music.empty());
    store->_onSocketEvent(R"({"type":"music_state","server_id":"s1","channel_id":"v","state":{"now_playing":
        {"title":"Song","url":"x","requested_by":"me","duration":187}}})");
    ASSERT_TRUE(store->music.count("v"));
    EXPECT_EQ(store->music["v"].nowPlaying->title, "Song");
    store->_onSocketEvent(R"({"type":"music_state","server_id":"s1","channel_id":"v","state":null})");
    EXPECT_FALSE(store->music.count("v"));
}

// Each frame fails in its own way: empty text, text that is not JSON, JSON that is not an object,
// a missing or non-string type, an unknown type, channel_created with no channel or an incomplete
// one, participants that are not a list, and member_removed without a user id. None of them may
// emit changed or alter the channels.
TEST_F(StoreRules, MalformedFramesAreIgnored)
{
    open(server({}, {channel("t", "text", 0)}));
    QSignalSpy changed(store.get(), &ChatStore::changed);
    for (const char* frame :
         {"", "not json", "[1,2]", "42", R"({"no_type":1})", R"({"type":5})", R"({"type":"unknown"})",
          R"({"type":"channel_created"})", R"({"type":"channel_created","channel":{"id":"c"}})",
          R"({"type":"voice_state","server_id":"s1","channel_id":"v","participants":{}})",
          R"({"type":"member_removed","server_id":"s1"})"})
        store->_onSocketEvent(QString::fromUtf8(frame));
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(store->current->channels.size(), 1u);
}

// These events reach the same appliers tested above. A creation appends, an update renames and
// sets protected, deleting category k clears n's category, and deleting n leaves only t.
TEST_F(StoreRules, ChannelEventsGoThroughTheAppliers)
{
    open(server({}, {channel("t", "text", 0)}));
    store->_onSocketEvent(R"({"type":"channel_created","channel":{"id":"n","server_id":"s1","name":"new",
        "kind":"text","position":3}})");
    store->_onSocketEvent(R"({"type":"category_created","category":{"id":"k","server_id":"s1","name":"K",
        "position":0}})");
    store->_onSocketEvent(R"({"type":"channel_updated","channel":{"id":"n","server_id":"s1","name":"renamed",
        "kind":"text","position":3,"category_id":"k","protected":true}})");
    ASSERT_EQ(store->current->channels.size(), 2u);
    EXPECT_EQ(store->current->channels[1].name, "renamed");
    EXPECT_TRUE(store->current->channels[1].isProtected);
    store->_onSocketEvent(R"({"type":"category_deleted","server_id":"s1","category_id":"k"})");
    EXPECT_FALSE(store->current->channels[1].categoryId);
    store->_onSocketEvent(R"({"type":"channel_deleted","server_id":"s1","channel_id":"n"})");
    EXPECT_EQ(ids(store->current->channels), (std::vector<QString>{"t"}));
}

// A ready event, on a store that has none yet, sets both online and hadReady.
TEST_F(StoreRules, FirstReadyOnlyMarksTheStoreOnline)
{
    store->_onSocketEvent(R"({"type":"ready"})");
    EXPECT_TRUE(store->online);
    EXPECT_TRUE(store->hadReady);
}

// The key order is fixed: type, token, app_version. The quote inside the token is escaped, and a
// missing token is written as JSON null.
TEST(AuthFrame, KeysInOrderWithTokenOrNull)
{
    EXPECT_EQ(authFrame(QStringLiteral("t0k\"en")),
              QByteArray(R"({"type":"auth","token":"t0k\"en","app_version":"1.04"})"));
    EXPECT_EQ(authFrame(std::nullopt), QByteArray(R"({"type":"auth","token":null,"app_version":"1.04"})"));
}

}  // namespace
}  // namespace velmarth
