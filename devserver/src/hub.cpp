/*
 * Runs the event WebSockets. The HTTP server hands each socket to a QWebSocketServer, and each
 * accepted socket gets a Conn record with no session yet. The first text frame must be an auth
 * frame carrying a token and optionally an app version; the callbacks check the version and turn
 * the token into a Session. A socket without a session is closed after 15 s or on its first frame
 * if that frame is not accepted. Authenticated sockets get events by user id through send and
 * sendRaw, and can be closed by token digest or all at once. conns_ owns the Conn records, and the
 * sockets are children of the hub.
 */
#include "hub.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>

namespace velmarth::devserver {

namespace {
constexpr int kAuthTimeoutMs = 15000;
}

struct Hub::Conn {
    QWebSocket* ws = nullptr;
    std::optional<Session> session;
};

std::optional<AuthFrame> readAuthFrame(const std::string& text)
{
    // Parsing does not throw: invalid JSON gives a discarded value, which is not an object, so the
    // result is nullopt.
    auto frame = nlohmann::json::parse(text, nullptr, false);
    if (!frame.is_object()) return std::nullopt;
    auto type = frame.find("type");
    auto token = frame.find("token");
    if (type == frame.end() || *type != "auth" || token == frame.end() || !token->is_string()) return std::nullopt;
    AuthFrame out{token->get<std::string>(), std::nullopt};
    auto version = frame.find("app_version");
    // For example, {"type":"auth","token":"t","app_version":"1.2"}. An app_version that is not a
    // string is ignored rather than refused.
    if (version != frame.end() && version->is_string()) out.appVersion = version->get<std::string>();
    return out;
}

Hub::Hub(Authenticate authenticate, VersionAllowed versionAllowed, int64_t maxMessageBytes, QObject* parent)
    : QObject(parent),
      ws_(new QWebSocketServer(QStringLiteral("velmarth_devserver"), QWebSocketServer::NonSecureMode, this)),
      authenticate_(std::move(authenticate)), versionAllowed_(std::move(versionAllowed)),
      maxMessageBytes_(static_cast<quint64>(maxMessageBytes))
{
    connect(ws_, &QWebSocketServer::newConnection, this, &Hub::onConnection);
}

Hub::~Hub()
{
    // Only the records are deleted here; the sockets are QObject children and are deleted with the
    // hub.
    for (Conn* c : conns_) delete c;
}

void Hub::take(QTcpSocket* socket)
{
    ws_->handleConnection(socket);
    // The handshake may already sit in the socket's buffer, in which case no
    // further readyRead would come to start it.
    if (socket->bytesAvailable() > 0) QMetaObject::invokeMethod(socket, "readyRead", Qt::QueuedConnection);
}

void Hub::onConnection()
{
    while (QWebSocket* ws = ws_->nextPendingConnection()) {
        // The socket is reparented to the hub, so its lifetime no longer depends on the WebSocket
        // server.
        ws->setParent(this);
        // Frames and messages over the limit are refused by QWebSocket itself.
        ws->setMaxAllowedIncomingFrameSize(maxMessageBytes_);
        ws->setMaxAllowedIncomingMessageSize(maxMessageBytes_);
        auto* conn = new Conn{ws, std::nullopt};
        conns_.push_back(conn);
        connect(ws, &QWebSocket::textMessageReceived, this, [this, ws](const QString& t) { onText(ws, t); });
        connect(ws, &QWebSocket::binaryMessageReceived, this, [ws](const QByteArray&) {
            ws->close(QWebSocketProtocol::CloseCodeDatatypeNotSupported, QStringLiteral("text frames only"));
        });
        // The record is removed as soon as the socket disconnects, so send never reaches a closed
        // socket.
        connect(ws, &QWebSocket::disconnected, this, [this, ws] {
            auto it = std::find_if(conns_.begin(), conns_.end(), [ws](Conn* c) { return c->ws == ws; });
            if (it != conns_.end()) {
                delete *it;
                conns_.erase(it);
            }
            ws->deleteLater();
        });
        // The socket is the timer's context, so a socket that is already gone cancels its own
        // timer. Only a socket still without a session is closed.
        QTimer::singleShot(kAuthTimeoutMs, ws, [this, ws] {
            for (Conn* c : conns_)
                if (c->ws == ws && !c->session)
                    ws->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("no auth frame"));
        });
    }
}

void Hub::onText(QWebSocket* ws, const QString& text)
{
    auto it = std::find_if(conns_.begin(), conns_.end(), [ws](Conn* c) { return c->ws == ws; });
    // Frames after authentication are ignored.
    if (it == conns_.end() || (*it)->session) return;  // after auth the client has nothing more to say
    Conn* conn = *it;
    std::optional<Session> session;
    if (auto frame = readAuthFrame(text.toStdString())) {
        // The version is checked before the token. A frame without app_version passes this check.
        if (frame->appVersion && !versionAllowed_(*frame->appVersion)) {
            ws->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("update required"));
            return;
        }
        session = authenticate_(frame->token);
    }
    // Both a malformed frame and an unknown token end here with the same close reason.
    if (!session) {
        ws->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("not signed in"));
        return;
    }
    conn->session = std::move(session);
    ws->sendTextMessage(QStringLiteral("{\"type\":\"ready\"}"));
}

void Hub::send(const std::set<std::string>& userIds, const nlohmann::ordered_json& event)
{
    // The event is serialised once and sent to every socket of each listed user; a user with two
    // sockets gets it twice.
    QString frame = QString::fromStdString(event.dump());
    for (Conn* c : conns_)
        if (c->session && userIds.count(c->session->userId)) c->ws->sendTextMessage(frame);
}

void Hub::sendRaw(const std::string& userId, const QString& frame)
{
    for (Conn* c : conns_)
        if (c->session && c->session->userId == userId) c->ws->sendTextMessage(frame);
}

void Hub::closeSession(const std::string& tokenDigest)
{
    // Sockets are collected first, because closing can emit disconnected, which erases from conns_
    // while it is being iterated. QPointer skips sockets destroyed in between.
    std::vector<QPointer<QWebSocket>> doomed;
    for (Conn* c : conns_)
        if (c->session && c->session->tokenDigest == tokenDigest) doomed.emplace_back(c->ws);
    for (auto& ws : doomed)
        if (ws) ws->close();
}

void Hub::closeAll()
{
    std::vector<QPointer<QWebSocket>> doomed;
    // Every socket is aborted, whether it has authenticated or not.
    for (Conn* c : conns_) doomed.emplace_back(c->ws);
    for (auto& ws : doomed)
        if (ws) ws->abort();
}

int Hub::connectionsOf(const std::string& userId) const
{
    // Only authenticated sockets count; one still waiting to authenticate is not counted.
    return static_cast<int>(std::count_if(conns_.begin(), conns_.end(),
                                          [&](Conn* c) { return c->session && c->session->userId == userId; }));
}

}  // namespace velmarth::devserver
