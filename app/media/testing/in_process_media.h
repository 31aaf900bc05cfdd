#pragma once

// Media rooms that live inside this process: every client made from one hub
// meets the others in rooms keyed by URL.  Nothing leaves the process and no
// audio flows; what the rooms carry is the signalling the client relies on —
// participants, publications, subscriptions, mutes, frame keys — plus the
// video frames a puppet sends, and every call made on them is recorded, so
// tests can check what a call did and fire events and failures of their own.

#include "media_client.h"

#include <QObject>
#include <QStringList>

#include <map>
#include <stdexcept>

namespace velmarth::media {

class InProcessRoom;
class InProcessMediaHub;

// Per-client record of calls and planned failures, shared by the client's
// key providers, rooms and tracks.
class MediaRecorder {
public:
    // Operations: "createKeyProvider", "createRoom", "connect", "disconnect",
    // "dispose", "microphone", "screenShare", "setKey", "setKeyIndex",
    // "setVolume", "enable", "disable", "setVideoQuality", "captureSources".
    void failNext(const QString& operation, const QString& text);
    void failAlways(const QString& operation, const QString& text);
    void clearFailures();
    // Throws MediaException when a failure is planned for the operation.
    void check(const QString& operation);

    void record(const QString& line) { calls_.append(line); }
    const QStringList& calls() const { return calls_; }

private:
    struct Plan {
        QString text;
        bool once = true;
    };
    std::map<QString, Plan> plans_;
    QStringList calls_;
};

class InProcessKeyProvider : public KeyProvider {
public:
    struct KeyCall {
        QString identity;
        int slot = 0;
        QString key;
    };

    InProcessKeyProvider(KeyProviderOptions options, std::shared_ptr<MediaRecorder> recorder);

    QCoro::Task<void> setKey(QString identity, QString key, int slot) override;
    QCoro::Task<void> setKeyIndex(QString identity, int slot) override;

    const KeyProviderOptions& options() const { return options_; }
    std::optional<QString> key(const QString& identity, int slot) const;
    std::map<int, QString> keysOf(const QString& identity) const;
    std::optional<int> keyIndex(const QString& identity) const;
    // Every setKey in call order.
    const std::vector<KeyCall>& keyCalls() const { return keyCalls_; }

private:
    KeyProviderOptions options_;
    std::shared_ptr<MediaRecorder> recorder_;
    std::map<QString, std::map<int, QString>> keys_;
    std::map<QString, int> keyIndex_;
    std::vector<KeyCall> keyCalls_;
};

class InProcessAudioTrack : public RemoteAudioTrack {
public:
    InProcessAudioTrack(QString sid, std::shared_ptr<MediaRecorder> recorder);
    QString sid() const override { return sid_; }
    QCoro::Task<void> enable() override;
    QCoro::Task<void> disable() override;
    QCoro::Task<void> setVolume(double volume) override;

    bool enabled() const { return enabled_; }
    std::optional<double> volume() const { return volume_; }

private:
    QString sid_;
    std::shared_ptr<MediaRecorder> recorder_;
    bool enabled_ = true;
    std::optional<double> volume_;
};

class InProcessVideoTrack : public RemoteVideoTrack {
    Q_OBJECT
public:
    explicit InProcessVideoTrack(QString sid) : sid_(std::move(sid)) {}
    QString sid() const override { return sid_; }
    // A frame as the decoder would hand it over.
    void push(const QImage& frame) { deliverFrame(frame); }

private:
    QString sid_;
};

// A publication as the hub keeps it: the publisher's side.
class InProcessLocalPublication : public TrackPublication {
public:
    InProcessLocalPublication(QString sid, TrackSource source, TrackKind kind, bool muted)
        : sid_(std::move(sid)), source_(source), kind_(kind), muted_(muted)
    {}
    QString sid() const override { return sid_; }
    TrackSource source() const override { return source_; }
    TrackKind kind() const override { return kind_; }
    bool muted() const override { return muted_; }
    void setMuted(bool muted) { muted_ = muted; }

private:
    QString sid_;
    TrackSource source_;
    TrackKind kind_;
    bool muted_;
};

class InProcessRemotePublication : public RemoteTrackPublication {
public:
    InProcessRemotePublication(const TrackPublication& from, std::shared_ptr<MediaRecorder> recorder);
    QString sid() const override { return sid_; }
    TrackSource source() const override { return source_; }
    TrackKind kind() const override { return kind_; }
    bool muted() const override { return muted_; }
    std::shared_ptr<Track> track() const override { return track_; }
    QCoro::Task<void> setVideoQuality(VideoQuality quality) override;

    std::optional<VideoQuality> requestedQuality() const { return quality_; }
    std::shared_ptr<InProcessAudioTrack> audioTrack() const;

private:
    friend class InProcessRoom;
    friend class InProcessMediaHub;
    QString sid_;
    TrackSource source_;
    TrackKind kind_;
    bool muted_;
    std::shared_ptr<Track> track_;
    std::shared_ptr<MediaRecorder> recorder_;
    std::optional<VideoQuality> quality_;
};

class InProcessRemoteParticipant : public RemoteParticipant {
public:
    InProcessRemoteParticipant(QString identity, QString name) : identity_(std::move(identity)), name_(std::move(name))
    {}
    QString identity() const override { return identity_; }
    QString name() const override { return name_; }
    std::vector<std::shared_ptr<RemoteTrackPublication>> trackPublications() const override;

    std::shared_ptr<InProcessRemotePublication> publication(const QString& sid) const;

private:
    friend class InProcessRoom;
    friend class InProcessMediaHub;
    QString identity_;
    QString name_;
    std::vector<std::shared_ptr<InProcessRemotePublication>> publications_;
};

// One participant of a hub room: a client's connection or a puppet.
struct HubMember {
    QString identity;
    QString name;
    std::vector<std::shared_ptr<InProcessLocalPublication>> publications;
    std::weak_ptr<InProcessRoom> room;  // empty for a puppet
    std::optional<std::pair<int, QString>> puppetKey;
};

class InProcessLocalParticipant : public LocalParticipant {
public:
    InProcessLocalParticipant(std::weak_ptr<InProcessRoom> room, std::shared_ptr<HubMember> member)
        : room_(std::move(room)), member_(std::move(member))
    {}
    QString identity() const override { return member_->identity; }
    QString name() const override { return member_->name; }
    std::vector<std::shared_ptr<TrackPublication>> trackPublications() const override;
    QCoro::Task<void> setMicrophoneEnabled(bool enabled) override;
    QCoro::Task<void> setScreenShareEnabled(bool enabled, std::optional<ScreenShareCaptureOptions> options) override;

    std::optional<ScreenShareCaptureOptions> lastScreenShareOptions() const { return lastShareOptions_; }

private:
    std::weak_ptr<InProcessRoom> room_;
    std::shared_ptr<HubMember> member_;
    std::optional<ScreenShareCaptureOptions> lastShareOptions_;
};

// A participant driven by a test (the music bot, a peer without a client).
class MediaPuppet {
public:
    MediaPuppet(std::shared_ptr<InProcessMediaHub> hub, QString url, std::shared_ptr<HubMember> member)
        : hub_(std::move(hub)), url_(std::move(url)), member_(std::move(member))
    {}
    QString identity() const { return member_->identity; }
    QString publish(TrackSource source, TrackKind kind, bool muted = false);
    void setMuted(const QString& sid, bool muted);
    void unpublish(const QString& sid);
    // Sends one frame on a video publication: every room that has it
    // subscribed gets it on its track, later on the event loop.
    void pushFrame(const QString& sid, const QImage& frame);
    // The key this puppet encrypts its frames with.
    void setFrameKey(int slot, QString key) { member_->puppetKey = std::make_pair(slot, std::move(key)); }
    void leave();

private:
    std::shared_ptr<InProcessMediaHub> hub_;
    QString url_;
    std::shared_ptr<HubMember> member_;
};

class InProcessMediaHub : public QObject, public std::enable_shared_from_this<InProcessMediaHub> {
    Q_OBJECT
public:
    static std::shared_ptr<InProcessMediaHub> create();

    // `url`: a room's place, as InProcessRoom::url() gives it.
    std::shared_ptr<MediaPuppet> addPuppet(const QString& url, const QString& identity, const QString& name);
    // Identities of the room's participants in join order.
    QStringList participants(const QString& url) const;
    void setActiveSpeakers(const QString& url, const QStringList& identities);
    // The service ends a client's connection: the others see it leave and
    // the client gets a room-disconnected event.
    void dropConnection(const std::shared_ptr<InProcessRoom>& room, const QString& reason = QStringLiteral("server"));
    // Whether the receiver holds the key the sender currently encrypts with.
    bool canDecrypt(const InProcessRoom& receiver, const QString& senderIdentity) const;

    // While held, new publications reach the rooms unsubscribed, as while a
    // track is still being negotiated; releasing subscribes them all.
    void holdSubscriptions(bool held);

    void setCaptureSources(std::vector<CaptureSource> sources) { captureSources_ = std::move(sources); }
    const std::vector<CaptureSource>& captureSources() const { return captureSources_; }

private:
    friend class InProcessRoom;
    friend class InProcessLocalParticipant;
    friend class MediaPuppet;
    InProcessMediaHub() = default;

    struct HubRoom {
        std::vector<std::shared_ptr<HubMember>> members;
    };

    QString nextSid(const QString& prefix);
    void join(const QString& url, const std::shared_ptr<HubMember>& member);
    void leave(const QString& url, const std::shared_ptr<HubMember>& member);
    void publish(const QString& url, const std::shared_ptr<HubMember>& member,
                 std::shared_ptr<InProcessLocalPublication> publication);
    void unpublish(const QString& url, const std::shared_ptr<HubMember>& member, const QString& sid);
    void setMuted(const QString& url, const std::shared_ptr<HubMember>& member, const QString& sid, bool muted);
    void pushFrame(const QString& url, const std::shared_ptr<HubMember>& member, const QString& sid,
                   const QImage& frame);
    // Runs fn for each connected client room of the URL other than except.
    void forOthers(const QString& url, const HubMember* except,
                   const std::function<void(const std::shared_ptr<InProcessRoom>&)>& fn);

    std::map<QString, HubRoom> rooms_;
    std::vector<CaptureSource> captureSources_;
    int sidCounter_ = 0;
    bool subscriptionsHeld_ = false;
};

class InProcessRoom : public Room, public std::enable_shared_from_this<InProcessRoom> {
public:
    struct Identity {
        QString identity;
        QString name;
        QString room;  // empty: the URL alone names the room
    };
    using TokenReader = std::function<Identity(const QString& token)>;

    InProcessRoom(std::shared_ptr<InProcessMediaHub> hub, RoomOptions options, std::shared_ptr<MediaRecorder> recorder,
                  TokenReader tokenReader);
    ~InProcessRoom() override;

    std::unique_ptr<RoomListener> createListener(std::function<void(const RoomEvent&)> onEvent) override;
    QCoro::Task<void> connect(QString url, QString token) override;
    QCoro::Task<void> disconnect() override;
    QCoro::Task<void> dispose() override;
    std::shared_ptr<LocalParticipant> localParticipant() const override { return local_; }
    std::vector<std::shared_ptr<RemoteParticipant>> remoteParticipants() const override;

    // Test side.
    const RoomOptions& options() const { return options_; }
    std::shared_ptr<InProcessKeyProvider> keyProvider() const;
    std::shared_ptr<InProcessLocalParticipant> local() const { return local_; }
    std::shared_ptr<InProcessRemoteParticipant> remote(const QString& identity) const;
    // Where the room lives in the hub: the URL, or URL "#" room name when the
    // token names a room (one media server holds many rooms).
    QString url() const { return url_; }
    bool connected() const { return member_ != nullptr; }
    bool disposed() const { return disposed_; }
    int activeListeners() const;
    // Delivers an event to the room's listeners, as the media client would.
    void fire(RoomEvent event);

private:
    friend class InProcessMediaHub;
    friend class InProcessLocalParticipant;
    struct ListenerSlot {
        std::function<void(const RoomEvent&)> onEvent;
        bool active = true;
    };
    class Listener;

    // Hub → room, each delivered later on the event loop like network events.
    void post(std::function<void(InProcessRoom&)> fn);
    void emitEvent(const RoomEvent& event);
    void remoteJoined(const HubMember& member);
    void remoteLeft(const QString& identity);
    void remotePublished(const QString& identity, const TrackPublication& publication);
    void remoteUnpublished(const QString& identity, const QString& sid);
    void remoteMuted(const QString& identity, const QString& sid, bool muted);
    void remoteFrame(const QString& identity, const QString& sid, const QImage& frame);
    // Subscribes every publication that has no track yet.
    void subscribePending();
    void subscribe(const std::shared_ptr<InProcessRemoteParticipant>& participant,
                   const std::shared_ptr<InProcessRemotePublication>& publication);
    void localUnpublished(std::shared_ptr<TrackPublication> publication);
    void kicked(const QString& reason);

    std::shared_ptr<InProcessMediaHub> hub_;
    RoomOptions options_;
    std::shared_ptr<MediaRecorder> recorder_;
    TokenReader tokenReader_;
    QString url_;
    std::shared_ptr<HubMember> member_;
    std::shared_ptr<InProcessLocalParticipant> local_;
    std::vector<std::shared_ptr<InProcessRemoteParticipant>> remotes_;
    std::vector<std::shared_ptr<ListenerSlot>> listeners_;
    bool disposed_ = false;
};

class InProcessMediaClient : public MediaClient {
public:
    explicit InProcessMediaClient(std::shared_ptr<InProcessMediaHub> hub);

    QCoro::Task<std::shared_ptr<KeyProvider>> createKeyProvider(KeyProviderOptions options) override;
    std::shared_ptr<Room> createRoom(RoomOptions options) override;
    bool isPhone() const override { return phone_; }
    QCoro::Task<std::vector<CaptureSource>> captureSources(QSize thumbnailSize) override;

    MediaRecorder& recorder() { return *recorder_; }
    // The hub whose rooms this client meets; tests add puppets to it.
    const std::shared_ptr<InProcessMediaHub>& hub() const { return hub_; }
    void setPhone(bool phone) { phone_ = phone; }
    // How a media token names its participant.  The default reads a JSON web
    // token's "sub" (or "identity"), "name" and "video"."room" claims, and
    // otherwise takes the token text itself as the identity.
    void setTokenReader(InProcessRoom::TokenReader reader) { tokenReader_ = std::move(reader); }
    static InProcessRoom::Identity readToken(const QString& token);

    // Rooms made by this client, oldest first.
    std::vector<std::shared_ptr<InProcessRoom>> rooms() const;
    std::shared_ptr<InProcessRoom> lastRoom() const;

private:
    std::shared_ptr<InProcessMediaHub> hub_;
    std::shared_ptr<MediaRecorder> recorder_;
    InProcessRoom::TokenReader tokenReader_;
    std::vector<std::weak_ptr<InProcessRoom>> rooms_;
    bool phone_ = false;
};

}  // namespace velmarth::media
