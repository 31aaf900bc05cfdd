// The chat pane's message actions and what they read of the open server.
#include "chat_store.h"

#include "api.h"

#include <QPointer>

namespace velmarth {

bool ChatStore::canChatInCurrentServer() const
{
    // True only with an open server that is marked encrypted, a running encryption object, and
    // this device already in that server's group; an unencrypted server never allows chatting.
    return current && current->summary.encrypted && e2ee && e2ee->hasServer(current->summary.id);
}

std::optional<int64_t> ChatStore::currentEpoch() const
{
    if (!current || !e2ee) return std::nullopt;
    const int64_t epoch = e2ee->epochOf(current->summary.id);
    // A negative epoch from e2ee means none is known and is reported as nullopt.
    if (epoch < 0) return std::nullopt;
    return epoch;
}

QCoro::Task<void> ChatStore::sendMessage(QString text)
{
    // Without a selected channel the send is silently skipped; without encryption it throws, with
    // the recorded start failure if there is one.
    if (!channel) co_return;
    if (!e2ee) throw E2eeException(e2eeError.value_or(QStringLiteral("Encryption isn't available on this device")));
    // Holding its own shared_ptr keeps the encryption object alive across the await even if `e2ee`
    // is reset meanwhile.
    const std::shared_ptr<E2ee> encryption = e2ee;
    const QString serverId = channel->serverId;
    const QString channelId = channel->id;
    QPointer<ChatStore> self(this);
    co_await encryption->send(serverId, channelId, text);
    // Messages are refreshed for the server captured before sending, not for whatever is open now.
    if (self) _showEncryptedMessages(serverId);
}

QCoro::Task<void> ChatStore::editMessage(Message message, QString text)
{
    if (!current || !e2ee)
        throw E2eeException(e2eeError.value_or(QStringLiteral("Encryption isn't available on this device")));
    const std::shared_ptr<E2ee> encryption = e2ee;
    const QString serverId = current->summary.id;
    QPointer<ChatStore> self(this);
    co_await encryption->editMessage(serverId, message, text);
    if (self) _showEncryptedMessages(serverId);
}

QCoro::Task<void> ChatStore::deleteMessage(Message message)
{
    if (!current || !e2ee)
        throw E2eeException(e2eeError.value_or(QStringLiteral("Encryption isn't available on this device")));
    const std::shared_ptr<E2ee> encryption = e2ee;
    const QString serverId = current->summary.id;
    QPointer<ChatStore> self(this);
    co_await encryption->deleteMessage(serverId, message);
    if (self) _showEncryptedMessages(serverId);
}

QCoro::Task<void> ChatStore::reportMessage(Message message, QString reason)
{
    if (!current) co_return;
    Json body = Json::object();
    body["channel_id"] = message.channelId.toStdString();
    body["seq"] = message.seq;
    body["author_id"] = message.authorId.toStdString();
    // An image never leaves the group in plain.
    body["content"] = message.image ? std::string("[image]") : message.content.toStdString();
    body["reason"] = reason.toStdString();
    // The server id is escaped as one path segment, as serverPath does elsewhere.
    const QString path = QStringLiteral("/servers/") + pathSegment(current->summary.id) + QStringLiteral("/reports");
    co_await api->post(path, body);
}

}  // namespace velmarth
