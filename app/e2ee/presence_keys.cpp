// Keys every member device of a server's group derives on its own and the
// service cannot: the presence key that seals what a user plays, and the
// voice frame keys of each channel. Both are MLS exporter secrets of the
// current epoch (RFC 9420 section 8.5), so a group change replaces them.
#include "mls_e2ee.h"

#include "payloads.h"
#include "clock.h"
#include "secret_bytes.h"

#include <algorithm>

namespace velmarth {

namespace {

constexpr uint32_t kSecretLength = 32;

}  // namespace

std::optional<PresenceKey> MlsE2ee::presenceKey(const QString& serverId)
{
    if (!hasServer(serverId)) return std::nullopt;
    QByteArray key =
        _device->exportSecret(serverId, QString::fromLatin1(kPresenceLabel), serverId.toUtf8(), kSecretLength);
    return PresenceKey{_device->epoch(serverId), std::move(key)};
}

std::optional<SealedPresence> MlsE2ee::sealPresence(const QString& serverId, const std::optional<Activity>& activity)
{
    auto key = presenceKey(serverId);
    if (!key) return std::nullopt;
    Wiped wiped(key->key);

    Json plain = Json::object();
    plain["game"] = activity ? Json(activity->game.toStdString()) : Json(nullptr);
    plain["since"] = activity ? Json(activity->since.toIso8601().toStdString()) : Json(nullptr);
    const std::string text = plain.dump();
    QByteArray sealed = CryptoLib::api().seal(key->key, QByteArray::fromStdString(text));
    return SealedPresence{std::move(sealed), key->epoch};
}

std::optional<Activity> MlsE2ee::openPresence(const QString& serverId, int64_t epoch, const QByteArray& data)
{
    // A failure to derive the key reaches the caller; every fault of the
    // blob itself only means "no presence".
    auto key = presenceKey(serverId);
    if (!key) return std::nullopt;
    Wiped wiped(key->key);
    // Another epoch's presence is dropped, not tried with this epoch's key.
    if (key->epoch != epoch) return std::nullopt;

    std::optional<PresencePayload> presence;
    try {
        presence = readPresencePayload(CryptoLib::api().open(key->key, data));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!presence) return std::nullopt;
    return Activity{presence->game, presence->since ? *presence->since : _clock->now()};
}

QCoro::Task<VoiceKey> MlsE2ee::voiceKey(QString serverId, QString channelId)
{
    auto keep = weak_from_this().lock();
    std::function<QCoro::Task<VoiceKey>()> derive = [this, serverId, channelId]() -> QCoro::Task<VoiceKey> {
        if (!hasServer(serverId))
            throw E2eeException(QStringLiteral("This device hasn't been added to the encrypted group yet"));
        // The key of the newest epoch this device can reach.
        co_await _syncLocked(serverId);
        if (!hasServer(serverId)) throw E2eeException(QStringLiteral("You were removed"));
        QByteArray key =
            _device->exportSecret(serverId, QString::fromLatin1(kVoiceLabel), channelId.toUtf8(), kSecretLength);
        co_return VoiceKey{_device->epoch(serverId), std::move(key)};
    };
    co_return co_await _locked<VoiceKey>(serverId, derive);
}

}  // namespace velmarth
