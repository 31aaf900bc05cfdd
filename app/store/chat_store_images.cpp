// Sending images and showing the images of messages.
#include "chat_store.h"

#include "api.h"
#include "secret_json.h"
#include "image_cache.h"
#include "image_standing.h"
#include "prepare_image.h"
#include "replies.h"

#include <QPointer>
#include <QScopeGuard>

#include <functional>
#include <stdexcept>

namespace velmarth {

using store_detail::serverPath;

namespace {

E2eeException encryptionUnavailable(const std::optional<QString>& startFailure)
{
    return E2eeException(startFailure.value_or(QStringLiteral("Encryption isn't available on this device")));
}

}  // namespace

QCoro::Task<void> ChatStore::sendImage(QByteArray bytes)
{
    if (!channel) co_return;
    if (!e2ee) throw encryptionUnavailable(e2eeError);
    const std::shared_ptr<E2ee> encryption = e2ee;
    const QString serverId = channel->serverId;
    const QString channelId = channel->id;
    QPointer<ChatStore> self(this);
    const uint64_t session = sessionGeneration_;

    PreparedImage prepared = co_await prepareImage(std::move(bytes));
    // Every copy of the picture but the cache's is wiped when this ends.
    Wiped wipedJpeg(prepared.jpeg);
    // Signed out meanwhile: the image is not the next account's to send.
    if (!self || session != sessionGeneration_) co_return;

    Json body = Json::object();
    const auto wipeBody = qScopeGuard([&body] { e2ee_detail::wipeStrings(body); });
    body["channel_id"] = channelId.toStdString();
    QByteArray base64 = prepared.jpeg.toBase64();
    body["image"] = std::string(base64.constData(), size_t(base64.size()));
    wipe(base64);
    const Json reply = co_await api->post(serverPath(serverId) + QStringLiteral("/images/check"), body);
    if (!self || session != sessionGeneration_) co_return;

    const JsonReader r(reply);
    const Json status = r.object("status", [](const Json& v) {
        if (!v.is_object()) throw FormatError("", "expected an object");
        return v;
    });
    // A refusal still carries the new standing: a warning, pause or
    // revocation shows at once.
    const ImageStanding base = imageStanding ? *imageStanding : ImageStanding{};
    imageStanding = std::make_shared<const ImageStanding>(base.update(status));
    notifyListeners();

    const auto allowed = reply.find("allowed");
    if (allowed == reply.end() || !allowed->is_boolean() || !allowed->get<bool>())
        throw ImageBlocked(r.textOr("message", QString()));

    const MessageImage sent = co_await encryption->sendImage(serverId, channelId, prepared.jpeg, prepared.width,
                                                             prepared.height, r.text("ticket"));
    // Signed out meanwhile: the new session's cache is not ours to fill.
    if (!self || e2ee != encryption) co_return;
    // Keyed by what the send answered, not by the channel's newest image,
    // which may be someone else's synced in the meantime.
    imageCache[sent.attachment] = finishedImage(prepared.jpeg);
    _showEncryptedMessages(serverId);
}

QCoro::Task<void> ChatStore::loadImageStanding()
{
    QPointer<ChatStore> self(this);
    const uint64_t session = sessionGeneration_;
    const Json reply = co_await api->get(QStringLiteral("/me/images"));
    if (!self || session != sessionGeneration_) co_return;
    imageStanding = std::make_shared<const ImageStanding>(ImageStanding::fromJson(reply));
    notifyListeners();
}

QCoro::Task<QByteArray> ChatStore::imageFor(MessageImage image)
{
    if (!current) throw std::logic_error("imageFor: no server is open");
    const QString serverId = current->summary.id;
    const std::shared_ptr<E2ee> encryption = e2ee;
    QPointer<ChatStore> self(this);
    const std::optional<QString> startFailure = e2eeError;
    // Named, not temporaries inside the co_await: GCC 12 destroys captured
    // temporaries of a co_await expression twice.
    std::function<QCoro::Task<QByteArray>()> fetch = [encryption, serverId, image,
                                                      startFailure]() -> QCoro::Task<QByteArray> {
        if (!encryption) throw encryptionUnavailable(startFailure);
        co_return co_await encryption->openImage(serverId, image);
    };
    std::function<bool()> cacheAlive = [self] { return !self.isNull(); };
    QByteArray bytes = co_await sharedImageFetch(imageCache, image.attachment, std::move(fetch), std::move(cacheAlive));
    co_return bytes;
}

}  // namespace velmarth
