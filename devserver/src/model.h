#pragma once
// The service's records. The whole State is what --state persists (but not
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
};

struct DeviceRec {
    std::string id, userId, name;
    std::vector<std::string> keyPackages;  // Base64, oldest first
};

struct MemberRec {
    std::string userId, role, status, joinedAt;
};

struct CategoryRec {
    std::string id, name;
    int64_t position = 0;
};

struct ChannelRec {
    std::string id, categoryId;  // empty category: none
    std::string name, kind;
    int64_t position = 0;
    std::optional<int64_t> retentionSeconds;
    bool isProtected = false;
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
};

struct SongRec {
    std::string title, url, requestedBy;
    int64_t duration = 0;
};

struct MusicRec {
    std::optional<SongRec> nowPlaying;
    std::vector<SongRec> queue;
};

struct VoiceParticipantRec {
    std::string userId, deviceId, username;
    bool streaming = false;
};

struct GroupInfoRec {
    int64_t epoch = 0;
    std::string data;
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
    std::vector<LogEntry> log;
    int64_t nextSeq = 1;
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
};

struct InviteRec {
    std::string id, serverId, digest, createdBy, createdAt;
    std::optional<int64_t> expiresAtMicros;
    std::optional<int64_t> maxUses;
    int64_t uses = 0;
    bool bootstrap = false;
};

struct ReportRec {
    std::string id, reporterId, serverId, channelId, serverName, channelName, authorId, authorUsername;
    int64_t seq = 0;
    std::string content, reason, createdAt, resolvedAt;  // empty resolvedAt: open
};

struct SuggestionRec {
    std::string id, userId, title, details, status, adminNote, createdAt;
};

// The bytes live in the AttachmentStore.
struct AttachmentRec {
    std::string id, serverId, channelId, uploaderId;
};

struct StandingRec {
    int64_t warnings = 0;
    int64_t pauses = 0;
    std::optional<int64_t> pausedUntilMicros;
    bool revoked = false;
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
    // Attachment bytes read from a file of the first format, which kept
    // them inline; they move to the AttachmentStore at start.
    std::map<std::string, std::string> inlineAttachments;

    UserRec* user(const std::string& id);
    UserRec* userByName(const std::string& username);  // case-insensitive
    ServerRec* server(const std::string& id);

    nlohmann::json toJson() const;
    static State fromJson(const nlohmann::json& j);
};

}  // namespace velmarth::devserver
