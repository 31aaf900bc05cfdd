/*
 * Tests every record's fromJson against a table of cases. Each RecordCase gives a valid sample
 * object, the keys that must be present, and the keys that may be absent or null. The
 * parameterized tests change one key at a time: they remove it, null it, or give it a wrong type,
 * and then check which key the FormatError names. The tests that follow check record-specific
 * rules: nested error paths, defaults, the role and status helpers, where Message's seq comes
 * from, the key order and round trip of toJson, Song::length, and ServerDetail::channelsIn.
 */
#include "models.h"

#include <gtest/gtest.h>

#include <functional>

namespace velmarth {
namespace {

// The key named by the FormatError that `read` throws, or "<no error>".
std::string failingKey(const std::function<void(const Json&)>& read, const Json& json)
{
    try {
        read(json);
    } catch (const FormatError& e) {
        return e.key();
    }
    return "<no error>";
}

// Wraps a record's fromJson as a callable that drops the result, so records of different types fit
// in one table.
template <typename Record>
std::function<void(const Json&)> reader()
{
    return [](const Json& j) { Record::fromJson(j); };
}

struct RecordCase {
    const char* name;
    std::function<void(const Json&)> read;
    const char* valid;
    std::vector<const char*> required;
    std::vector<const char*> optional;  // absent or null is fine, a wrong type is not
};

// Lets gtest print a failing case by its record name instead of its bytes.
std::ostream& operator<<(std::ostream& os, const RecordCase& c) { return os << c.name; }

// Carries both a "seq" key and an id that ends in the same 42, together with a full image. The
// Message tests build their variants from this object.
const char* const kMessage = R"({"id": "e2ee-srv-42", "channel_id": "c1", "author_id": "u1",
    "author_username": "ann", "content": "hi", "created_at": "2024-05-01T12:30:05.123456Z", "seq": 42,
    "edited": true, "image": {"attachment": "a1", "key": "a2V5", "w": 640, "h": 480}})";

class RecordKeys : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordKeys, ValidObjectReads)
{
    EXPECT_EQ(failingKey(GetParam().read, Json::parse(GetParam().valid)), "<no error>");
}

TEST_P(RecordKeys, RequiredKeyMissingNullOrWrongTypedFailsNamingIt)
{
    const Json valid = Json::parse(GetParam().valid);
    const Json wrong = Json::object({{"x", 1}});  // no record takes an object in a required key
    for (const char* key : GetParam().required) {
        Json j = valid;
        // The same j is reused on purpose: erased, then set to null, then set to an object. Each
        // step checks the same key again.
        j.erase(key);
        EXPECT_EQ(failingKey(GetParam().read, j), key) << "missing";
        j[key] = nullptr;
        EXPECT_EQ(failingKey(GetParam().read, j), key) << "null";
        j[key] = wrong;
        EXPECT_EQ(failingKey(GetParam().read, j), key) << "wrong type";
    }
}

TEST_P(RecordKeys, OptionalKeyMayBeAbsentOrNullButNotWrongTyped)
{
    const Json valid = Json::parse(GetParam().valid);
    for (const char* key : GetParam().optional) {
        Json j = valid;
        j.erase(key);
        EXPECT_EQ(failingKey(GetParam().read, j), "<no error>") << key << " absent";
        j[key] = nullptr;
        EXPECT_EQ(failingKey(GetParam().read, j), "<no error>") << key << " null";
        // For a list key the error names an item, such as "queue[0]", so the check is only that
        // the key named starts with this key.
        j[key] = Json::array({1});  // for a list key, its item is wrong
        EXPECT_EQ(failingKey(GetParam().read, j).rfind(key, 0), 0u) << key << " wrong type";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Records, RecordKeys,
    ::testing::Values(
        RecordCase{"User",
                   reader<User>(),
                   R"({"id": "u1", "username": "ann", "is_admin": true})",
                   {"id", "username"},
                   {"is_admin"}},
        RecordCase{"ServerSummary",
                   reader<ServerSummary>(),
                   R"({"id": "s1", "name": "Den", "owner_id": "u1", "role": "member", "status": "pending",
                       "encrypted": true, "is_dm": true, "dm_with_id": "u2", "dm_with": "bob"})",
                   {"id", "name", "owner_id", "role"},
                   {"status", "encrypted", "is_dm", "dm_with_id", "dm_with"}},
        RecordCase{
            "ServerDetail",
            reader<ServerDetail>(),
            R"({"id": "s1", "name": "Den", "owner_id": "u1", "role": "owner", "categories": [], "channels": []})",
            {"id", "name", "owner_id", "role", "categories", "channels"},
            {}},
        RecordCase{"Channel",
                   reader<Channel>(),
                   R"({"id": "c1", "server_id": "s1", "category_id": "k1", "name": "general", "kind": "text",
                       "position": 2, "retention_seconds": 3600, "protected": true})",
                   {"id", "server_id", "name", "kind", "position"},
                   {"category_id", "retention_seconds", "protected"}},
        RecordCase{"Category",
                   reader<Category>(),
                   R"({"id": "k1", "server_id": "s1", "name": "Talk", "position": 0})",
                   {"id", "server_id", "name", "position"},
                   {}},
        RecordCase{"Member",
                   reader<Member>(),
                   R"({"user_id": "u1", "username": "ann", "role": "admin", "status": "active",
                       "joined_at": "2024-05-01T12:30:05Z"})",
                   {"user_id", "username", "role", "joined_at"},
                   {"status"}},
        RecordCase{"VoiceParticipant",
                   reader<VoiceParticipant>(),
                   R"({"user_id": "u1", "device_id": "d1", "username": "ann", "streaming": true})",
                   {"user_id", "device_id", "username"},
                   {"streaming"}},
        RecordCase{"Song",
                   reader<Song>(),
                   R"({"title": "Tune", "url": "https://x/y", "duration": 187.5, "requested_by": "ann"})",
                   {"title", "url", "requested_by"},
                   {"duration"}},
        RecordCase{"MusicState",
                   reader<MusicState>(),
                   R"({"now_playing": {"title": "T", "url": "u", "requested_by": "ann"}, "queue": []})",
                   {},
                   {"now_playing", "queue"}},
        RecordCase{"Suggestion",
                   reader<Suggestion>(),
                   R"({"id": "g1", "username": "ann", "title": "Dark mode", "details": "please", "status": "open",
                       "admin_note": "", "created_at": "2024-05-01T12:30:05Z"})",
                   {"id", "username", "title", "details", "status", "admin_note", "created_at"},
                   {}},
        RecordCase{"Report",
                   reader<Report>(),
                   R"({"id": "r1", "reporter_username": "ann", "server_name": "Den", "channel_name": "general",
                       "author_username": "bob", "content": "spam", "reason": "rude",
                       "created_at": "2024-05-01T12:30:05Z", "resolved_at": null})",
                   {"id", "reporter_username", "server_name", "channel_name", "author_username", "content", "reason",
                    "created_at"},
                   {}},
        RecordCase{"InviteInfo",
                   reader<InviteInfo>(),
                   R"({"id": "i1", "created_by_username": "ann", "created_at": "2024-05-01T12:30:05Z",
                       "expires_at": "2024-05-02T12:30:05Z", "max_uses": 5, "uses": 1})",
                   {"id", "created_by_username", "created_at", "uses"},
                   {"expires_at", "max_uses"}},
        RecordCase{"InvitePreview",
                   reader<InvitePreview>(),
                   R"({"server_id": "s1", "server_name": "Den", "member_count": 3, "already_member": false})",
                   {"server_id", "server_name", "member_count", "already_member"},
                   {}},
        RecordCase{"MessageImage",
                   reader<MessageImage>(),
                   R"({"attachment": "a1", "key": "a2V5", "w": 640, "h": 480})",
                   {"attachment", "key", "w", "h"},
                   {}},
        RecordCase{"Message",
                   reader<Message>(),
                   kMessage,
                   {"id", "channel_id", "author_id", "author_username", "content", "created_at"},
                   {"seq", "edited", "image"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Records, FormatAndTypeErrorsInsideValues)
{
    struct Case {
        std::function<void(const Json&)> read;
        const char* json;
        const char* key;
    };
    // Each case expects the full path of the bad key. A position of 1.0 is refused as an integer,
    // while a string w inside the image is reported as "image.w". An array where an object belongs
    // gives the empty key.
    const Case cases[] = {
        {reader<Channel>(), R"({"id": "c", "server_id": "s", "name": "n", "kind": "text", "position": 1.0})",
         "position"},
        {reader<Member>(), R"({"user_id": "u", "username": "n", "role": "member", "joined_at": "soon"})", "joined_at"},
        {reader<ServerDetail>(),
         R"({"id": "s", "name": "n", "owner_id": "o", "role": "owner", "categories": [{"id": "k", "server_id": "s",
             "name": "n", "position": "1"}], "channels": []})",
         "categories[0].position"},
        {reader<MusicState>(), R"({"queue": ["not a song"]})", "queue[0]"},
        {reader<MusicState>(), R"({"now_playing": {"title": "t", "requested_by": "r"}})", "now_playing.url"},
        {reader<Message>(),
         R"({"id": "m", "channel_id": "c", "author_id": "a", "author_username": "n", "content": "x",
             "created_at": "2024-05-01T12:30:05Z", "seq": 1, "image": {"attachment": "a", "key": "k", "w": "1", "h": 1}})",
         "image.w"},
        {reader<User>(), R"(["id", "username"])", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(failingKey(c.read, Json::parse(c.json)), c.key) << c.json;
}

TEST(ServerSummary, DefaultsOfAMinimalObject)
{
    const auto s =
        ServerSummary::fromJson(Json::parse(R"({"id": "s1", "name": "Den", "owner_id": "u1", "role": "member"})"));
    EXPECT_EQ(s.status, "active");
    EXPECT_FALSE(s.encrypted);
    EXPECT_FALSE(s.isDm);
    EXPECT_EQ(s.dmWithId, std::nullopt);
    EXPECT_EQ(s.dmWith, std::nullopt);
    EXPECT_FALSE(s.isPending());
    EXPECT_FALSE(s.canManage());
}

TEST(ServerSummary, RolesAndStatus)
{
    ServerSummary s{.id = "s", .name = "n", .ownerId = "o", .role = "member"};
    EXPECT_FALSE(s.canManage());
    EXPECT_TRUE(s.copyWith({.role = "owner"}).canManage());
    EXPECT_TRUE(s.copyWith({.role = "admin"}).canManage());
    // The role name is case-sensitive, so "Admin" cannot manage.
    EXPECT_FALSE(s.copyWith({.role = "Admin"}).canManage());
    EXPECT_TRUE(s.copyWith({.status = "pending"}).isPending());

    const ServerSummary changed = s.copyWith({.encrypted = true});
    EXPECT_TRUE(changed.encrypted);
    // Setting encrypted back to false restores an equal summary, which shows that copyWith touches
    // nothing else.
    EXPECT_EQ(changed.copyWith({.encrypted = false}), s);
    EXPECT_EQ(s.copyWith({}), s);
}

TEST(Member, StatusDefaultsWhenNullAndJoinedAtIsRequired)
{
    const Json withNull = Json::parse(R"({"user_id": "u", "username": "n", "role": "member", "status": null,
                                         "joined_at": "2024-05-01T12:30:05Z"})");
    // A null status falls back to "active" in the same way a missing one does.
    EXPECT_EQ(Member::fromJson(withNull).status, "active");
    Json without = withNull;
    without.erase("joined_at");
    EXPECT_THROW(Member::fromJson(without), FormatError);
}

Json messageWith(const char* id, const Json& seq)
{
    Json j = Json::parse(kMessage);
    j["id"] = id;
    // A discarded value is used as the marker for "remove the seq key". Null is a separate case,
    // and it also falls back to the id.
    if (seq.is_discarded())
        j.erase("seq");
    else
        j["seq"] = seq;
    return j;
}

TEST(Message, SeqComesFromTheKeyOrElseFromTheEndOfTheId)
{
    const Json absent(Json::value_t::discarded);
    struct Case {
        const char* id;
        Json seq;
        int64_t expected;
    };
    // A seq key of 7 overrides the 42 at the end of the id. "any id" has no number at all, but
    // reads fine because seq is given. "e2ee-3f2a-9c1b-42" takes only the text after the last
    // dash.
    for (const Case& c :
         {Case{"e2ee-3f2a-9c1b-42", absent, 42}, Case{"e2ee-srv-42", nullptr, 42}, Case{"17", absent, 17},
          Case{"e2ee-srv-0", absent, 0}, Case{"e2ee-srv-42", 7, 7}, Case{"any id", 9, 9}})
        EXPECT_EQ(Message::fromJson(messageWith(c.id, c.seq)).seq, c.expected) << c.id;

    // This covers a non-digit tail, an empty tail, digits with a space inside, an id with no dash,
    // and a 20-digit tail that does not fit in int64. Each one is reported under "id".
    for (const Case& c : {Case{"e2ee-srv-x", absent, 0}, Case{"e2ee-srv-", absent, 0}, Case{"e2ee-srv-4 2", absent, 0},
                          Case{"plain", absent, 0}, Case{"e2ee-srv-99999999999999999999", absent, 0}})
        EXPECT_EQ(failingKey(reader<Message>(), messageWith(c.id, c.seq)), "id") << c.id;
    // A seq key of the wrong type is reported as "seq" and is never replaced by the id.
    EXPECT_EQ(failingKey(reader<Message>(), messageWith("e2ee-srv-42", 42.0)), "seq");
    EXPECT_EQ(failingKey(reader<Message>(), messageWith("e2ee-srv-42", "42")), "seq");
}

TEST(Message, ToJsonWritesKeysInOrderAndReadsBackEqual)
{
    const Message m = Message::fromJson(Json::parse(kMessage));
    // The dump keeps insertion order, so this fixes the exact key order of the stored form.
    EXPECT_EQ(m.toJson().dump(),
              R"({"id":"e2ee-srv-42","channel_id":"c1","author_id":"u1","author_username":"ann","content":"hi",)"
              R"("created_at":"2024-05-01T12:30:05.123456Z","seq":42,"edited":true,)"
              R"("image":{"attachment":"a1","key":"a2V5","w":640,"h":480}})");
    EXPECT_EQ(Message::fromJson(m.toJson()), m);

    Message plain = m;
    plain.image.reset();
    plain.edited = false;
    // The time is cut to whole milliseconds, for which the test expects three decimal places in
    // the written text.
    plain.createdAt = UtcTime::fromMicros(plain.createdAt.micros() / 1000 * 1000);
    const Json j = plain.toJson();
    EXPECT_FALSE(j.contains("image"));
    EXPECT_EQ(j["created_at"], "2024-05-01T12:30:05.123Z");
    EXPECT_EQ(Message::fromJson(j), plain);
}

TEST(Message, CreatedAtIsWrittenInUtc)
{
    Json j = Json::parse(kMessage);
    j["created_at"] = "2024-05-01T14:30:05.5+02:00";
    // 14:30:05.5 at +02:00 is 12:30:05.5 UTC, and the test expects it written with a Z suffix and
    // three decimals.
    EXPECT_EQ(Message::fromJson(j).toJson()["created_at"], "2024-05-01T12:30:05.500Z");
}

TEST(Message, CopyWithEditsContentAndKeepsTheRest)
{
    Message m = Message::fromJson(Json::parse(kMessage));
    m.edited = false;
    const Message edited = m.copyWith("changed");
    EXPECT_EQ(edited.content, "changed");
    EXPECT_TRUE(edited.edited);
    Message back = edited;
    back.content = m.content;
    back.edited = false;
    // Once content and edited are undone, the copy is equal to the original, so copyWith changed
    // nothing else.
    EXPECT_EQ(back, m);
}

TEST(MessageImage, SizesAreNumbersTruncatedAndWrittenAsIntegers)
{
    const auto image =
        MessageImage::fromJson(Json::parse(R"({"attachment": "a", "key": "k", "w": 640.0, "h": 479.9})"));
    EXPECT_EQ(image.width, 640);
    EXPECT_EQ(image.height, 479);
    EXPECT_EQ(image.toJson().dump(), R"({"attachment":"a","key":"k","w":640,"h":479})");
}

TEST(Song, Length)
{
    struct Case {
        std::optional<int64_t> duration;
        const char* text;
    };
    // These cases cover the switch from m:ss to h:mm:ss at 3600 seconds, the zero padding of
    // minutes and seconds, and unpadded hours of two digits.
    for (const Case& c :
         {Case{std::nullopt, ""}, Case{0, "0:00"}, Case{59, "0:59"}, Case{60, "1:00"}, Case{187, "3:07"},
          Case{3599, "59:59"}, Case{3600, "1:00:00"}, Case{3725, "1:02:05"}, Case{36000, "10:00:00"}})
        EXPECT_EQ((Song{.title = "t", .duration = c.duration, .requestedBy = "r"}.length()), c.text);
}

TEST(Song, DurationIsTruncated)
{
    const Json j = Json::parse(R"({"title": "t", "url": "u", "duration": 187.9, "requested_by": "r"})");
    EXPECT_EQ(Song::fromJson(j).duration, 187);
}

TEST(MusicState, AbsentPartsAreEmpty)
{
    const auto state = MusicState::fromJson(Json::object());
    EXPECT_EQ(state.nowPlaying, std::nullopt);
    EXPECT_TRUE(state.queue.empty());
    const auto full = MusicState::fromJson(Json::parse(R"({"queue": [{"title": "a", "url": "u", "requested_by": "r"},
        {"title": "b", "url": "u", "requested_by": "r"}]})"));
    ASSERT_EQ(full.queue.size(), 2u);
    EXPECT_EQ(full.queue[1].title, "b");
}

TEST(ServerDetail, ChannelsInOneCategorySortedByPosition)
{
    const auto detail = ServerDetail::fromJson(Json::parse(R"({"id": "s", "name": "n", "owner_id": "o", "role": "owner",
        "categories": [{"id": "k1", "server_id": "s", "name": "Talk", "position": 0}],
        "channels": [
          {"id": "c3", "server_id": "s", "category_id": "k1", "name": "c", "kind": "text", "position": 3},
          {"id": "c1", "server_id": "s", "name": "a", "kind": "text", "position": 1},
          {"id": "c2", "server_id": "s", "category_id": "k1", "name": "b", "kind": "voice", "position": 0},
          {"id": "c0", "server_id": "s", "category_id": null, "name": "z", "kind": "text", "position": 0}]})"));
    const auto ids = [](const std::vector<Channel>& channels) {
        QStringList out;
        for (const Channel& c : channels) out << c.id;
        return out.join(',');
    };
    // c2 (position 0) comes before c3 (position 3). c1 has no category_id key and c0 has a null
    // one, so both fall in the group without a category, with c0 (position 0) first.
    EXPECT_EQ(ids(detail.channelsIn(QString("k1"))), "c2,c3");
    EXPECT_EQ(ids(detail.channelsIn(std::nullopt)), "c0,c1");
    EXPECT_EQ(ids(detail.channelsIn(QString("other"))), "");
    EXPECT_TRUE(detail.channelsIn(QString("k1")).front().isVoice());
    EXPECT_EQ(detail.summary.role, "owner");
}

TEST(ServerDetail, ChannelsInNoneIsEmptyWhenEveryChannelHasACategory)
{
    ServerDetail detail;
    // These channels are built directly, not through fromJson, so channelsIn is tested without any
    // JSON.
    detail.channels = {Channel{.id = "c1", .categoryId = "k1"}, Channel{.id = "c2", .categoryId = "k2"}};
    EXPECT_TRUE(detail.channelsIn(std::nullopt).empty());
}

TEST(InviteInfo, OptionalLimits)
{
    const auto invite = InviteInfo::fromJson(
        Json::parse(R"({"id": "i", "created_by_username": "ann", "created_at": "2024-05-01T12:30:05Z", "uses": 0})"));
    EXPECT_EQ(invite.expiresAt, std::nullopt);
    EXPECT_EQ(invite.maxUses, std::nullopt);
    // With no expires_at or max_uses keys, both limits are nullopt, and uses keeps the 0 that was
    // sent.
    EXPECT_EQ(invite.uses, 0);
}

}  // namespace
}  // namespace velmarth
