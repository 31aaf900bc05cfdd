// Keys every member device of a server's group derives on its own and the
// service cannot: the presence key that seals what a user plays, and the
// voice frame keys of each channel. Both are MLS exporter secrets of the
// current epoch (RFC 9420 section 8.5), so a group change replaces them.
#include "e2ee/mls_e2ee.h"

#include "platform/clock.h"
#include "secret_bytes.h"

#include <algorithm>

namespace velmarth {

namespace {

constexpr uint32_t kSecretLength = 32;
// Longer game names are cut, counted in UTF-16 code units.
constexpr qsizetype kMaxGameLength = 64;

} // namespace

std::optional<PresenceKey> MlsE2ee::presenceKey(const QString& serverId)
{
    if (!hasServer(serverId))
        return std::nullopt;
    QByteArray key = _device->exportSecret(serverId, QString::fromLatin1(kPresenceLabel), serverId.toUtf8(),
                                           kSecretLength);
    return PresenceKey{_device->epoch(serverId), std::move(key)};
}

std::optional<SealedPresence> MlsE2ee::sealPresence(const QString& serverId, const std::optional<Activity>& activity)
{
    auto key = presenceKey(serverId);
    if (!key)
        return std::nullopt;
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
    if (!key)
        return std::nullopt;
    Wiped wiped(key->key);
    // Another epoch's presence is dropped, not tried with this epoch's key.
    if (key->epoch != epoch)
        return std::nullopt;

    QString game;
    std::optional<std::string> since;
    try {
        const QByteArray plain = CryptoLib::api().open(key->key, data);
        // The parser rejects text that is not UTF-8.
        const Json json = Json::parse(plain.begin(), plain.end());
        if (!json.is_object())
            return std::nullopt;
        const auto gameField = json.find("game");
        const auto sinceField = json.find("since");
        if (gameField != json.end() && !gameField->is_null()) {
            if (!gameField->is_string())
                return std::nullopt;
            game = QString::fromStdString(gameField->get<std::string>());
        }
        if (sinceField != json.end() && !sinceField->is_null()) {
            if (!sinceField->is_string())
                return std::nullopt;
            since = sinceField->get<std::string>();
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }

    if (game.trimmed().isEmpty())
        return std::nullopt;
    if (game.size() > kMaxGameLength) {
        // Never keep half of a character outside the basic plane.
        const bool splitsPair = game.at(kMaxGameLength - 1).isHighSurrogate();
        game.truncate(splitsPair ? kMaxGameLength - 1 : kMaxGameLength);
    }
    std::optional<UtcTime> started = since ? UtcTime::parse(*since) : std::nullopt;
    return Activity{game, started ? *started : _clock->now()};
}

QCoro::Task<VoiceKey> MlsE2ee::voiceKey(QString serverId, QString channelId)
{
    auto keep = weak_from_this().lock();
    std::function<QCoro::Task<VoiceKey>()> derive = [this, serverId, channelId]() -> QCoro::Task<VoiceKey> {
        if (!hasServer(serverId))
            throw E2eeException(QStringLiteral("This device hasn't been added to the encrypted group yet"));
        // The key of the newest epoch this device can reach.
        co_await _syncLocked(serverId);
        if (!hasServer(serverId))
            throw E2eeException(QStringLiteral("You were removed"));
        QByteArray key = _device->exportSecret(serverId, QString::fromLatin1(kVoiceLabel), channelId.toUtf8(),
                                               kSecretLength);
        co_return VoiceKey{_device->epoch(serverId), std::move(key)};
    };
    co_return co_await _locked<VoiceKey>(serverId, derive);
}

} // namespace velmarth
