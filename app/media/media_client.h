#pragma once

// The real-time media client as voice calls and the stream views use it:
// rooms of participants that publish audio and video tracks, frame
// encryption with a per-participant key ring, screen capture.  A WebRTC
// implementation plugs in behind these classes; tests use the in-process
// rooms of testing/in_process_media.h.

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

namespace velmarth::media {

class MediaException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class TrackKind { audio, video };
enum class TrackSource { unknown, camera, microphone, screenShareVideo, screenShareAudio };
enum class VideoQuality { low, medium, high };

class Track {
public:
    virtual ~Track() = default;
    virtual QString sid() const = 0;
    virtual TrackKind kind() const = 0;
};

class RemoteAudioTrack : public Track {
public:
    TrackKind kind() const override { return TrackKind::audio; }
    virtual QCoro::Task<void> enable() = 0;
    virtual QCoro::Task<void> disable() = 0;
    virtual QCoro::Task<void> setVolume(double volume) = 0;
};

// A subscribed video track hands its decoded frames to the views as images,
// on the UI thread; a renderer paints lastFrame() and repaints on each new
// frame.  Renderers attach while they show the track, with the size they
// show it at: frames are only made while one is attached, fitted into the
// largest of those sizes, so the UI thread never decodes or scales.
class RemoteVideoTrack : public QObject, public Track {
    Q_OBJECT
public:
    TrackKind kind() const override { return TrackKind::video; }
    // The newest frame; a null image before the first one.
    const QImage& lastFrame() const { return lastFrame_; }

    // Attaching again updates the view's size (in device pixels; empty: the
    // picture's own size).
    void attachView(const QObject* view, QSize size)
    {
        const bool first = views_.empty();
        views_[view] = size;
        viewsChanged(first);
    }
    void detachView(const QObject* view)
    {
        if (views_.erase(view) > 0) viewsChanged(false);
    }
    bool watched() const { return !views_.empty(); }
    // The size frames are fitted into: the largest attached view's.
    QSize viewSize() const
    {
        QSize largest;
        for (const auto& [view, size] : views_)
            if (qint64(size.width()) * size.height() > qint64(largest.width()) * largest.height()) largest = size;
        return largest;
    }

signals:
    void frameReceived(const QImage& frame);

protected:
    // For implementations, on the UI thread.
    void deliverFrame(const QImage& frame)
    {
        lastFrame_ = frame;
        emit frameReceived(frame);
    }
    // After a view came, went or changed size; `started` when the first one came.
    virtual void viewsChanged(bool started) { Q_UNUSED(started); }

private:
    QImage lastFrame_;
    std::map<const QObject*, QSize> views_;
};

class TrackPublication {
public:
    virtual ~TrackPublication() = default;
    virtual QString sid() const = 0;
    virtual TrackSource source() const = 0;
    virtual TrackKind kind() const = 0;
    virtual bool muted() const = 0;
};

class RemoteTrackPublication : public TrackPublication {
public:
    // The subscribed track, or null while it is not subscribed.
    virtual std::shared_ptr<Track> track() const = 0;
    virtual QCoro::Task<void> setVideoQuality(VideoQuality quality) = 0;
};

class Participant {
public:
    virtual ~Participant() = default;
    virtual QString identity() const = 0;
    virtual QString name() const = 0;
};

class RemoteParticipant : public Participant {
public:
    virtual std::vector<std::shared_ptr<RemoteTrackPublication>> trackPublications() const = 0;
};

struct VideoParameters {
    int width = 0;
    int height = 0;
    int maxFramerate = 0;
    int maxBitrate = 0;
};

struct ScreenShareCaptureOptions {
    VideoParameters params;
    std::optional<QString> sourceId;
    int maxFrameRate = 30;
    bool captureScreenAudio = false;
};

class LocalParticipant : public Participant {
public:
    virtual std::vector<std::shared_ptr<TrackPublication>> trackPublications() const = 0;
    // Off keeps the publication and mutes it, as media clients do.
    virtual QCoro::Task<void> setMicrophoneEnabled(bool enabled) = 0;
    virtual QCoro::Task<void>
    setScreenShareEnabled(bool enabled, std::optional<ScreenShareCaptureOptions> options = std::nullopt) = 0;
};

// Frame keys: a ring of slots per participant identity.  The key text's
// character codes are the key material, so every client of a room must hand
// over the same text.
class KeyProvider {
public:
    virtual ~KeyProvider() = default;
    virtual QCoro::Task<void> setKey(QString identity, QString key, int slot) = 0;
    // The slot used to encrypt the participant's outgoing frames.
    virtual QCoro::Task<void> setKeyIndex(QString identity, int slot) = 0;
};

struct KeyProviderOptions {
    bool sharedKey = false;
    int ratchetWindowSize = 16;
    int keyRingSize = 16;
    int failureTolerance = -1;
    QString keyDerivation = QStringLiteral("PBKDF2");
    std::optional<QByteArray> ratchetSalt;          // none: the client's default
    std::optional<QByteArray> uncryptedMagicBytes;  // none: the client's default
    bool discardFrameWhenCryptorNotReady = false;
};

struct VideoEncoding {
    int maxBitrate = 0;
    int maxFramerate = 0;
};

struct VideoLayer {
    int width = 0;
    int height = 0;
    VideoEncoding encoding;
};

struct VideoPublishOptions {
    QString videoCodec = QStringLiteral("vp8");
    bool simulcast = true;
    std::optional<QString> backupVideoCodec;
    std::vector<VideoLayer> screenShareSimulcastLayers;
};

enum class EncryptionType { none, gcm };

struct RoomOptions {
    bool adaptiveStream = false;
    bool dynacast = false;
    EncryptionType encryption = EncryptionType::none;
    std::shared_ptr<KeyProvider> keyProvider;
    VideoPublishOptions defaultVideoPublish;
};

struct ActiveSpeakersChanged {
    std::vector<std::shared_ptr<Participant>> speakers;
};
struct ParticipantConnected {
    std::shared_ptr<RemoteParticipant> participant;
};
struct ParticipantDisconnected {
    std::shared_ptr<RemoteParticipant> participant;
};
struct TrackMuted {
    std::shared_ptr<Participant> participant;
    std::shared_ptr<TrackPublication> publication;
};
struct TrackUnmuted {
    std::shared_ptr<Participant> participant;
    std::shared_ptr<TrackPublication> publication;
};
struct TrackPublished {
    std::shared_ptr<RemoteParticipant> participant;
    std::shared_ptr<RemoteTrackPublication> publication;
};
struct TrackUnpublished {
    std::shared_ptr<RemoteParticipant> participant;
    std::shared_ptr<RemoteTrackPublication> publication;
};
struct TrackSubscribed {
    std::shared_ptr<RemoteParticipant> participant;
    std::shared_ptr<RemoteTrackPublication> publication;
    std::shared_ptr<Track> track;
};
struct TrackUnsubscribed {
    std::shared_ptr<RemoteParticipant> participant;
    std::shared_ptr<RemoteTrackPublication> publication;
    std::shared_ptr<Track> track;
};
struct LocalTrackUnpublished {
    std::shared_ptr<TrackPublication> publication;
};
struct RoomDisconnected {
    QString reason;
};

using RoomEvent = std::variant<ActiveSpeakersChanged, ParticipantConnected, ParticipantDisconnected, TrackMuted,
                               TrackUnmuted, TrackPublished, TrackUnpublished, TrackSubscribed, TrackUnsubscribed,
                               LocalTrackUnpublished, RoomDisconnected>;

// A subscription to a room's events; events arrive on the UI thread until
// it is cancelled.
class RoomListener {
public:
    virtual ~RoomListener() = default;
    virtual QCoro::Task<void> cancel() = 0;
};

class Room {
public:
    virtual ~Room() = default;
    virtual std::unique_ptr<RoomListener> createListener(std::function<void(const RoomEvent&)> onEvent) = 0;
    virtual QCoro::Task<void> connect(QString url, QString token) = 0;
    virtual QCoro::Task<void> disconnect() = 0;
    virtual QCoro::Task<void> dispose() = 0;
    // Null until connected.
    virtual std::shared_ptr<LocalParticipant> localParticipant() const = 0;
    // In the room's order.
    virtual std::vector<std::shared_ptr<RemoteParticipant>> remoteParticipants() const = 0;
};

enum class CaptureSourceType { screen, window };

struct CaptureSource {
    QString id;
    QString name;
    QByteArray thumbnail;  // may be empty
    CaptureSourceType type = CaptureSourceType::window;
};

class MediaClient {
public:
    virtual ~MediaClient() = default;
    virtual QCoro::Task<std::shared_ptr<KeyProvider>> createKeyProvider(KeyProviderOptions options) = 0;
    virtual std::shared_ptr<Room> createRoom(RoomOptions options) = 0;
    virtual bool isPhone() const = 0;
    // Screens first, then windows.
    virtual QCoro::Task<std::vector<CaptureSource>> captureSources(QSize thumbnailSize) = 0;
};

}  // namespace velmarth::media
