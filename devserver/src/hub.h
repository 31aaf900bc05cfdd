#pragma once
// The event socket "/api/ws": each connection authenticates with its first
// frame {"type":"auth","token",...} and then only receives events.
#include <QObject>

#include <nlohmann/json.hpp>

#include <QtGlobal>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

namespace velmarth::devserver {

// The first frame of a socket: {"type":"auth","token":…,"app_version":…}.
struct AuthFrame {
    std::string token;
    std::optional<std::string> appVersion;
};
// None when the text is not an auth frame with a token.
std::optional<AuthFrame> readAuthFrame(const std::string& text);

class Hub : public QObject {
    Q_OBJECT
public:
    struct Session {
        std::string userId;
        std::string tokenDigest;
    };
    // Answers the session of a token, or none; and whether an app version
    // may connect.
    using Authenticate = std::function<std::optional<Session>(const std::string& token)>;
    using VersionAllowed = std::function<bool(const std::string& version)>;

    // Clients send only the small auth frame: anything larger than
    // `maxMessageBytes` closes the socket before it is buffered.
    Hub(Authenticate authenticate, VersionAllowed versionAllowed, int64_t maxMessageBytes, QObject* parent = nullptr);
    ~Hub() override;

    // Takes over a TCP socket whose unread bytes are the upgrade request.
    void take(QTcpSocket* socket);

    void send(const std::set<std::string>& userIds, const nlohmann::ordered_json& event);
    void sendRaw(const std::string& userId, const QString& frame);
    void closeSession(const std::string& tokenDigest);
    void closeAll();
    int connectionsOf(const std::string& userId) const;
    int connectionCount() const { return static_cast<int>(conns_.size()); }

private:
    struct Conn;
    void onConnection();
    void onText(QWebSocket* ws, const QString& text);

    QWebSocketServer* ws_;
    Authenticate authenticate_;
    VersionAllowed versionAllowed_;
    quint64 maxMessageBytes_;
    std::vector<Conn*> conns_;
};

}  // namespace velmarth::devserver
