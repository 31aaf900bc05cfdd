/*
 * Turns the service's JSON objects into the plain records and back. Each fromJson builds a
 * JsonReader over the object and reads its keys inside one braced initializer. Those are evaluated
 * left to right, so when several keys are bad, the first one in that order is the one the
 * FormatError names. Some keys are read only to check that they are present and well formed, and
 * the value is then dropped. Messages and their images also have toJson, which writes keys in the
 * order fromJson expects, so a stored message reads back equal.
 */
#include "models.h"

#include "secret_bytes.h"
#include "roles.h"

#include <algorithm>
#include <charconv>

namespace velmarth {

User User::fromJson(const Json& json)
{
    const JsonReader r(json);
    return {r.text("id"), r.text("username"), r.booleanOr("is_admin", false)};
}

ServerSummary ServerSummary::fromJson(const Json& json)
{
    const JsonReader r(json);
    return {
        .id = r.text("id"),
        .name = r.text("name"),
        .ownerId = r.text("owner_id"),
        .role = r.text("role"),
        .status = r.textOr("status", QStringLiteral("active")),
        .encrypted = r.booleanOr("encrypted", false),
        .isDm = r.booleanOr("is_dm", false),
        .dmWithId = r.optText("dm_with_id"),
        .dmWith = r.optText("dm_with"),
    };
}

// The role is matched by its exact, case-sensitive name. An unknown name such as "Admin" gives no
// role and cannot manage.
bool ServerSummary::canManage() const { return mayManage(role); }

bool ServerSummary::isPending() const { return status == u"pending"; }

// Only the changes that are set replace fields, so copyWith({}) returns an equal summary.
ServerSummary ServerSummary::copyWith(const Changes& changes) const
{
    ServerSummary copy = *this;
    if (changes.encrypted) copy.encrypted = *changes.encrypted;
    if (changes.role) copy.role = *changes.role;
    if (changes.status) copy.status = *changes.status;
    return copy;
}

Channel Channel::fromJson(const Json& json)
{
    const JsonReader r(json);
    return {
        .id = r.text("id"),
        .serverId = r.text("server_id"),
        .categoryId = r.optText("category_id"),
        .name = r.text("name"),
        .kind = r.text("kind"),
        .position = r.integer("position"),
        .retentionSeconds = r.optInteger("retention_seconds"),
        .isProtected = r.booleanOr("protected", false),
    };
}

bool Channel::isVoice() const { return kind == u"voice"; }

Category Category::fromJson(const Json& json)
{
    const JsonReader r(json);
    return {r.text("id"), r.text("server_id"), r.text("name"), r.integer("position")};
}

ServerDetail ServerDetail::fromJson(const Json& json)
{
    // The summary keys sit at the top level of the same object, next to the two lists. An error in
    // them names the bare key with no prefix, while errors inside the lists carry "categories[i]."
    // or "channels[i]." in front.
    const JsonReader r(json);
    return {
        .summary = ServerSummary::fromJson(json),
        .categories = r.list("categories", Category::fromJson),
        .channels = r.list("channels", Channel::fromJson),
    };
}

std::vector<Channel> ServerDetail::channelsIn(const std::optional<QString>& categoryId) const
{
    std::vector<Channel> out;
    // An empty categoryId matches only channels whose category_id was missing or null, and a set
    // one matches only that exact id.
    std::copy_if(channels.begin(), channels.end(), std::back_inserter(out),
                 [&](const Channel& c) { return c.categoryId == categoryId; });
    // A stable sort keeps channels with equal positions in the order the service sent them.
    std::stable_sort(out.begin(), out.end(),
                     [](const Channel& a, const Channel& b) { return a.position < b.position; });
    return out;
}

Member Member::fromJson(const Json& json)
{
    const JsonReader r(json);
    // This throws when the key is missing, null or not a time, even though the value is never
    // used.
    r.time("joined_at");  // required by the format, not kept
    return {r.text("user_id"), r.text("username"), r.text("role"), r.textOr("status", QStringLiteral("active"))};
}

VoiceParticipant VoiceParticipant::fromJson(const Json& json)
{
    const JsonReader r(json);
    return {r.text("user_id"), r.text("device_id"), r.text("username"), r.booleanOr("streaming", false)};
}

Song Song::fromJson(const Json& json)
{
    const JsonReader r(json);
    r.text("url");  // required by the format, not kept
    return {r.text("title"), r.optNumber("duration"), r.text("requested_by")};
}

QString Song::length() const
{
    // No duration gives an empty string, not "0:00".
    if (!duration) return {};
    const int64_t d = *duration;
    // Example: d = 3725 gives m = 62 and ss = "05". Because m is at least 60, the hours are 3725 /
    // 3600 = 1 and the minutes are 62 % 60 = 2, so the result is "1:02:05". For d = 187 the result
    // is "3:07".
    const int64_t m = d / 60;
    const QString ss = QString::number(d % 60).rightJustified(2, u'0');
    if (m < 60) return QString::number(m) + u':' + ss;
    return QString::number(d / 3600) + u':' + QString::number(m % 60).rightJustified(2, u'0') + u':' + ss;
}

MusicState MusicState::fromJson(const Json& json)
{
    const JsonReader r(json);
    // A missing or null now_playing gives nullopt, and a missing or null queue gives an empty
    // list. A queue item that is not an object is reported as "queue[i]".
    return {r.optObject("now_playing", Song::fromJson), r.listOrEmpty("queue", Song::fromJson)};
}

Suggestion Suggestion::fromJson(const Json& json)
{
    const JsonReader r(json);
    return {r.text("id"),     r.text("username"),   r.text("title"),     r.text("details"),
            r.text("status"), r.text("admin_note"), r.time("created_at")};
}

Report Report::fromJson(const Json& json)
{
    const JsonReader r(json);
    return {r.text("id"),           r.text("reporter_username"), r.text("server_name"),
            r.text("channel_name"), r.text("author_username"),   r.text("content"),
            r.text("reason"),       r.time("created_at")};
}

InviteInfo InviteInfo::fromJson(const Json& json)
{
    const JsonReader r(json);
    r.time("created_at");  // required by the format, not kept
    return {r.text("id"), r.text("created_by_username"), r.optTime("expires_at"), r.optInteger("max_uses"),
            r.integer("uses")};
}

InvitePreview InvitePreview::fromJson(const Json& json)
{
    const JsonReader r(json);
    r.text("server_id");  // required by the format, not kept
    return {r.text("server_name"), r.integer("member_count"), r.boolean("already_member")};
}

MessageImage MessageImage::fromJson(const Json& json)
{
    const JsonReader r(json);
    // w and h are numbers, so 479.9 becomes 479, and toJson writes them back as integers.
    return {r.text("attachment"), r.text("key"), r.number("w"), r.number("h")};
}

Json MessageImage::toJson() const
{
    Json j = Json::object();
    // The key opens the image: no copy of it is left behind in freed memory,
    // neither by the conversion nor by the list of keys growing (it copies).
    j.get_ref<Json::object_t&>().reserve(4);
    j["attachment"] = attachment.toStdString();
    // wipe zeroes keyText's buffer when keyText alone owns it, then empties it. The key is then
    // left only in the std::string held by the Json.
    QByteArray keyText = key.toUtf8();
    j["key"] = std::string(keyText.constData(), size_t(keyText.size()));
    wipe(keyText);
    j["w"] = width;
    j["h"] = height;
    return j;
}

namespace {

// Messages of encrypted servers end their id in the group-log sequence number.
int64_t seqFromId(const QString& id)
{
    // When there is no '-', lastIndexOf gives -1, so the whole id is parsed: "17" gives 17. For
    // "e2ee-3f2a-9c1b-42" only the text after the last dash, "42", is parsed.
    const QByteArray tail = id.mid(id.lastIndexOf(u'-') + 1).toLatin1();
    int64_t seq = 0;
    const char* end = tail.constData() + tail.size();
    const auto [ptr, ec] = std::from_chars(tail.constData(), end, seq);
    // This refuses an empty tail, a tail with no digits at its start, a value too large for int64,
    // and anything left over after the digits, such as "4 2".
    if (tail.isEmpty() || ec != std::errc() || ptr != end)
        throw FormatError("id", "no sequence number at the end of \"" + id.toStdString() + '"');
    return seq;
}

}  // namespace

Message Message::fromJson(const Json& json)
{
    const JsonReader r(json);
    Message m{
        .id = r.text("id"),
        .channelId = r.text("channel_id"),
        .authorId = r.text("author_id"),
        .authorUsername = r.text("author_username"),
        .content = r.text("content"),
        .createdAt = r.time("created_at"),
        .seq = 0,
        .edited = r.booleanOr("edited", false),
        .image = r.optObject("image", MessageImage::fromJson),
    };
    // A "seq" key, when present, wins over the id. It must be a JSON integer. The id is parsed
    // only when the key is missing or null.
    const auto seq = r.optInteger("seq");
    m.seq = seq ? *seq : seqFromId(m.id);
    return m;
}

Json Message::toJson() const
{
    Json j = Json::object();
    j["id"] = id.toStdString();
    j["channel_id"] = channelId.toStdString();
    j["author_id"] = authorId.toStdString();
    j["author_username"] = authorUsername.toStdString();
    j["content"] = content.toStdString();
    j["created_at"] = createdAt.toIso8601().toStdString();
    j["seq"] = seq;
    j["edited"] = edited;
    // The image key is left out when there is no image, and fromJson then reads it back as
    // nullopt.
    if (image) j["image"] = image->toJson();
    return j;
}

Message Message::copyWith(const QString& newContent) const
{
    Message copy = *this;
    copy.content = newContent;
    copy.edited = true;
    return copy;
}

}  // namespace velmarth
