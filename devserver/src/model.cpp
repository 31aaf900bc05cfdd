/*
 * Converts the service's records to and from JSON with nlohmann's macros, finds records by id with
 * linear scans, moves a channel's music queue along a microsecond clock, and reads the older JSON
 * state files. The WITH_DEFAULT macros let a key missing from the input keep the struct's default.
 * stateFromJson fills a State through those converters and takes each server's log out of the raw
 * JSON. For the first format it also decodes the attachment bytes kept inline. In the music
 * functions a startedAtMicros of 0 means the start is not known, and advanceMusic decides each
 * step with musicDue.
 */
#include "model.h"

#include <algorithm>
#include <cctype>

namespace nlohmann {
// An empty optional is written as JSON null and null reads back as empty, so fields such as
// retentionSeconds and expiresAtMicros appear as null keys rather than being left out.
template <typename T>
struct adl_serializer<std::optional<T>> {
    static void to_json(json& j, const std::optional<T>& o)
    {
        if (o)
            j = *o;
        else
            j = nullptr;
    }
    static void from_json(const json& j, std::optional<T>& o)
    {
        if (j.is_null())
            o.reset();
        else
            o = j.get<T>();
    }
};
}  // namespace nlohmann

namespace velmarth::devserver {

// The key names are the member names as listed. ServerRec's list leaves out voice and
// musicChannelOf, so those two never reach JSON.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(PasswordHash, salt, hash, iterations)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(UserRec, id, username, password, isAdmin, createdAt)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(DeviceRec, id, userId, name, keyPackages)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(MemberRec, userId, role, status, joinedAt)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(CategoryRec, id, name, position)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(ChannelRec, id, categoryId, name, kind, position, retentionSeconds,
                                                isProtected)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(LogEntry, seq, kind, epoch, channelId, senderDeviceId, data, createdAt)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(PresenceRec, deviceId, userId, epoch, data)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(SongRec, title, url, requestedBy, duration)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(MusicRec, nowPlaying, queue, startedAtMicros)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(GroupInfoRec, epoch, data)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(ServerRec, id, name, ownerId, encrypted, isDm, members, categories,
                                                channels, mlsInit, epoch, groupInfo, groupDevices, staleDevices,
                                                nextSeq, presence, music)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(WelcomeRec, id, deviceId, serverId, data, afterSeq)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(InviteRec, id, serverId, digest, createdBy, createdAt, expiresAtMicros,
                                                maxUses, uses, bootstrap)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(ReportRec, id, reporterId, serverId, channelId, serverName, channelName,
                                                authorId, authorUsername, seq, content, reason, createdAt, resolvedAt)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(SuggestionRec, id, userId, title, details, status, adminNote, createdAt)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(AttachmentRec, id, serverId, channelId, uploaderId)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(StandingRec, warnings, pauses, pausedUntilMicros, revoked)

MemberRec* ServerRec::member(const std::string& userId)
{
    // Returns a pointer into the vector, so any insertion or erase on members can leave it
    // dangling; with duplicate ids the first match wins, and no match gives nullptr.
    for (auto& m : members)
        if (m.userId == userId) return &m;
    return nullptr;
}

ChannelRec* ServerRec::channel(const std::string& channelId)
{
    for (auto& c : channels)
        if (c.id == channelId) return &c;
    return nullptr;
}

CategoryRec* ServerRec::category(const std::string& categoryId)
{
    for (auto& c : categories)
        if (c.id == categoryId) return &c;
    return nullptr;
}

UserRec* State::user(const std::string& id)
{
    for (auto& u : users)
        if (u.id == id) return &u;
    return nullptr;
}

UserRec* State::userByName(const std::string& username)
{
    // Each byte is folded on its own with std::tolower, so letters encoded in several bytes do not
    // match case-insensitively.
    auto lower = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
        return s;
    };
    std::string wanted = lower(username);
    for (auto& u : users)
        if (lower(u.username) == wanted) return &u;
    return nullptr;
}

ServerRec* State::server(const std::string& id)
{
    for (auto& s : servers)
        if (s.id == id) return &s;
    return nullptr;
}

nlohmann::json musicToJson(const MusicRec& m) { return m; }

MusicRec musicFromJson(const nlohmann::json& j) { return j.get<MusicRec>(); }

bool playOrQueue(MusicRec& music, SongRec song, int64_t nowMicros)
{
    // While a song plays, the new one goes to the end of the queue and the current start time
    // stays as it is.
    if (music.nowPlaying) {
        music.queue.push_back(std::move(song));
        return false;
    }
    music.nowPlaying = std::move(song);
    music.startedAtMicros = nowMicros;
    return true;
}

bool musicDue(const MusicRec& music, int64_t nowMicros)
{
    if (!music.nowPlaying) return false;
    // An unknown start counts as due, so that advanceMusic can give it a start time.
    if (music.startedAtMicros == 0) return true;
    const int64_t seconds = music.nowPlaying->duration;
    // For example, a 180 s song started at 10,000,000 µs is due from 190,000,000 µs on; a duration
    // of 0 or less never ends by itself.
    return seconds > 0 && nowMicros >= music.startedAtMicros + seconds * 1'000'000;
}

bool advanceMusic(MusicRec& music, int64_t nowMicros)
{
    bool changed = false;
    while (musicDue(music, nowMicros)) {
        changed = true;
        // An unknown start is set to now and the loop stops, so that song plays from now and is
        // not judged as ended.
        if (music.startedAtMicros == 0) {
            music.startedAtMicros = nowMicros;
            break;
        }
        // The end time is taken before the reset. For example, song A starts at 5,000,000 with 60
        // s, so B starts at 65,000,000. If now is 100,000,000 and B lasts 30 s, B ended at
        // 95,000,000, and the loop moves on again.
        const int64_t ended = music.startedAtMicros + music.nowPlaying->duration * 1'000'000;
        music.nowPlaying.reset();
        music.startedAtMicros = 0;
        // With an empty queue nothing plays afterwards and the start time stays 0.
        if (music.queue.empty()) break;
        music.nowPlaying = std::move(music.queue.front());
        music.queue.erase(music.queue.begin());
        music.startedAtMicros = ended;
    }
    return changed;
}

nlohmann::json State::toJson() const
{
    // Format 2 is written: servers have no "log" key and attachments have no "data". So
    // stateFromJson given this output yields no logs and no attachment bytes.
    return nlohmann::json{
        {"format", 2},
        {"users", users},
        {"sessions", sessions},
        {"devices", devices},
        {"servers", servers},
        {"welcomes", welcomes},
        {"invites", invites},
        {"reports", reports},
        {"suggestions", suggestions},
        {"attachments", attachments},
        {"standings", standings},
        {"changelog_claims", changelogClaims},
        {"bootstrap_server_id", bootstrapServerId},
    };
}

JsonState stateFromJson(const nlohmann::json& j)
{
    JsonState out;
    State& s = out.state;
    // A value that is not an object, or has no "format" key, reads as 0 and is refused.
    int format = j.is_object() ? j.value("format", 0) : 0;
    if (format != 1 && format != 2) throw std::runtime_error("not a devserver state file");
    // at() throws nlohmann's out_of_range for a missing key, so every key read this way must be
    // present; only bootstrap_server_id may be absent.
    j.at("users").get_to(s.users);
    j.at("sessions").get_to(s.sessions);
    j.at("devices").get_to(s.devices);
    j.at("servers").get_to(s.servers);
    // Logs come from the raw JSON because ServerRec has no log field; a server without a "log" key
    // gets no entry in logs.
    for (const auto& server : j.at("servers"))
        if (server.contains("log")) server.at("log").get_to(out.logs[server.at("id").get<std::string>()]);
    j.at("welcomes").get_to(s.welcomes);
    j.at("invites").get_to(s.invites);
    j.at("reports").get_to(s.reports);
    j.at("suggestions").get_to(s.suggestions);
    j.at("attachments").get_to(s.attachments);
    if (format == 1) {
        // In format 1 each attachment object also holds Base64 "data", which the record converter
        // above ignores. It is decoded here under the map key, and one bad value stops the whole
        // load.
        for (const auto& [id, a] : j.at("attachments").items()) {
            auto bytes = base64Decode(a.at("data").get<std::string>());
            if (!bytes) throw std::runtime_error("attachment " + id + " isn't Base64");
            out.attachmentBytes[id] = std::move(*bytes);
        }
    }
    j.at("standings").get_to(s.standings);
    j.at("changelog_claims").get_to(s.changelogClaims);
    if (j.contains("bootstrap_server_id")) j.at("bootstrap_server_id").get_to(s.bootstrapServerId);
    // A file without bootstrap_server_id takes the server of the first bootstrap invite in order;
    // once the id is set, the empty() check keeps it.
    for (const auto& inv : s.invites)
        if (s.bootstrapServerId.empty() && inv.bootstrap) s.bootstrapServerId = inv.serverId;
    return out;
}

}  // namespace velmarth::devserver
