#include "http_server.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <charconv>

#ifdef __linux__
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace velmarth::devserver {

namespace {

constexpr qint64 kMaxHeaderBytes = 64 * 1024;
constexpr int kDrainTimeoutMs = 30000;

const char* reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 426: return "Upgrade Required";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

std::string lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string trim(const std::string& s)
{
    auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

bool tokenListHas(const std::string& value, const std::string& token)
{
    std::string v = lower(value);
    size_t start = 0;
    while (start <= v.size()) {
        size_t comma = v.find(',', start);
        if (trim(v.substr(start, comma - start)) == token) return true;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return false;
}

} // namespace

std::string HttpRequest::header(const std::string& lowerName) const
{
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

HttpResponse HttpResponse::json(const nlohmann::ordered_json& value, int status)
{
    HttpResponse r;
    r.status = status;
    r.contentType = "application/json";
    r.body = value.dump();
    return r;
}

HttpResponse HttpResponse::empty(int status)
{
    HttpResponse r;
    r.status = status;
    return r;
}

HttpResponse HttpResponse::bytes(std::string data, std::string contentType)
{
    HttpResponse r;
    r.contentType = std::move(contentType);
    r.body = std::move(data);
    return r;
}

HttpResponse HttpResponse::error(int status, const std::string& message)
{
    return json(nlohmann::ordered_json{{"error", message}}, status);
}

// One client connection. Bytes stay in the socket's buffer until a whole
// request has arrived; only then are they read.
class HttpConnection : public QObject {
public:
    HttpConnection(HttpServer* owner, QTcpSocket* socket) : QObject(owner), owner_(owner), socket_(socket)
    {
        setObjectName(QStringLiteral("http-connection"));
        socket_->setParent(this);
        socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(socket_, &QTcpSocket::readyRead, this, &HttpConnection::process);
        connect(socket_, &QTcpSocket::disconnected, this, &QObject::deleteLater);
    }

    void close() { socket_->abort(); }

    void process()
    {
#ifdef __linux__
        // Clients often send headers and body in two writes; with delayed
        // ACKs their Nagle wait would add 40 ms to every request.
        int one = 1;
        setsockopt(static_cast<int>(socket_->socketDescriptor()), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#endif
        while (!busy_) {
            if (drainLeft_ > 0) {
                drainLeft_ -= socket_->read(drainLeft_).size();
                if (drainLeft_ == 0) socket_->disconnectFromHost();
                return;
            }
            if (closing_) {
                socket_->readAll();
                return;
            }
            qint64 available = socket_->bytesAvailable();
            if (available <= 0) return;
            QByteArray head = socket_->peek(std::min<qint64>(available, kMaxHeaderBytes + 4));
            qsizetype end = head.indexOf("\r\n\r\n");
            if (end < 0) {
                if (head.size() >= kMaxHeaderBytes) fail(431, "Request headers are too large");
                return;
            }
            HttpRequest req;
            if (!parseHead(head.left(end).toStdString(), req)) {
                fail(400, "Malformed request");
                return;
            }
            if (req.method == "GET" && req.path == owner_->upgradePath_
                && tokenListHas(req.header("upgrade"), "websocket")) {
                handOver();
                return;
            }
            if (!req.header("transfer-encoding").empty()) {
                fail(501, "Only Content-Length bodies are supported");
                return;
            }
            int64_t length = 0;
            std::string lengthText = req.header("content-length");
            if (!lengthText.empty()) {
                auto [p, ec] = std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
                if (ec != std::errc() || p != lengthText.data() + lengthText.size() || length < 0) {
                    fail(400, "Bad Content-Length");
                    return;
                }
            }
            if (length > owner_->maxBodyBytes_) {
                // Answer at once, then swallow the body so that the client,
                // still sending, reads the reply instead of a reset.
                socket_->read(end + 4);
                write(HttpResponse::error(413, "The request body is too large"), false);
                drainLeft_ = length;
                QTimer::singleShot(kDrainTimeoutMs, socket_, [s = socket_] { s->abort(); });
                continue;
            }
            if (available < end + 4 + length) return;
            socket_->read(end + 4);
            req.body = socket_->read(length).toStdString();

            bool keepAlive = keepAliveFor(req);
            HttpResponse resp = owner_->handler_(req);
            if (resp.dropConnection) {
                // Begin the reply and stop short: a client must not mistake
                // this for a connection that closed before it was used and
                // quietly send the request again.
                socket_->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 64\r\n\r\n{");
                closing_ = true;
                socket_->disconnectFromHost();
                return;
            }
            if (resp.delayMs > 0) {
                busy_ = true;
                QPointer<HttpConnection> self(this);
                QTimer::singleShot(resp.delayMs, this, [self, resp, keepAlive] {
                    if (!self) return;
                    self->busy_ = false;
                    self->write(resp, keepAlive);
                    self->process();
                });
                return;
            }
            write(resp, keepAlive);
        }
    }

private:
    static bool keepAliveFor(const HttpRequest& req)
    {
        std::string c = req.header("connection");
        if (tokenListHas(c, "close")) return false;
        return req.headers.count(":http10") == 0 || tokenListHas(c, "keep-alive");
    }

    static bool parseHead(const std::string& head, HttpRequest& req)
    {
        size_t lineEnd = head.find("\r\n");
        std::string line = head.substr(0, lineEnd);
        size_t s1 = line.find(' ');
        size_t s2 = line.find(' ', s1 == std::string::npos ? s1 : s1 + 1);
        if (s1 == std::string::npos || s2 == std::string::npos) return false;
        req.method = line.substr(0, s1);
        req.target = line.substr(s1 + 1, s2 - s1 - 1);
        std::string version = line.substr(s2 + 1);
        if (version == "HTTP/1.0") req.headers[":http10"] = "1";
        else if (version != "HTTP/1.1") return false;
        if (req.method.empty() || req.target.empty() || req.target[0] != '/') return false;
        size_t q = req.target.find('?');
        req.path = req.target.substr(0, q);
        if (q != std::string::npos) req.query = req.target.substr(q + 1);
        size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (pos < head.size()) {
            size_t e = head.find("\r\n", pos);
            std::string h = head.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
            pos = e == std::string::npos ? head.size() : e + 2;
            size_t colon = h.find(':');
            if (colon == std::string::npos || colon == 0) return false;
            std::string name = lower(h.substr(0, colon));
            std::string value = trim(h.substr(colon + 1));
            if (name == "content-length" && req.headers.count(name) && req.headers[name] != value) return false;
            req.headers[name] = value;
        }
        return true;
    }

    void fail(int status, const std::string& message)
    {
        write(HttpResponse::error(status, message), false);
    }

    void write(const HttpResponse& resp, bool keepAlive)
    {
        std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason(resp.status) + "\r\n";
        if (resp.status != 204) {
            if (!resp.contentType.empty()) out += "Content-Type: " + resp.contentType + "\r\n";
            out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
        }
        out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
        if (resp.status != 204) out += resp.body;
        socket_->write(out.data(), static_cast<qint64>(out.size()));
        if (!keepAlive) {
            closing_ = true;
            socket_->disconnectFromHost();
        }
    }

    void handOver()
    {
        disconnect(socket_, nullptr, this, nullptr);
        QTcpSocket* s = socket_;
        s->setParent(nullptr);
        socket_ = nullptr;
        owner_->upgrade_(s);
        deleteLater();
    }

    HttpServer* owner_;
    QTcpSocket* socket_;
    bool busy_ = false;
    bool closing_ = false;
    qint64 drainLeft_ = 0;
};

HttpServer::HttpServer(Handler handler, std::string upgradePath, UpgradeHandler upgrade, int64_t maxBodyBytes,
                       QObject* parent)
    : QObject(parent), server_(new QTcpServer(this)), handler_(std::move(handler)),
      upgradePath_(std::move(upgradePath)), upgrade_(std::move(upgrade)), maxBodyBytes_(maxBodyBytes)
{
    connect(server_, &QTcpServer::newConnection, this, &HttpServer::onNewConnection);
}

HttpServer::~HttpServer() = default;

bool HttpServer::listen(const QHostAddress& address, quint16 port) { return server_->listen(address, port); }
quint16 HttpServer::port() const { return server_->serverPort(); }
QString HttpServer::errorString() const { return server_->errorString(); }

void HttpServer::closeAll()
{
    for (QObject* o : children())
        if (o->objectName() == QLatin1String("http-connection")) static_cast<HttpConnection*>(o)->close();
}

void HttpServer::onNewConnection()
{
    while (QTcpSocket* s = server_->nextPendingConnection()) {
        auto* c = new HttpConnection(this, s);
        if (s->bytesAvailable() > 0) c->process();
    }
}

} // namespace velmarth::devserver
