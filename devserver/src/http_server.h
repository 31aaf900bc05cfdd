#pragma once
// A small HTTP/1.1 server on QTcpServer: keep-alive, Content-Length bodies
// only, one request at a time per connection (pipelined requests wait their
// turn). A WebSocket upgrade of a path with an upgrade handler (the event
// socket, the media relay) is handed over before any byte of it is read, so
// the WebSocket server sees the whole handshake.
// Slow, idle and surplus clients are cut off by the limits in HttpLimits.
#include <QObject>
#include <QHostAddress>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

class QTcpServer;
class QTcpSocket;

namespace velmarth::devserver {

struct HttpRequest {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;
    std::string query;                           // raw, without "?"
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    std::string remoteAddress;  // the peer, as text

    std::string header(const std::string& lowerName) const;
};

struct HttpResponse {
    using Reply = std::function<void(HttpResponse)>;

    int status = 200;
    std::string contentType;
    std::string body;
    int delayMs = 0;              // test hook: hold the reply back
    bool dropConnection = false;  // test hook: close without replying
    bool cutOff = false;          // test hook: close (after the delay) without a byte of reply
    // When set, the reply comes later: the server calls it with the function
    // that sends the real reply (at most once; the connection may be gone by then).
    std::function<void(Reply)> deferred;

    static HttpResponse json(const nlohmann::ordered_json& value, int status = 200);
    static HttpResponse empty(int status = 204);
    static HttpResponse bytes(std::string data, std::string contentType);
    static HttpResponse error(int status, const std::string& message);
};

struct HttpLimits {
    int64_t maxBodyBytes = 16 * 1024 * 1024;
    // Declared bodies of all unfinished requests together: beyond it new
    // requests get 503, so that clients who never finish cannot fill memory.
    int64_t maxBufferedBodyBytes = 256 * 1024 * 1024;
    int headerTimeoutMs = 10000;  // from the first byte to the end of the head
    int bodyTimeoutMs = 120000;   // from the end of the head to the end of the body
    int idleTimeoutMs = 60000;    // a kept-alive connection with no request
    int maxConnections = 512;     // open HTTP connections and event sockets
};

class HttpServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;
    // Called with a socket whose unread bytes begin with an upgrade request
    // for its path; the callee takes the socket over.
    using UpgradeHandler = std::function<void(QTcpSocket*)>;
    using UpgradeHandlers = std::map<std::string, UpgradeHandler>;  // by path
    // The largest body a request may have, by its head (at most maxBodyBytes).
    using BodyLimit = std::function<int64_t(const HttpRequest&)>;

    HttpServer(Handler handler, UpgradeHandlers upgrades, HttpLimits limits, QObject* parent = nullptr);
    ~HttpServer() override;

    bool listen(const QHostAddress& address, quint16 port);
    quint16 port() const;
    QString errorString() const;
    void setBodyLimit(BodyLimit limit) { bodyLimit_ = std::move(limit); }
    // Closes every open HTTP connection (upgraded sockets are not ours).
    void closeAll();
    int openConnections() const { return open_; }

private:
    friend class HttpConnection;
    void onNewConnection();
    void countUntilClosed(QTcpSocket* socket);

    QTcpServer* server_;
    Handler handler_;
    UpgradeHandlers upgrades_;
    std::vector<std::string> upgradePaths_;
    HttpLimits limits_;
    BodyLimit bodyLimit_;
    int open_ = 0;
    int64_t buffered_ = 0;
};

}  // namespace velmarth::devserver
