/*
 * Declares a room-based media client and the participants, tracks and publications its rooms
 * expose. NetworkMediaClient creates rooms and key providers. NetworkRoom is the hub: it owns the
 * socket, the mixer, the local participant and the remote participants. As a friend of the remote
 * participant and publication types, it fills their publication lists, subscribed tracks and
 * decryptors. NetworkLocalParticipant reaches back into the room through a guarded pointer and, as
 * the room's friend, uses its private sending and key-ring members.
 */
#pragma once

// The media client that meets other clients through the service's media
// relay (relay_protocol.h): one WebSocket per room, frames encrypted end to
// end with the key provider's keys, audio through the devices' seam.

#include "audio_devices.h"
#include "audio_pipeline.h"
#include "frame_crypto.h"
#include "media_client.h"
#include "media_thread.h"
#include "screen_capture.h"
#include "video_codec.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <vector>

// Only a forward declaration, so the header needs nothing from the WebSockets module; the room
// holds the socket through a pointer to this incomplete type.
class QWebSocket;

namespace velmarth::media {

// Declared early because NetworkLocalParticipant keeps a QPointer to the room before the room's
// class is defined.
class NetworkRoom;

class NetworkKeyProvider : public KeyProvider {
public:
    // The ring is built once from the options and lives as long as any holder of the shared
    // pointer, not just the provider.
    explicit NetworkKeyProvider(KeyProviderOptions options) : ring_(std::make_shared<FrameKeyRing>(std::move(options)))
    {}
    QCoro::Task<void> setKey(QString identity, QString key, int slot) override;
    QCoro::Task<void> setKeyIndex(QString identity, int slot) override;
    // Hands out shared ownership, so a holder keeps the ring valid even after this provider is
    // destroyed.
    std::shared_ptr<FrameKeyRing> ring() const { return ring_; }

private:
    std::shared_ptr<FrameKeyRing> ring_;
};

class NetworkAudioTrack : public RemoteAudioTrack {
public:
    // The receiver is held by shared pointer, so other owners can keep using it alongside this
    // track.
    NetworkAudioTrack(QString sid, std::shared_ptr<AudioReceiver> receiver)
        : sid_(std::move(sid)), receiver_(std::move(receiver))
    {}
    QString sid() const override { return sid_; }
    QCoro::Task<void> enable() override;
    QCoro::Task<void> disable() override;
    QCoro::Task<void> setVolume(double volume) override;
    const std::shared_ptr<AudioReceiver>& receiver() const { return receiver_; }

private:
    QString sid_;
    std::shared_ptr<AudioReceiver> receiver_;
};

// A remote share.  Its frames are opened, decoded and fitted to the views'
// size on a thread of its own, and only while a view shows it: a share nobody
// watches costs nothing but the counting.
class NetworkVideoTrack : public RemoteVideoTrack {
public:
    // `decryptor`: null in a room without frame encryption.
    NetworkVideoTrack(QString sid, std::shared_ptr<FrameDecryptor> decryptor);
    ~NetworkVideoTrack() override;
    QString sid() const override { return sid_; }
    // A frame as the relay brought it.
    void receive(const QByteArray& frame);

    // Counts every frame passed to receive(), including those while no view shows the track, so it
    // can exceed framesQueued().
    int framesReceived() const { return received_; }
    // Frames handed to the decoding thread, and pictures it finished.
    int framesQueued() const { return queued_; }
    int framesDecoded() const { return decoded_; }

protected:
    void viewsChanged(bool started) override;

private:
    struct Decoding;
    QString sid_;
    std::shared_ptr<Decoding> decoding_;
    std::unique_ptr<MediaThread> thread_;
    int received_ = 0;
    int queued_ = 0;
    int decoded_ = 0;
};

class NetworkRemotePublication : public RemoteTrackPublication {
public:
    // `track` is the relay's number for this track, separate from the string sid; number() returns
    // it and NetworkRemoteParticipant::publication(int) is looked up by it.
    NetworkRemotePublication(QString sid, int track, TrackKind kind, TrackSource source, bool muted)
        : sid_(std::move(sid)), track_(track), kind_(kind), source_(source), muted_(muted)
    {}
    QString sid() const override { return sid_; }
    TrackSource source() const override { return source_; }
    TrackKind kind() const override { return kind_; }
    bool muted() const override { return muted_; }
    // Null until the room, as a friend, stores a subscribed track in subscribed_.
    std::shared_ptr<Track> track() const override { return subscribed_; }
    QCoro::Task<void> setVideoQuality(VideoQuality quality) override;

    int number() const { return track_; }
    // Empty until a quality has been requested; it holds the request only, not what the relay
    // delivers.
    std::optional<VideoQuality> requestedQuality() const { return quality_; }

private:
    friend class NetworkRoom;
    QString sid_;
    int track_;
    TrackKind kind_;
    TrackSource source_;
    bool muted_;
    std::shared_ptr<Track> subscribed_;
    std::shared_ptr<FrameDecryptor> decryptor_;
    std::optional<VideoQuality> quality_;
};

class NetworkRemoteParticipant : public RemoteParticipant {
public:
    NetworkRemoteParticipant(quint32 pid, QString identity, QString name)
        : pid_(pid), identity_(std::move(identity)), name_(std::move(name))
    {}
    QString identity() const override { return identity_; }
    QString name() const override { return name_; }
    std::vector<std::shared_ptr<RemoteTrackPublication>> trackPublications() const override;
    quint32 pid() const { return pid_; }
    std::shared_ptr<NetworkRemotePublication> publication(int track) const;

private:
    friend class NetworkRoom;
    quint32 pid_;
    QString identity_;
    QString name_;
    // Filled by NetworkRoom through addPublication, which receives the participant by reference.
    std::vector<std::shared_ptr<NetworkRemotePublication>> publications_;
};

class NetworkLocalPublication : public TrackPublication {
public:
    NetworkLocalPublication(QString sid, TrackSource source, TrackKind kind)
        : sid_(std::move(sid)), source_(source), kind_(kind)
    {}
    QString sid() const override { return sid_; }
    TrackSource source() const override { return source_; }
    TrackKind kind() const override { return kind_; }
    bool muted() const override { return muted_; }

private:
    friend class NetworkLocalParticipant;
    QString sid_;
    TrackSource source_;
    TrackKind kind_;
    // Starts unmuted; only NetworkLocalParticipant, as a friend, can change it.
    bool muted_ = false;
};

class NetworkLocalParticipant : public LocalParticipant {
public:
    // The room is stored in a QPointer, which becomes null once the room object is destroyed, so
    // every later use of room_ must check it first.
    NetworkLocalParticipant(NetworkRoom* room, QString identity, QString name);
    ~NetworkLocalParticipant() override;
    QString identity() const override { return identity_; }
    QString name() const override { return name_; }
    std::vector<std::shared_ptr<TrackPublication>> trackPublications() const override;
    QCoro::Task<void> setMicrophoneEnabled(bool enabled) override;
    QCoro::Task<void> setScreenShareEnabled(bool enabled, std::optional<ScreenShareCaptureOptions> options) override;

    // Frames handed to the relay, and frames not sent for want of a key.
    int framesSent() const { return framesSent_; }
    int framesUnsent() const { return framesUnsent_; }
    // Counts share frames separately from framesSent(), which together with framesUnsent() covers
    // the microphone's frames.
    int videoFramesSent() const { return videoFramesSent_; }
    void stop();

private:
    class ShareSender;
    // The span only views the caller's samples, so nothing may keep it past the call.
    void sendAudio(std::span<const std::int16_t> frame);
    void stopMicrophone();
    void stopShare();

    QPointer<NetworkRoom> room_;
    QString identity_;
    QString name_;
    // Microphone state: the publication and the input, encoder and encryptor that serve it.
    std::shared_ptr<NetworkLocalPublication> microphone_;
    std::unique_ptr<AudioInput> input_;
    std::unique_ptr<AudioEncoder> encoder_;
    std::unique_ptr<FrameEncryptor> encryptor_;
    int framesSent_ = 0;
    int framesUnsent_ = 0;

    // Screen-share state, kept apart from the microphone so each can be stopped on its own.
    std::shared_ptr<NetworkLocalPublication> screen_;
    std::unique_ptr<ShareSender> share_;
    int videoFramesSent_ = 0;
};

// Derives from QObject for its signal and so QPointer can watch it, and from
// enable_shared_from_this, which requires every room to be owned by a shared_ptr before
// shared_from_this() is called.
class NetworkRoom : public QObject, public Room, public std::enable_shared_from_this<NetworkRoom> {
    Q_OBJECT
public:
    NetworkRoom(RoomOptions options, std::shared_ptr<AudioDevices> devices, std::shared_ptr<ScreenCapture> screens);
    // Must be defined where QWebSocket is a complete type, since the unique_ptr socket_ destroys
    // it and this header only forward-declares it.
    ~NetworkRoom() override;

    std::unique_ptr<RoomListener> createListener(std::function<void(const RoomEvent&)> onEvent) override;
    QCoro::Task<void> connect(QString url, QString token) override;
    QCoro::Task<void> disconnect() override;
    QCoro::Task<void> dispose() override;
    std::shared_ptr<LocalParticipant> localParticipant() const override { return local_; }
    std::vector<std::shared_ptr<RemoteParticipant>> remoteParticipants() const override;

    std::shared_ptr<NetworkLocalParticipant> local() const { return local_; }
    std::shared_ptr<NetworkRemoteParticipant> remote(const QString& identity) const;
    // Reports joined_, the room's own flag, rather than asking the socket whether it is open.
    bool connected() const { return joined_; }
    // Frames that failed to decrypt (all received tracks so far).
    int framesDropped() const;
    // The frame as the speaker played it, for tests and benchmarks.
    std::function<void(std::span<const std::int16_t>)> onPlayed;

signals:
    void joinSettled();

private:
    friend class NetworkLocalParticipant;
    // Held by shared pointer so another holder can clear `active` while the slot stays in
    // listeners_.
    struct ListenerSlot {
        std::function<void(const RoomEvent&)> onEvent;
        bool active = true;
    };
    class Listener;

    void sendText(const nlohmann::ordered_json& message);
    void sendFrame(int track, const QByteArray& frame);
    std::shared_ptr<FrameKeyRing> ring() const;
    // Only the gcm setting counts as encrypted; every other EncryptionType sends frames without
    // frame encryption.
    bool encrypted() const { return options_.encryption == EncryptionType::gcm; }

    void onText(const QString& text);
    void onBinary(const QByteArray& data);
    void onClosed();
    void emitEvent(const RoomEvent& event);
    // The function receives the room by reference, so it must not keep that reference past its
    // call.
    void post(std::function<void(NetworkRoom&)> fn);
    std::shared_ptr<NetworkRemoteParticipant> addRemote(const nlohmann::ordered_json& entry);
    std::shared_ptr<NetworkRemotePublication> addPublication(NetworkRemoteParticipant& participant,
                                                             const nlohmann::ordered_json& entry);
    void subscribe(const std::shared_ptr<NetworkRemoteParticipant>& participant,
                   const std::shared_ptr<NetworkRemotePublication>& publication);
    void unsubscribe(const std::shared_ptr<NetworkRemoteParticipant>& participant,
                     const std::shared_ptr<NetworkRemotePublication>& publication);
    void teardown();
    void checkSpeakers();

    RoomOptions options_;
    std::shared_ptr<AudioDevices> devices_;
    std::shared_ptr<ScreenCapture> screens_;
    std::unique_ptr<QWebSocket> socket_;
    // The mixer is created per room and owned solely by it.
    std::unique_ptr<AudioMixer> mixer_;
    std::shared_ptr<NetworkLocalParticipant> local_;
    // Filled through addRemote from relay entries in JSON form; remote() looks participants up by
    // identity.
    std::vector<std::shared_ptr<NetworkRemoteParticipant>> remotes_;
    std::vector<std::shared_ptr<ListenerSlot>> listeners_;
    // Drives checkSpeakers(), which compares the current speakers against speakers_.
    QTimer speakerTimer_;
    std::vector<QString> speakers_;
    QString token_;
    QString failure_;
    bool joined_ = false;
    bool settled_ = false;
    bool closing_ = false;
    bool disconnectedOnce_ = false;
    // Counts frames that failed to decrypt; framesDropped() reports the total across received
    // tracks.
    int dropped_ = 0;
    // Stored as a double, so level changes below one step are kept.
    double localLevel_ = 0;
};

class NetworkMediaClient : public MediaClient {
public:
    // The default argument builds a SystemScreenCapture; callers such as tests can pass another
    // ScreenCapture.
    explicit NetworkMediaClient(std::shared_ptr<AudioDevices> devices,
                                std::shared_ptr<ScreenCapture> screens = std::make_shared<SystemScreenCapture>());

    QCoro::Task<std::shared_ptr<KeyProvider>> createKeyProvider(KeyProviderOptions options) override;
    std::shared_ptr<Room> createRoom(RoomOptions options) override;
    bool isPhone() const override { return false; }
    QCoro::Task<std::vector<CaptureSource>> captureSources(QSize thumbnailSize) override;

    std::vector<std::shared_ptr<NetworkRoom>> rooms() const;
    std::shared_ptr<NetworkRoom> lastRoom() const;

private:
    std::shared_ptr<AudioDevices> devices_;
    std::shared_ptr<ScreenCapture> screens_;
    // Weak pointers, so the client never keeps a room alive; a room ends when its callers release
    // it.
    std::vector<std::weak_ptr<NetworkRoom>> rooms_;
};

}  // namespace velmarth::media
