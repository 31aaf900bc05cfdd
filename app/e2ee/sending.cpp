// Texts, images, edits and deletions of an encrypted server: each becomes one
// MLS application message of the server's group, posted to its log.
#include "mls_e2ee.h"

#include "api.h"
#include "payloads.h"
#include "secret_json.h"
#include "service_paths.h"
#include "clock.h"
#include "secret_bytes.h"

#include <QScopeGuard>

#include <algorithm>

namespace velmarth {

namespace {

using e2ee_detail::serverPath;

// The server's answer to a post into its log.
int64_t seqOf(const Json& reply) { return JsonReader(reply).integer("seq"); }

// The sentence of a failed post, ending in a full stop.
std::string textOf(const std::exception_ptr& failure)
{
    QString text;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        text = failureText(e);
    }
    if (!text.endsWith(u'.')) text += u'.';
    return text.toStdString();
}

// Statuses of a gateway in front of the service (bad gateway, unavailable,
// timed out): they say nothing about whether the request got through.
bool gatewayFailure(int status) { return status == 502 || status == 503 || status == 504; }

// DELETE that counts "already gone" as done.
QCoro::Task<void> deleteIgnoringMissing(ApiClient& api, QString path)
{
    try {
        co_await api.del(path);
    } catch (const ApiException& e) {
        if (e.statusCode() != 404) throw;
    }
}

}  // namespace

MlsE2ee::Unconfirmed::Unconfirmed(QString channel, QByteArray message, QByteArray plain, UtcTime at)
    : channelId(std::move(channel)), data(std::move(message)), payload(std::move(plain)), createdAt(at)
{}

MlsE2ee::Unconfirmed::~Unconfirmed() { wipe(payload); }

QCoro::Task<void> MlsE2ee::_sendPayload(QString serverId, QString channelId, Json payload)
{
    // The plaintext (an image's key among it) is wiped once encrypted.
    const auto wipePayload = qScopeGuard([&payload] { e2ee_detail::wipeStrings(payload); });
    if (!hasServer(serverId))
        throw E2eeException(QStringLiteral("This device hasn't been added to the encrypted chat yet"));
    // The message must be made in the newest epoch this device can reach.
    // What the sync applied is stored by the save after encrypting.
    const bool synced = co_await _syncLocked(serverId, false);
    if (!hasServer(serverId)) throw E2eeException(QStringLiteral("You were removed"));

    // Receivers hold the payload's channel to the log entry's: it goes last.
    payload.erase("channel_id");
    payload["channel_id"] = channelId.toStdString();
    QByteArray plain = e2ee_detail::dumpInPlace(payload);
    Wiped wipedPlain(plain);
    QByteArray ciphertext;
    int64_t epoch = 0;
    std::exception_ptr failure;
    try {
        ciphertext = _device->encrypt(serverId, plain);
        epoch = _device->epoch(serverId);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (synced) {
            try {
                co_await _save();
            } catch (...) {
            }
        }
        std::rethrow_exception(failure);
    }

    // The sending ratchet has moved: store it before the message leaves, or a
    // restart would reuse its key. The post goes with it, so that a restart
    // still knows it if the reply never comes. Posts kept from earlier sends
    // stay: the log may still show them.
    const auto givenUp = std::make_shared<bool>(false);
    {
        Unconfirmed posted(channelId, ciphertext, plain, _clock->now());
        posted.givenUp = givenUp;
        _unconfirmed[serverId].push_back(std::move(posted));
    }
    try {
        co_await _save();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        _takeUnconfirmed(serverId, ciphertext);
        std::rethrow_exception(failure);
    }

    Json body = Json::object();
    body["epoch"] = epoch;
    body["channel_id"] = channelId.toStdString();
    body["data"] = ciphertext.toBase64().toStdString();
    const QString path = serverPath(serverId) + QStringLiteral("/mls/messages");
    ApiClient& api = _serviceApi();
    std::optional<int64_t> seq;
    bool mayHaveArrived = true;
    try {
        const Json reply = co_await api.post(path, body);
        seq = seqOf(reply);
    } catch (const ApiException& e) {
        // A gateway in front of the service answers these without knowing
        // whether the service stored the post; anything else is the service's
        // own refusal.
        mayHaveArrived = gatewayFailure(e.statusCode());
        failure = std::current_exception();
    } catch (const NetworkError& e) {
        mayHaveArrived = e.mayHaveArrived();
        failure = std::current_exception();
    } catch (...) {
        // A reply without a readable "seq": the service took the post.
        failure = std::make_exception_ptr(NetworkError("The service's answer couldn't be read"));
    }
    if (seq) {
        std::optional<Message> own;
        if (std::optional<Unconfirmed> posted = _takeUnconfirmed(serverId, ciphertext))
            own = _confirmPosted(serverId, *posted, *seq);
        if (auto held = _histories.find(serverId); own && held != _histories.end())
            held->second.messages.push_back(std::move(*own));
        co_return;
    }
    if (!mayHaveArrived) {
        _takeUnconfirmed(serverId, ciphertext);
        std::rethrow_exception(failure);
    }

    // The service may have stored it: the log tells. Reading it applies the
    // post at its place if it is there (and keeps it until some later read
    // tells, if the log cannot be read now).
    bool caughtUp = false;
    try {
        co_await _syncLocked(serverId);
        caughtUp = true;
    } catch (...) {
    }
    // A repair had to drop it: whether it arrived can no longer be told.
    if (*givenUp) std::rethrow_exception(failure);
    if (!hasServer(serverId)) {
        _takeUnconfirmed(serverId, ciphertext);
        throw E2eeException(QStringLiteral("You were removed"));
    }
    const auto kept = _unconfirmed.find(serverId);
    const bool stillKept = kept != _unconfirmed.end()
                           && std::any_of(kept->second.begin(), kept->second.end(),
                                          [&](const Unconfirmed& p) { return p.data == ciphertext; });
    if (!stillKept) co_return;
    if (!caughtUp) {
        throw NetworkError(textOf(failure) + " If it reached the service, it shows here once the connection is back.");
    }
    // Not in the log: it never arrived.
    _takeUnconfirmed(serverId, ciphertext);
    std::rethrow_exception(failure);
}

std::optional<MlsE2ee::Unconfirmed> MlsE2ee::_takeUnconfirmed(const QString& serverId, const QByteArray& data)
{
    const auto kept = _unconfirmed.find(serverId);
    if (kept == _unconfirmed.end()) return std::nullopt;
    auto& posts = kept->second;
    const auto it = std::find_if(posts.begin(), posts.end(), [&](const Unconfirmed& p) { return p.data == data; });
    if (it == posts.end()) return std::nullopt;
    std::optional<Unconfirmed> taken(std::move(*it));
    posts.erase(it);
    if (posts.empty()) _unconfirmed.erase(kept);
    return taken;
}

std::optional<Message> MlsE2ee::_confirmPosted(const QString& serverId, const Unconfirmed& posted, int64_t seq)
{
    const LogPayload payload = readLogPayload(posted.payload, posted.channelId);
    using Kind = LogPayload::Kind;
    switch (payload.kind) {
    case Kind::message:
    case Kind::image:
        return Message{.id = _messageId(serverId, seq),
                       .channelId = posted.channelId,
                       .authorId = _user.id,
                       .authorUsername = _user.username,
                       .content = payload.text,
                       .createdAt = posted.createdAt,
                       .seq = seq,
                       .edited = false,
                       .image = payload.image};
    case Kind::edit: {
        const QString text = payload.text;
        _replace(serverId, payload.target, [&text](const Message& held) { return held.copyWith(text); });
        return std::nullopt;
    }
    case Kind::deletion:
        if (auto held = _histories.find(serverId); held != _histories.end())
            std::erase_if(held->second.messages, [&](const Message& m) { return m.seq == payload.target; });
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

QCoro::Task<void> MlsE2ee::send(QString serverId, QString channelId, QString text)
{
    auto keep = weak_from_this().lock();
    std::function<QCoro::Task<void>()> task = [this, serverId, channelId, text]() -> QCoro::Task<void> {
        Json payload = Json::object();
        payload["type"] = "message";
        payload["text"] = text.toStdString();
        co_await _sendPayload(serverId, channelId, payload);
        co_await _save();
    };
    co_await _locked<void>(serverId, task);
}

QCoro::Task<MessageImage> MlsE2ee::sendImage(QString serverId, QString channelId, QByteArray jpeg, int64_t width,
                                             int64_t height, QString ticket)
{
    auto keep = weak_from_this().lock();
    // The picture is held here alone, and wiped once sealed.
    Wiped wipedJpeg(jpeg);
    std::function<QCoro::Task<MessageImage>()> task = [this, serverId, channelId, &jpeg, width, height,
                                                       ticket]() -> QCoro::Task<MessageImage> {
        // One fresh key per image; only its holders in the group can open the blob.
        CryptoLibApi& lib = CryptoLib::api();
        QByteArray key = lib.newVaultKey();
        Wiped wipedKey(key);
        const QByteArray sealed = lib.seal(key, jpeg);
        wipe(jpeg);

        const QString path = serverPath(serverId) + QStringLiteral("/attachments");
        ApiClient::Query query{{QStringLiteral("ticket"), ticket}, {QStringLiteral("channel_id"), channelId}};
        const Json uploaded = co_await _serviceApi().postBytes(path, sealed, query);

        QByteArray keyText = key.toBase64();
        Wiped wipedKeyText(keyText);
        MessageImage image{.attachment = JsonReader(uploaded).text("id"),
                           .key = QString::fromLatin1(keyText),
                           .width = width,
                           .height = height};
        Json imageKeys = image.toJson();
        const auto wipeKeys = qScopeGuard([&imageKeys] { e2ee_detail::wipeStrings(imageKeys); });
        Json payload = Json::object();
        // Room for all of it, the channel too: growing, the list would copy the key.
        payload.get_ref<Json::object_t&>().reserve(imageKeys.size() + 2);
        payload["type"] = "image";
        for (const auto& [name, value] : imageKeys.items()) payload[name] = value;
        co_await _sendPayload(serverId, channelId, std::move(payload));
        co_await _save();
        co_return image;
    };
    co_return co_await _locked<MessageImage>(serverId, task);
}

QCoro::Task<QByteArray> MlsE2ee::openImage(QString serverId, MessageImage image)
{
    auto keep = weak_from_this().lock();
    // The attachment id comes from another member's payload: one path segment.
    const QString path = serverPath(serverId) + QStringLiteral("/attachments/") + pathSegment(image.attachment);
    const QByteArray sealed = co_await _serviceApi().getBytes(path);
    const QByteArray key = QByteArray::fromBase64(image.key.toLatin1());
    co_return CryptoLib::api().open(key, sealed);
}

QCoro::Task<void> MlsE2ee::editMessage(QString serverId, Message message, QString text)
{
    auto keep = weak_from_this().lock();
    std::function<QCoro::Task<void>()> task = [this, serverId, message, text]() -> QCoro::Task<void> {
        if (message.authorId != _user.id) throw E2eeException(QStringLiteral("You can only edit your own messages"));
        Json payload = Json::object();
        payload["type"] = "edit";
        payload["target"] = message.seq;
        payload["text"] = text.toStdString();
        co_await _sendPayload(serverId, message.channelId, payload);
        co_await _save();
    };
    co_await _locked<void>(serverId, task);
}

QCoro::Task<void> MlsE2ee::deleteMessage(QString serverId, Message message)
{
    auto keep = weak_from_this().lock();
    std::function<QCoro::Task<void>()> task = [this, serverId, message]() -> QCoro::Task<void> {
        if (message.authorId != _user.id) {
            const QString me = _user.id;
            const bool admin = co_await _isAdmin(serverId, me);
            if (!admin) throw E2eeException(QStringLiteral("You can't delete other people's messages"));
        }
        Json payload = Json::object();
        payload["type"] = "delete";
        payload["target"] = message.seq;
        // Once posted the local copy is gone, even if the clean-up fails.
        co_await _sendPayload(serverId, message.channelId, payload);
        co_await _save();

        const QString base = serverPath(serverId);
        const QString entry = base + QStringLiteral("/mls/messages/") + QString::number(message.seq);
        co_await deleteIgnoringMissing(_serviceApi(), entry);
        if (message.image) {
            const QString attachment = base + QStringLiteral("/attachments/") + pathSegment(message.image->attachment);
            co_await deleteIgnoringMissing(_serviceApi(), attachment);
        }
    };
    co_await _locked<void>(serverId, task);
}

}  // namespace velmarth
