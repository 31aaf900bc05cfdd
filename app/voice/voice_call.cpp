/*
 * Joins a voice channel's encrypted media room and runs the call until it is left or dropped. join
 * fetches the room URL and token, takes the channel's voice key, builds a key provider and room,
 * and installs frame keys for every participant before choosing the local sending slot. Keys live
 * in keys_ as Base64 text per ring slot: _putKey fills a slot, _setKeysFor installs the held slots
 * for one identity, and rekey moves everyone to a newer epoch. Room events reach _onEvent through
 * a listener holding only a weak reference, and every audio setting ends in _applyAudio. _close
 * runs at most once and is shared by leave, a failed join and a dropped room.
 */
#include "voice_call.h"

#include "api.h"
#include "async.h"
#include "json.h"
#include "secret_bytes.h"
#include "sounds.h"

#include <QCryptographicHash>
#include <QScopeGuard>
#include <QSysInfo>

#include <algorithm>
#include <exception>

#ifndef VELMARTH_MUSIC_KEY_LABEL
#error "VELMARTH_MUSIC_KEY_LABEL is set by the build"
#endif

namespace velmarth {

namespace {

// Merges several lambdas into one callable whose operator() overloads are all of theirs, so
// _onEvent can hand std::visit one handler per event type.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
// Lets Overloaded{...} deduce its base classes from the lambdas it is given.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// The media client's defaults, spelled out: a key ring per participant.
media::KeyProviderOptions keyProviderOptions()
{
    media::KeyProviderOptions options;
    // With no shared key, each participant identity needs its own keys, so join, rekey and the
    // connect event each call setKey per identity.
    options.sharedKey = false;
    options.ratchetWindowSize = 16;
    // Sixteen slots match keySlot's mask: epoch 17 maps to slot 1 and replaces epoch 1's key.
    options.keyRingSize = 16;
    options.failureTolerance = -1;
    options.keyDerivation = QStringLiteral("PBKDF2");
    options.discardFrameWhenCryptorNotReady = false;
    return options;
}

// The same key provider is kept on the call, so keys set on it later apply to this room's GCM
// frame encryption.
media::RoomOptions roomOptions(std::shared_ptr<media::KeyProvider> keyProvider)
{
    media::RoomOptions options;
    options.adaptiveStream = true;
    options.dynacast = true;
    options.encryption = media::EncryptionType::gcm;
    options.keyProvider = std::move(keyProvider);
    options.defaultVideoPublish.videoCodec = QStringLiteral("vp8");
    options.defaultVideoPublish.simulcast = true;
    options.defaultVideoPublish.backupVideoCodec = QStringLiteral("vp8");
    // Two lower screen-share layers, 1280x720 and 640x360, published beside the quality chosen
    // through parameters().
    options.defaultVideoPublish.screenShareSimulcastLayers = {
        {1280, 720, {2'500'000, 30}},
        {640, 360, {600'000, 15}},
    };
    return options;
}

}  // namespace

// SHA-256 of the label followed by the channel id, so each device derives the same key for a
// channel without the group key; the 32-byte digest becomes 44 Base64 characters.
QString musicKey(const QString& channelId)
{
    // The label is shared with the service's music participant.
    static const QString label = QStringLiteral(VELMARTH_MUSIC_KEY_LABEL);
    const QByteArray digest = QCryptographicHash::hash((label + channelId).toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toBase64());
}

// An identity with no "/" comes back whole: "u1/d2" gives "u1", "u1" gives "u1", and an empty
// identity gives an empty string.
QString userIdOf(const QString& identity) { return identity.section(QLatin1Char('/'), 0, 0); }

QString label(ShareQuality quality)
{
    switch (quality) {
    case ShareQuality::native:
        return QStringLiteral("Native (up to 4K)");
    case ShareQuality::q1440:
        return QStringLiteral("1440p");
    case ShareQuality::q1080:
        return QStringLiteral("1080p");
    }
    // Reached only for a value outside the three enumerators.
    return {};
}

// Capture settings handed to startShare; each step down lowers the resolution and the last field,
// from 12,000,000 for native to 5,000,000 for 1080p.
media::VideoParameters parameters(ShareQuality quality)
{
    switch (quality) {
    case ShareQuality::native:
        return {3840, 2160, 30, 12'000'000};
    case ShareQuality::q1440:
        return {2560, 1440, 30, 8'000'000};
    case ShareQuality::q1080:
        return {1920, 1080, 30, 5'000'000};
    }
    return {};
}

QString toString(ShareQuality quality)
{
    switch (quality) {
    case ShareQuality::native:
        return QStringLiteral("ShareQuality.native");
    case ShareQuality::q1440:
        return QStringLiteral("ShareQuality.q1440");
    case ShareQuality::q1080:
        return QStringLiteral("ShareQuality.q1080");
    }
    return {};
}

// Private, so join is the only builder and every call sits in a shared_ptr, which shared_from_this
// and weak_from_this require.
VoiceCall::VoiceCall(QString serverId, QString channelId, std::shared_ptr<media::Room> room,
                     std::shared_ptr<media::KeyProvider> keyProvider, int64_t epoch, VoiceMedia media)
    : serverId_(std::move(serverId)), channelId_(std::move(channelId)), room_(std::move(room)),
      keyProvider_(std::move(keyProvider)), epoch_(epoch), media_(std::move(media))
{}

VoiceCall::~VoiceCall()
{
    // Each key text still held is wiped when the call goes away.
    for (auto& [slot, key] : keys_) wipe(key);
}

QCoro::Task<std::shared_ptr<VoiceCall>> VoiceCall::join(ApiClient& api, QString channelId, VoiceKeys& e2ee,
                                                        QString serverId, std::map<QString, double> volumes,
                                                        double musicVolume, VoiceMedia media)
{
    // Both ids go through pathSegment before being joined into the request path.
    const QString path = QStringLiteral("/servers/") + pathSegment(serverId) + QStringLiteral("/channels/")
                         + pathSegment(channelId) + QStringLiteral("/voice-token");
    const Json reply = co_await api.post(path, Json::object());
    const JsonReader fields(reply);
    const QString url = fields.text("url");
    const QString token = fields.text("token");

    VoiceKey voiceKey = co_await e2ee.voiceKey(serverId, channelId);
    Wiped wipedKey(voiceKey.key);

    std::shared_ptr<media::KeyProvider> keyProvider = co_await media.client->createKeyProvider(keyProviderOptions());
    std::shared_ptr<media::Room> room = media.client->createRoom(roomOptions(keyProvider));

    // Built with new because the constructor is private; the shared_ptr must exist before _listen
    // can take a weak reference.
    std::shared_ptr<VoiceCall> call(new VoiceCall(serverId, channelId, room, keyProvider, voiceKey.epoch, media));
    call->volumes_ = std::move(volumes);
    call->musicVolume_ = musicVolume;
    // The key goes in before connecting, so keys_ already holds the current epoch when _setKeysFor
    // runs below.
    call->_putKey(voiceKey.epoch, voiceKey.key);
    // Listening starts before connect, so participants arriving during connection still get their
    // keys.
    call->_listen();

    // The failure is captured and handled after the try block because co_await is not allowed
    // inside a catch handler.
    std::exception_ptr failure;
    try {
        co_await room->connect(url, token);
        const QString local = room->localParticipant()->identity();
        co_await call->_setKeysFor(local);
        for (const auto& remote : room->remoteParticipants()) co_await call->_setKeysFor(remote->identity());
        // The local participant sends with the current epoch's slot; epoch 18 selects slot 2.
        co_await keyProvider->setKeyIndex(local, keySlot(call->epoch_));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Nothing may stay connected (or subscribed) behind a failed join.
        call->left_ = true;
        try {
            co_await call->_close();
        } catch (...) {
        }
        std::rethrow_exception(failure);
    }

    // A microphone that fails to start does not fail the join: the call stays listen-only, and
    // micNote_ stops toggleMute from unmuting.
    try {
        co_await room->localParticipant()->setMicrophoneEnabled(true);
    } catch (...) {
        call->muted_ = true;
        call->micNote_ = QString::fromUtf8(kMicNote);
    }
    co_return call;
}

// Keeps at most one entry per slot, so keys_ never grows past 16; a refilled slot keeps its first
// position and the text it replaces is wiped.
void VoiceCall::_putKey(int64_t epoch, const QByteArray& key)
{
    const int slot = keySlot(epoch);
    QByteArray base64 = key.toBase64();
    QString text = QString::fromLatin1(base64);
    // The intermediate Base64 bytes are wiped once copied into the text.
    wipe(base64);
    auto held = std::find_if(keys_.begin(), keys_.end(), [slot](const auto& entry) { return entry.first == slot; });
    if (held != keys_.end()) {
        wipe(held->second);
        held->second = std::move(text);
    } else {
        keys_.emplace_back(slot, std::move(text));
    }
}

QCoro::Task<void> VoiceCall::_setKeysFor(QString identity)
{
    // Holding self keeps the call alive across the awaits even if its owner drops it meanwhile.
    auto self = shared_from_this();
    // The music participant gets only the channel-derived key in slot 0, never the group's keys.
    if (identity == kMusicBot) {
        const QString key = musicKey(channelId_);
        co_await keyProvider_->setKey(identity, key, 0);
        co_return;
    }
    // A copy: a rekey may replace a slot while this one waits.
    auto keys = keys_;
    // The scope guard wipes the copied texts however the coroutine ends, including when setKey
    // throws.
    const auto wipeCopy = qScopeGuard([&keys] {
        for (auto& [slot, key] : keys) wipe(key);
    });
    for (const auto& [slot, key] : keys) co_await keyProvider_->setKey(identity, key, slot);
}

QCoro::Task<void> VoiceCall::rekey(VoiceKeys& e2ee)
{
    auto self = shared_from_this();
    if (left_) co_return;
    // A cheap check on the known epoch avoids fetching the key when nothing changed.
    if (e2ee.epochOf(serverId_) == epoch_) co_return;
    VoiceKey next = co_await e2ee.voiceKey(serverId_, channelId_);
    Wiped wipedNext(next.key);
    // Checked again because the fetched key may still belong to the current epoch.
    if (next.epoch == epoch_) co_return;
    epoch_ = next.epoch;
    _putKey(next.epoch, next.key);
    const int slot = keySlot(epoch_);
    // The lookup cannot miss: _putKey has just filled this slot.
    QString key = std::find_if(keys_.begin(), keys_.end(), [slot](const auto& e) { return e.first == slot; })->second;
    // A copy may outlive its slot, and the last holder of a key wipes it.
    Wiped wipedCopy(key);

    // Identities are gathered before any await, so the loop works on a fixed list; older slots
    // stay set for everyone.
    std::vector<QString> identities;
    if (auto local = room_->localParticipant()) identities.push_back(local->identity());
    for (const auto& remote : room_->remoteParticipants()) {
        if (remote->identity() != kMusicBot) identities.push_back(remote->identity());
    }
    for (const auto& identity : identities) co_await keyProvider_->setKey(identity, key, slot);
    if (auto local = room_->localParticipant()) {
        const QString identity = local->identity();
        // Switching the sending index last means every identity already holds the new key when
        // local frames start using it.
        co_await keyProvider_->setKeyIndex(identity, slot);
    }
}

QCoro::Task<void> VoiceCall::leave()
{
    auto self = shared_from_this();
    // Marked left before closing, so the disconnect event this triggers does not count as a drop.
    left_ = true;
    co_await _close();
}

QCoro::Task<void> VoiceCall::_close()
{
    auto self = shared_from_this();
    // A second call returns at once, even while the first is still awaiting.
    if (closed_) co_return;
    closed_ = true;
    std::exception_ptr failure;
    try {
        // Errors from cancelling or disconnecting are held so dispose still runs, then rethrown
        // after cleanup.
        if (listener_) co_await listener_->cancel();
        co_await room_->disconnect();
    } catch (...) {
        failure = std::current_exception();
    }
    // Disposed even when the disconnection failed: the room is done with.
    co_await room_->dispose();
    // Dropping the listener after dispose ends event delivery to this call.
    listener_.reset();
    if (failure) std::rethrow_exception(failure);
}

void VoiceCall::_listen()
{
    // A weak reference, so the listener does not keep the call alive; events after its destruction
    // are ignored.
    std::weak_ptr<VoiceCall> weak = weak_from_this();
    listener_ = room_->createListener([weak](const media::RoomEvent& event) {
        if (auto self = weak.lock()) self->_onEvent(event);
    });
}

void VoiceCall::_onEvent(const media::RoomEvent& event)
{
    std::visit(Overloaded{
                   [this](const media::ActiveSpeakersChanged& e) {
                       // The set is replaced, not merged, and holds user ids, so several speaking
                       // devices of one user give one entry.
                       speaking_.clear();
                       for (const auto& speaker : e.speakers) speaking_.insert(userIdOf(speaker->identity()));
                       notify();
                   },
                   [this](const media::ParticipantConnected& e) {
                       const QString identity = e.participant->identity();
                       if (identity != kMusicBot && media_.sounds) media_.sounds->join();
                       // Keys are installed in the background; notify follows once they are set.
                       unawaited(_participantConnected(identity), "voice: participant keys");
                   },
                   [this](const media::ParticipantDisconnected& e) {
                       if (e.participant->identity() != kMusicBot && media_.sounds) media_.sounds->leave();
                       notify();
                   },
                   [this](const media::TrackMuted&) { notify(); },
                   [this](const media::TrackUnmuted&) { notify(); },
                   [this](const media::TrackPublished&) { notify(); },
                   [this](const media::TrackUnpublished&) { notify(); },
                   [this](const media::TrackUnsubscribed&) { notify(); },
                   [this](const media::TrackSubscribed&) {
                       notify();
                       // A newly subscribed track starts without the call's settings, so volumes
                       // are reapplied to all tracks.
                       unawaited(_applyAudio(), "voice: apply audio");
                   },
                   [this](const media::LocalTrackUnpublished& e) {
                       // Clears sharing when the screen share ends outside stopShare.
                       if (e.publication && e.publication->source() == media::TrackSource::screenShareVideo
                           && sharing_) {
                           sharing_ = false;
                           notify();
                       }
                   },
                   [this](const media::RoomDisconnected&) {
                       // Repeated disconnect events are handled once.
                       if (disconnectSeen_) return;
                       disconnectSeen_ = true;
                       if (left_) return;
                       left_ = true;
                       if (onDropped) onDropped();
                       // The room left us; let go of it all the same.
                       unawaited(_close(), "voice: close a dropped room");
                   },
               },
               event);
}

QCoro::Task<void> VoiceCall::_participantConnected(QString identity)
{
    auto self = shared_from_this();
    co_await _setKeysFor(identity);
    notify();
}

// Volume precedence per remote participant: the music participant uses musicVolume_, a muted user
// gets 0, then the per-user volume, else 1.0. For a muted user sharing with sound at streamVolume_
// 0.5, the microphone track is disabled and the share audio plays at 0.5.
QCoro::Task<void> VoiceCall::_applyAudio()
{
    auto self = shared_from_this();
    for (const auto& participant : room_->remoteParticipants()) {
        const QString identity = participant->identity();
        const QString userId = userIdOf(identity);
        double volume = 1.0;
        if (identity == kMusicBot) {
            volume = musicVolume_;
        } else if (mutedUsers_.contains(userId)) {
            volume = 0;
        } else if (auto it = volumes_.find(userId); it != volumes_.end()) {
            volume = it->second;
        }
        for (const auto& publication : participant->trackPublications()) {
            if (publication->kind() != media::TrackKind::audio) continue;
            auto track = std::dynamic_pointer_cast<media::RemoteAudioTrack>(publication->track());
            if (!track) continue;
            // Screen-share sound follows its own slider, whatever the per-user mute.
            const double trackVolume =
                publication->source() == media::TrackSource::screenShareAudio ? streamVolume_ : volume;
            // Deafening or a zero volume disables the track instead of setting volume 0.
            if (deafened_ || trackVolume == 0) {
                co_await track->disable();
                continue;
            }
            co_await track->enable();
            try {
                // A failed volume change is ignored, leaving the track enabled at its previous
                // level.
                co_await track->setVolume(trackVolume);
            } catch (...) {
            }
        }
    }
}

QCoro::Task<void> VoiceCall::toggleMute()
{
    auto self = shared_from_this();
    // Does nothing while the microphone is unavailable.
    if (micNote_) co_return;
    // State flips and listeners are notified before the microphone call is awaited.
    muted_ = !muted_;
    notify();
    const bool on = !muted_;
    co_await room_->localParticipant()->setMicrophoneEnabled(on);
}

QCoro::Task<void> VoiceCall::toggleDeafen()
{
    auto self = shared_from_this();
    deafened_ = !deafened_;
    notify();
    co_await _applyAudio();
    // Deafening mutes; undeafening leaves the microphone as it is.
    if (deafened_ && !muted_ && !micNote_) co_await toggleMute();
}

// Keyed by user id, so each device of that user gets the same volume.
QCoro::Task<void> VoiceCall::setVolume(QString userId, double volume)
{
    auto self = shared_from_this();
    volumes_[userId] = volume;
    notify();
    co_await _applyAudio();
}

QCoro::Task<void> VoiceCall::setMutedUsers(std::set<QString> userIds)
{
    auto self = shared_from_this();
    mutedUsers_ = std::move(userIds);
    notify();
    co_await _applyAudio();
}

QCoro::Task<void> VoiceCall::setMusicVolume(double volume)
{
    auto self = shared_from_this();
    musicVolume_ = volume;
    notify();
    co_await _applyAudio();
}

QCoro::Task<void> VoiceCall::setStreamVolume(double volume)
{
    auto self = shared_from_this();
    streamVolume_ = volume;
    notify();
    co_await _applyAudio();
}

QCoro::Task<void> VoiceCall::startShare(ShareQuality quality, std::optional<QString> sourceId, bool withSound)
{
    auto self = shared_from_this();
    media::ScreenShareCaptureOptions options;
    options.params = parameters(quality);
    options.sourceId = std::move(sourceId);
    options.maxFrameRate = 30;
    options.captureScreenAudio = withSound;
    co_await room_->localParticipant()->setScreenShareEnabled(true, options);
    // Marked sharing only after enabling succeeds; stopShare clears the flag before awaiting.
    sharing_ = true;
    notify();
}

QCoro::Task<void> VoiceCall::stopShare()
{
    auto self = shared_from_this();
    sharing_ = false;
    notify();
    co_await room_->localParticipant()->setScreenShareEnabled(false);
}

QCoro::Task<void> VoiceCall::setStreamQuality(SharedStream stream, std::optional<media::VideoQuality> quality)
{
    auto self = shared_from_this();
    // An empty quality asks for high.
    co_await stream.publication->setVideoQuality(quality.value_or(media::VideoQuality::high));
}

// One entry per screen-share video publication of each remote participant, including unsubscribed
// ones whose track is still null.
std::vector<SharedStream> VoiceCall::streams() const
{
    std::vector<SharedStream> out;
    for (const auto& participant : room_->remoteParticipants()) {
        for (const auto& publication : participant->trackPublications()) {
            if (publication->source() != media::TrackSource::screenShareVideo) continue;
            const QString name = participant->name();
            out.push_back(
                {userIdOf(participant->identity()), name.isEmpty() ? QStringLiteral("someone") : name, publication});
        }
    }
    return out;
}

// Lists user ids of remote participants, music participant excepted, with no unmuted microphone
// publication; having no microphone publication at all counts as off.
std::set<QString> VoiceCall::micOff() const
{
    std::set<QString> out;
    for (const auto& participant : room_->remoteParticipants()) {
        if (participant->identity() == kMusicBot) continue;
        const auto publications = participant->trackPublications();
        const bool live = std::any_of(publications.begin(), publications.end(), [](const auto& p) {
            return p->source() == media::TrackSource::microphone && !p->muted();
        });
        if (!live) out.insert(userIdOf(participant->identity()));
    }
    return out;
}

bool VoiceCall::canShare()
{
    // Sharing is refused only where the product type is android or ios.
    const QString os = QSysInfo::productType();
    return os != QLatin1String("android") && os != QLatin1String("ios");
}

}  // namespace velmarth
