#pragma once
// The event socket "/api/ws": each connection authenticates with its first
// frame {"type":"auth","token",...} and then only receives events.
#include <QObject>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <set>
#include <string>

class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

namespace velmarth::devserver {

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

    Hub(Authenticate authenticate, VersionAllowed versionAllowed, QObject* parent = nullptr);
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
    std::vector<Conn*> conns_;
};

} // namespace velmarth::devserver
