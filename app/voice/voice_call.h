#pragma once

// One joined voice call: a media room in which this device publishes its
// microphone (and on demand its screen), every frame encrypted with keys
// exported from the server's group.

#include "media_client.h"
#include "voice_keys.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace velmarth {

class ApiClient;
class Sounds;

// The service's music participant.
inline const QString kMusicBot = QStringLiteral("music-bot");

// The music participant's frame key for a channel, as Base64 text.
QString musicKey(const QString& channelId);

// The slot of an epoch's key in the frame key ring of 16 slots.
constexpr int keySlot(int64_t epoch) { return static_cast<int>(epoch & 15); }

// The part of a media identity ("user id/device id") before the first "/".
QString userIdOf(const QString& identity);

enum class ShareQuality { native, q1440, q1080 };
inline constexpr ShareQuality kShareQualities[] = {ShareQuality::native, ShareQuality::q1440, ShareQuality::q1080};
QString label(ShareQuality quality);
media::VideoParameters parameters(ShareQuality quality);
// "ShareQuality.native" and so on.
QString toString(ShareQuality quality);

// What the share dialog answers.
struct ScreenShareChoice {
    ShareQuality quality = ShareQuality::native;
    std::optional<QString> sourceId;
    bool withSound = true;
};

// A screen share of another participant of the call.
struct SharedStream {
    QString userId;
    QString name;
    std::shared_ptr<media::RemoteTrackPublication> publication;

    // The video track, or null while it is not subscribed.
    std::shared_ptr<media::Track> track() const { return publication ? publication->track() : nullptr; }
};

// The media client and the sounds a call plays.
struct VoiceMedia {
    std::shared_ptr<media::MediaClient> client;
    std::shared_ptr<Sounds> sounds;
};

class VoiceCall : public QObject, public std::enable_shared_from_this<VoiceCall> {
    Q_OBJECT

public:
    static constexpr const char* kMicNote = "Your microphone couldn't be used, so you're listening only";

    // Connects to the channel's room; a failure leaves nothing connected.
    static QCoro::Task<std::shared_ptr<VoiceCall>> join(ApiClient& api, QString channelId, VoiceKeys& e2ee,
                                                        QString serverId, std::map<QString, double> volumes,
                                                        double musicVolume, VoiceMedia media);
    ~VoiceCall() override;

    QCoro::Task<void> rekey(VoiceKeys& e2ee);
    QCoro::Task<void> leave();
    QCoro::Task<void> toggleMute();
    QCoro::Task<void> toggleDeafen();
    QCoro::Task<void> setVolume(QString userId, double volume);
    QCoro::Task<void> setMutedUsers(std::set<QString> userIds);
    QCoro::Task<void> setMusicVolume(double volume);
    QCoro::Task<void> setStreamVolume(double volume);
    QCoro::Task<void> startShare(ShareQuality quality, std::optional<QString> sourceId, bool withSound);
    QCoro::Task<void> stopShare();
    // None asks for the highest quality.
    QCoro::Task<void> setStreamQuality(SharedStream stream, std::optional<media::VideoQuality> quality);

    std::vector<SharedStream> streams() const;
    std::set<QString> micOff() const;
    static bool canShare();

    const QString& serverId() const { return serverId_; }
    const QString& channelId() const { return channelId_; }
    const std::shared_ptr<media::Room>& room() const { return room_; }
    const std::shared_ptr<media::KeyProvider>& keyProvider() const { return keyProvider_; }
    int64_t epoch() const { return epoch_; }
    // Base64 key text per slot, in the order the slots were first filled.
    const std::vector<std::pair<int, QString>>& keys() const { return keys_; }
    bool muted() const { return muted_; }
    bool deafened() const { return deafened_; }
    const std::optional<QString>& micNote() const { return micNote_; }
    const std::set<QString>& speaking() const { return speaking_; }
    const std::map<QString, double>& volumes() const { return volumes_; }
    double musicVolume() const { return musicVolume_; }
    const std::set<QString>& mutedUsers() const { return mutedUsers_; }
    bool left() const { return left_; }
    bool sharing() const { return sharing_; }
    double streamVolume() const { return streamVolume_; }

    // Runs once when the room disconnects by itself; never for a left call.
    std::function<void()> onDropped;

signals:
    void changed();

private:
    VoiceCall(QString serverId, QString channelId, std::shared_ptr<media::Room> room,
              std::shared_ptr<media::KeyProvider> keyProvider, int64_t epoch, VoiceMedia media);

    void _listen();
    void _onEvent(const media::RoomEvent& event);
    QCoro::Task<void> _setKeysFor(QString identity);
    QCoro::Task<void> _applyAudio();
    QCoro::Task<void> _participantConnected(QString identity);
    // Cancels the subscription, disconnects and disposes the room; once.
    QCoro::Task<void> _close();
    void _putKey(int64_t epoch, const QByteArray& key);
    void notify() { emit changed(); }

    QString serverId_;
    QString channelId_;
    std::shared_ptr<media::Room> room_;
    std::shared_ptr<media::KeyProvider> keyProvider_;
    int64_t epoch_;
    std::unique_ptr<media::RoomListener> listener_;
    std::vector<std::pair<int, QString>> keys_;
    bool muted_ = false;
    bool deafened_ = false;
    std::optional<QString> micNote_;
    std::set<QString> speaking_;
    std::map<QString, double> volumes_;
    double musicVolume_ = 1.0;
    std::set<QString> mutedUsers_;
    bool left_ = false;
    bool sharing_ = false;
    double streamVolume_ = 1.0;

    VoiceMedia media_;
    bool disconnectSeen_ = false;
    bool closed_ = false;
};

}  // namespace velmarth
