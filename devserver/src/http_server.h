#pragma once
// A small HTTP/1.1 server on QTcpServer: keep-alive, Content-Length bodies
// only, one request at a time per connection (pipelined requests wait their
// turn). A WebSocket upgrade of the event-socket path is handed over before
// any byte of it is read, so the WebSocket server sees the whole handshake.
#include <QObject>
#include <QHostAddress>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <string>

class QTcpServer;
class QTcpSocket;

namespace velmarth::devserver {

struct HttpRequest {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;
    std::string query;   // raw, without "?"
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;

    std::string header(const std::string& lowerName) const;
};

struct HttpResponse {
    int status = 200;
    std::string contentType;
    std::string body;
    int delayMs = 0;             // test hook: hold the reply back
    bool dropConnection = false;  // test hook: close without replying

    static HttpResponse json(const nlohmann::ordered_json& value, int status = 200);
    static HttpResponse empty(int status = 204);
    static HttpResponse bytes(std::string data, std::string contentType);
    static HttpResponse error(int status, const std::string& message);
};

class HttpServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;
    // Called with a socket whose unread bytes begin with an upgrade request
    // for `upgradePath`; the callee takes the socket over.
    using UpgradeHandler = std::function<void(QTcpSocket*)>;

    HttpServer(Handler handler, std::string upgradePath, UpgradeHandler upgrade, int64_t maxBodyBytes,
               QObject* parent = nullptr);
    ~HttpServer() override;

    bool listen(const QHostAddress& address, quint16 port);
    quint16 port() const;
    QString errorString() const;
    // Closes every open HTTP connection (upgraded sockets are not ours).
    void closeAll();

private:
    friend class HttpConnection;
    void onNewConnection();

    QTcpServer* server_;
    Handler handler_;
    std::string upgradePath_;
    UpgradeHandler upgrade_;
    int64_t maxBodyBytes_;
};

} // namespace velmarth::devserver
