/*
 * Keeps the store's live event socket. It opens a WebSocket, sends an auth frame once connected,
 * and dispatches each JSON text frame by its "type" to updates of channels, categories, members,
 * presence, voice, music and encrypted messages. After a disconnect or error, the socket is
 * deleted and a new one is opened 3 seconds later while a token remains. Each "ready" after the
 * first, and every "resync" event, runs `_resync`. It clears the message cache, reloads the
 * servers, the open server, its channel and members, and then starts encryption housekeeping. The
 * signal connections of one socket are held in one subscription, so the first close cancels them
 * together.
 */
#include "chat_store.h"

#include "api.h"
#include "async.h"
#include "replies.h"
#include "clock.h"

#include <QPointer>
#include <QWebSocket>

namespace velmarth {

namespace {

// Delay between a close and the next connection attempt.
constexpr std::chrono::seconds kReconnectAfter{3};

}  // namespace

// With no token, the frame carries JSON null rather than omitting the key.
QByteArray authFrame(const std::optional<QString>& token)
{
    // Key order is part of the protocol.
    Json frame = Json::object();
    frame["type"] = "auth";
    frame["token"] = token ? Json(token->toStdString()) : Json(nullptr);
    frame["app_version"] = kAppVersion;
    return QByteArray::fromStdString(frame.dump());
}

void ChatStore::_connectSocket()
{
    // Closing first keeps at most one socket open per store.
    _closeSocket();
    // Parented to the store, so it goes with the store if never closed.
    auto* ws = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    socket = ws;

    SocketSubscription subscription;
    subscription.connections.push_back(connect(ws, &QWebSocket::connected, this, [this, ws] {
        // A socket replaced before it connected sends no auth frame.
        if (socket == ws) ws->sendTextMessage(QString::fromUtf8(authFrame(api->token)));
    }));
    subscription.connections.push_back(
        connect(ws, &QWebSocket::textMessageReceived, this, [this](const QString& frame) { _onSocketEvent(frame); }));
    // Binary frames carry nothing for us; they are ignored.
    auto ended = [this] {
        // The first end or error cancels the listener, so one close is
        // handled once even when both signals come.
        if (socketSubscription) {
            socketSubscription->cancel();
            socketSubscription.reset();
        }
        _onSocketClosed();
    };
    subscription.connections.push_back(connect(ws, &QWebSocket::disconnected, this, ended));
    subscription.connections.push_back(
        connect(ws, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, ended));
    socketSubscription = std::move(subscription);

    // Opened only after every handler is connected, so no early signal is missed.
    ws->open(api->webSocketUri());
}

void ChatStore::_onSocketClosed()
{
    // This may run inside the socket's own signal, so deletion is deferred to the event loop.
    if (socket) {
        socket->deleteLater();
        socket = nullptr;
    }
    socketSubscription.reset();
    online = false;
    notifyListeners();
    // No token means signed out, so no reconnect is scheduled.
    if (!api->token) return;
    // Cancelling keeps a later close from stacking a second pending reconnect.
    if (reconnectTimer) reconnectTimer->cancel();
    reconnectTimer = clock_->singleShot(kReconnectAfter, [this] { _connectSocket(); });
}

void ChatStore::_onSocketEvent(const QString& frame)
{
    // Parsed without exceptions: text that is not JSON, or not an object, is dropped silently.
    const Json event = Json::parse(frame.toStdString(), nullptr, /*allow_exceptions=*/false);
    if (event.is_discarded() || !event.is_object()) return;
    const auto typeIt = event.find("type");
    if (typeIt == event.end() || !typeIt->is_string()) return;
    const std::string type = typeIt->get<std::string>();

    // A payload of the wrong shape drops this event; the socket stays open.
    try {
        const JsonReader r(event);
        const auto isOpen = [this](const QString& serverId) { return current && current->summary.id == serverId; };

        // The first "ready" only marks the store online. A later one follows a reconnect, so a
        // resync fetches what arrived while offline.
        if (type == "ready") {
            online = true;
            if (hadReady) unawaited(_resync());
            hadReady = true;
            notifyListeners();
        } else if (type == "channel_created") {
            _addChannel(r.object("channel", Channel::fromJson));
        } else if (type == "category_created") {
            _addCategory(r.object("category", Category::fromJson));
        } else if (type == "channel_updated") {
            _replaceChannel(r.object("channel", Channel::fromJson));
        } else if (type == "channel_deleted") {
            _removeChannel(r.text("server_id"), r.text("channel_id"));
        } else if (type == "category_updated") {
            _replaceCategory(r.object("category", Category::fromJson));
        } else if (type == "category_deleted") {
            _removeCategory(r.text("server_id"), r.text("category_id"));
        } else if (type == "member_joined" || type == "member_updated") {
            _onMemberChanged(r.text("server_id"), r.object("member", Member::fromJson));
        } else if (type == "member_removed") {
            _onMemberRemoved(r.text("server_id"), r.text("user_id"));
        } else if (type == "group_message") {
            // Only the server id is read; the message content itself comes through
            // `_syncEncrypted`.
            const QString serverId = r.object("message", [](const Json& m) { return JsonReader(m).text("server_id"); });
            unawaited(_syncEncrypted(serverId));
        } else if (type == "presence") {
            const QString serverId = r.text("server_id");
            // Presence for a server that is not open is ignored; its full list loads when it
            // opens.
            if (!isOpen(serverId)) return;
            const Json entry = r.object("presence", [](const Json& p) {
                if (!p.is_object()) throw FormatError("", "expected an object");
                return p;
            });
            _receivePresence(serverId, entry);
            notifyListeners();
        } else if (type == "voice_state") {
            const QString serverId = r.text("server_id");
            if (!isOpen(serverId)) return;
            const QString channelId = r.text("channel_id");
            auto participants = r.list("participants", VoiceParticipant::fromJson);
            // The map is copied, changed and assigned back, replacing `voiceStates` as a whole.
            auto copy = voiceStates;
            copy[channelId] = std::move(participants);
            voiceStates = std::move(copy);
            notifyListeners();
        } else if (type == "group_message_deleted") {
            const QString serverId = r.text("server_id");
            const int64_t seq = r.integer("seq");
            if (e2ee) unawaited(_forgetDeletedMessage(serverId, seq));
        } else if (type == "music_state") {
            const QString serverId = r.text("server_id");
            if (!isOpen(serverId)) return;
            const QString channelId = r.text("channel_id");
            auto state = r.optObject("state", MusicState::fromJson);
            auto copy = music;
            // Erasing first matters: `emplace` does not overwrite, and an absent state must remove
            // the channel's music.
            copy.erase(channelId);
            if (state) copy.emplace(channelId, std::move(*state));
            music = std::move(copy);
            notifyListeners();
        } else if (type == "welcome") {
            const QString deviceId = r.text("device_id");
            // Only a welcome addressed to this device triggers housekeeping.
            if (e2ee && e2ee->deviceId() == deviceId) unawaited(_encryptionHousekeeping());
        } else if (type == "resync") {
            unawaited(_resync());
        }
    } catch (const std::exception&) {
    }
}

// Drops a deleted message from the E2ee store, and redraws only when something was dropped and
// that server is still open.
QCoro::Task<void> ChatStore::_forgetDeletedMessage(QString serverId, int64_t seq)
{
    auto encryption = e2ee;
    if (!encryption) co_return;
    QPointer<ChatStore> self(this);
    const bool dropped = co_await encryption->forgetMessage(serverId, seq);
    if (self && dropped && current && current->summary.id == serverId) _showEncryptedMessages(serverId);
}

QCoro::Task<void> ChatStore::_resync()
{
    // Cleared first, so channels not reloaded below are fetched afresh when opened.
    messages.clear();
    QPointer<ChatStore> self(this);
    try {
        co_await loadServers();
        if (!self) co_return;
        if (current) {
            const QString openId = current->summary.id;
            // The open server's id is captured before the wait, so a reply for a server the user
            // has since left is discarded below.
            ServerDetail detail = ServerDetail::fromJson(co_await api->get(store_detail::serverPath(openId)));
            if (!self) co_return;
            // The user may have opened another server (or none) meanwhile.
            if (current && current->summary.id == openId) {
                current = std::move(detail);
                if (channel) {
                    const auto& list = current->channels;
                    auto it = std::find_if(list.begin(), list.end(),
                                           [this](const Channel& c) { return c.id == channel->id; });
                    if (it == list.end()) {
                        // Deleted while we were away.
                        channel.reset();
                        // When the open channel was deleted, the server's first text channel, if
                        // any, is selected instead.
                        if (auto next = firstTextChannel(*current)) unawaited(selectChannel(*next));
                    } else {
                        channel = *it;
                        co_await _loadChannelMessages(*channel);
                        if (!self) co_return;
                    }
                }
                co_await _loadMembers(openId);
                if (!self) co_return;
            }
        }
        notifyListeners();
        // Housekeeping runs last, after servers and the open server are current.
        unawaited(_encryptionHousekeeping());
    } catch (...) {
        // What was already replaced stays; the next resync starts afresh.
    }
}

}  // namespace velmarth
