#pragma once
// The service's records. The State is what the database keeps, less the
// group logs, which stay in the database and are read a page at a time (and
// attachment bytes: see AttachmentStore); a few fields (voice rooms, image
// tickets) live only while the process runs.
#include "secrets.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmarth::devserver {

struct UserRec {
    std::string id, username;
    PasswordHash password;
    bool isAdmin = false;
    std::string createdAt;

    bool operator==(const UserRec&) const = default;
};

struct DeviceRec {
    std::string id, userId, name;
    std::vector<std::string> keyPackages;  // Base64, oldest first

    bool operator==(const DeviceRec&) const = default;
};

struct MemberRec {
    std::string userId, role, status, joinedAt;

    bool operator==(const MemberRec&) const = default;
};

struct CategoryRec {
    std::string id, name;
    int64_t position = 0;

    bool operator==(const CategoryRec&) const = default;
};

struct ChannelRec {
    std::string id, categoryId;  // empty category: none
    std::string name, kind;
    int64_t position = 0;
    std::optional<int64_t> retentionSeconds;
    bool isProtected = false;

    bool operator==(const ChannelRec&) const = default;
};

struct LogEntry {
    int64_t seq = 0;
    std::string kind;  // "commit" or "application"
    int64_t epoch = 0;
    std::string channelId;  // empty: null
    std::string senderDeviceId, data, createdAt;
};

struct PresenceRec {
    std::string deviceId, userId;
    int64_t epoch = 0;
    std::string data;

    bool operator==(const PresenceRec&) const = default;
};

struct SongRec {
    std::string title, url, requestedBy;
    int64_t duration = 0;

    bool operator==(const SongRec&) const = default;
};

struct MusicRec {
    std::optional<SongRec> nowPlaying;
    std::vector<SongRec> queue;
    int64_t startedAtMicros = 0;  // when nowPlaying began; 0: not known

    bool operator==(const MusicRec&) const = default;
};

struct VoiceParticipantRec {
    std::string userId, deviceId, username;
    bool streaming = false;
};

struct GroupInfoRec {
    int64_t epoch = 0;
    std::string data;

    bool operator==(const GroupInfoRec&) const = default;
};

struct ServerRec {
    std::string id, name, ownerId;
    bool encrypted = false;
    bool isDm = false;
    std::vector<MemberRec> members;  // join order
    std::vector<CategoryRec> categories;
    std::vector<ChannelRec> channels;
    // MLS delivery state: the group's epoch as the service has accepted it,
    // the devices in the group, and the log.
    bool mlsInit = false;
    int64_t epoch = 0;
    std::optional<GroupInfoRec> groupInfo;
    std::set<std::string> groupDevices;
    // Devices of departed members still in the group: they must be removed
    // before they can be added again, even when their user comes back.
    std::set<std::string> staleDevices;
    int64_t nextSeq = 1;                          // of the log
    std::map<std::string, PresenceRec> presence;  // by device id
    std::map<std::string, MusicRec> music;        // by channel id
    // Not persisted.
    std::map<std::string, std::vector<VoiceParticipantRec>> voice;  // by channel id
    std::map<std::string, std::string> musicChannelOf;              // user id -> voice channel

    MemberRec* member(const std::string& userId);
    ChannelRec* channel(const std::string& channelId);
    CategoryRec* category(const std::string& categoryId);
};

struct WelcomeRec {
    std::string id, deviceId, serverId, data;
    int64_t afterSeq = 0;

    bool operator==(const WelcomeRec&) const = default;
};

struct InviteRec {
    std::string id, serverId, digest, createdBy, createdAt;
    std::optional<int64_t> expiresAtMicros;
    std::optional<int64_t> maxUses;
    int64_t uses = 0;
    bool bootstrap = false;

    bool operator==(const InviteRec&) const = default;
};

struct ReportRec {
    std::string id, reporterId, serverId, channelId, serverName, channelName, authorId, authorUsername;
    int64_t seq = 0;
    std::string content, reason, createdAt, resolvedAt;  // empty resolvedAt: open

    bool operator==(const ReportRec&) const = default;
};

struct SuggestionRec {
    std::string id, userId, title, details, status, adminNote, createdAt;

    bool operator==(const SuggestionRec&) const = default;
};

// The bytes live in the AttachmentStore.
struct AttachmentRec {
    std::string id, serverId, channelId, uploaderId;

    bool operator==(const AttachmentRec&) const = default;
};

struct StandingRec {
    int64_t warnings = 0;
    int64_t pauses = 0;
    std::optional<int64_t> pausedUntilMicros;
    bool revoked = false;

    bool operator==(const StandingRec&) const = default;
};

struct TicketRec {
    std::string userId, serverId, channelId;
};

struct State {
    std::vector<UserRec> users;
    std::map<std::string, std::string> sessions;  // token digest -> user id
    std::map<std::string, DeviceRec> devices;
    std::vector<ServerRec> servers;
    std::vector<WelcomeRec> welcomes;
    std::vector<InviteRec> invites;
    std::vector<ReportRec> reports;
    std::vector<SuggestionRec> suggestions;
    std::map<std::string, AttachmentRec> attachments;
    std::map<std::string, StandingRec> standings;  // by user id
    std::set<std::string> changelogClaims;         // versions claimed
    std::string bootstrapServerId;                 // where bootstrap invites lead
    // Not persisted.
    std::map<std::string, TicketRec> tickets;  // image ticket digest -> binding

    UserRec* user(const std::string& id);
    UserRec* userByName(const std::string& username);  // case-insensitive
    ServerRec* server(const std::string& id);

    // The form of the JSON state files of old, without the logs.
    nlohmann::json toJson() const;
};

// A channel's music as one value (the database keeps it so).
nlohmann::json musicToJson(const MusicRec& m);
MusicRec musicFromJson(const nlohmann::json& j);

// Plays `song` from `nowMicros` on, or queues it behind the one playing.
// True when it plays now.
bool playOrQueue(MusicRec& music, SongRec song, int64_t nowMicros);
// Whether a song has ended by `nowMicros`, or the one playing has no start
// time yet (kept from before start times were).
bool musicDue(const MusicRec& music, int64_t nowMicros);
// Moves the queue on past every song that has ended by `nowMicros`; each
// next song starts when the one before it ended. A song of unknown length
// (0) plays until skipped; one without a start time starts now. True when
// anything changed.
bool advanceMusic(MusicRec& music, int64_t nowMicros);

// A JSON state file, as kept before the database.
struct JsonState {
    State state;
    std::map<std::string, std::vector<LogEntry>> logs;  // by server id
    // The first format kept attachment bytes inline.
    std::map<std::string, std::string> attachmentBytes;
};
// Throws std::runtime_error (or nlohmann::json::exception) when `j` is not a state.
JsonState stateFromJson(const nlohmann::json& j);

}  // namespace velmarth::devserver
