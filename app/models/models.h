#pragma once
// The plain records the service sends and the client keeps. Every fromJson is
// strict: it either returns a whole record or throws FormatError.

#include "json.h"
#include "utc_time.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace velmarth {

struct User {
    QString id{};
    QString username{};
    bool isAdmin = false;  // a global admin of the service

    static User fromJson(const Json& json);
    bool operator==(const User&) const = default;
};

struct ServerSummary {
    QString id{};
    QString name{};
    QString ownerId{};
    QString role{};                             // "owner", "admin" or "member"
    QString status = QStringLiteral("active");  // or "pending"
    bool encrypted = false;
    bool isDm = false;
    std::optional<QString> dmWithId{};
    std::optional<QString> dmWith{};

    static ServerSummary fromJson(const Json& json);

    bool canManage() const;
    bool isPending() const;

    struct Changes {
        std::optional<bool> encrypted{};
        std::optional<QString> role{};
        std::optional<QString> status{};
    };
    // summary.copyWith({.role = "admin"})
    ServerSummary copyWith(const Changes& changes) const;

    bool operator==(const ServerSummary&) const = default;
};

struct Channel {
    QString id{};
    QString serverId{};
    std::optional<QString> categoryId{};
    QString name{};
    QString kind{};  // "text" or "voice"
    int64_t position = 0;
    std::optional<int64_t> retentionSeconds{};  // none and 0 both mean never
    bool isProtected = false;

    static Channel fromJson(const Json& json);
    bool isVoice() const;
    bool operator==(const Channel&) const = default;
};

struct Category {
    QString id{};
    QString serverId{};
    QString name{};
    int64_t position = 0;

    static Category fromJson(const Json& json);
    bool operator==(const Category&) const = default;
};

struct ServerDetail {
    ServerSummary summary{};
    std::vector<Category> categories{};
    std::vector<Channel> channels{};

    static ServerDetail fromJson(const Json& json);

    // The channels of one category (none: those without a category), by position.
    std::vector<Channel> channelsIn(const std::optional<QString>& categoryId) const;

    bool operator==(const ServerDetail&) const = default;
};

struct Member {
    QString userId{};
    QString username{};
    QString role{};
    QString status = QStringLiteral("active");

    static Member fromJson(const Json& json);
    bool operator==(const Member&) const = default;
};

// One device in a voice channel.
struct VoiceParticipant {
    QString userId{};
    QString deviceId{};
    QString username{};
    bool streaming = false;

    static VoiceParticipant fromJson(const Json& json);
    bool operator==(const VoiceParticipant&) const = default;
};

struct Song {
    QString title{};
    std::optional<int64_t> duration{};  // seconds
    QString requestedBy{};

    static Song fromJson(const Json& json);
    // "3:07", "1:02:05", or empty when the duration is unknown.
    QString length() const;
    bool operator==(const Song&) const = default;
};

struct MusicState {
    std::optional<Song> nowPlaying{};
    std::vector<Song> queue{};

    static MusicState fromJson(const Json& json);
    bool operator==(const MusicState&) const = default;
};

struct Suggestion {
    QString id{};
    QString username{};
    QString title{};
    QString details{};
    QString status{};
    QString adminNote{};
    UtcTime createdAt{};

    static Suggestion fromJson(const Json& json);
    bool operator==(const Suggestion&) const = default;
};

struct Report {
    QString id{};
    QString reporterUsername{};
    QString serverName{};
    QString channelName{};
    QString authorUsername{};
    QString content{};
    QString reason{};
    UtcTime createdAt{};

    static Report fromJson(const Json& json);
    bool operator==(const Report&) const = default;
};

struct InviteInfo {
    QString id{};
    QString createdByUsername{};
    std::optional<UtcTime> expiresAt{};
    std::optional<int64_t> maxUses{};
    int64_t uses = 0;

    static InviteInfo fromJson(const Json& json);
    bool operator==(const InviteInfo&) const = default;
};

struct InvitePreview {
    QString serverName{};
    int64_t memberCount = 0;
    bool alreadyMember = false;

    static InvitePreview fromJson(const Json& json);
    bool operator==(const InvitePreview&) const = default;
};

struct MessageImage {
    QString attachment{};  // attachment id
    QString key{};         // Base64 of the key that seals the image
    int64_t width = 0;
    int64_t height = 0;

    static MessageImage fromJson(const Json& json);
    Json toJson() const;
    bool operator==(const MessageImage&) const = default;
};

// Also the form of decrypted history in the vault, so toJson must read back
// to an equal message.
struct Message {
    QString id{};  // "e2ee-" + server id + "-" + seq in encrypted servers
    QString channelId{};
    QString authorId{};
    QString authorUsername{};
    QString content{};
    UtcTime createdAt{};
    int64_t seq = 0;
    bool edited = false;
    std::optional<MessageImage> image{};

    static Message fromJson(const Json& json);
    Json toJson() const;
    // The edited message: new content, marked edited, everything else kept.
    Message copyWith(const QString& content) const;
    bool operator==(const Message&) const = default;
};

}  // namespace velmarth
