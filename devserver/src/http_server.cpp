/*
 * Serves HTTP/1.1 on a QTcpServer. HttpServer accepts sockets, refuses those beyond
 * maxConnections, and wraps each one in an HttpConnection. The connection peeks the buffered
 * bytes, parses the head with readRequestHead, waits until the head and the declared body are both
 * buffered, then reads them and calls the server's handler. Each connection moves through the
 * Head, Body, Idle, Busy and Closing phases, each with its own timer. The server and all its
 * connections share buffered_, the total of reserved body bytes, so declared bodies stay within
 * maxBufferedBodyBytes. A WebSocket upgrade leaves its bytes unread and passes the socket to the
 * handler registered for its path.
 */
#include "http_server.h"

#include "http_parse.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

#ifdef __linux__
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace velmarth::devserver {

namespace {

// A head may take up to 64 KiB.
constexpr qint64 kMaxHeaderBytes = 64 * 1024;
// After a 413, the client gets this long to finish sending its body before the socket is aborted.
constexpr int kDrainTimeoutMs = 30000;
// Bytes read ahead while no body is expected: a head and a little more.
constexpr qint64 kHeadBuffer = kMaxHeaderBytes + 4;

const char* reason(int status)
{
    // Gives the reason phrase for the status line; any code not listed here gets "Status".
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 411:
        return "Length Required";
    case 413:
        return "Content Too Large";
    case 426:
        return "Upgrade Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

}  // namespace

std::string HttpRequest::header(const std::string& lowerName) const
{
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

// The body is the compact dump of value, and the status defaults to 200.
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
    // Defaults to 204, for which write sends no Content-Type, no Content-Length and no body.
    HttpResponse r;
    r.status = status;
    return r;
}

HttpResponse HttpResponse::bytes(std::string data, std::string contentType)
{
    // The status stays at the default of 200.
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
// request has arrived; only then are they read. The buffer holds at most a
// head, or the head and the declared body of the request being read.
class HttpConnection : public QObject {
public:
    HttpConnection(HttpServer* owner, QTcpSocket* socket) : QObject(owner), owner_(owner), socket_(socket)
    {
        setObjectName(QStringLiteral("http-connection"));
        // The connection owns the socket, so deleting the connection deletes the socket too.
        socket_->setParent(this);
        socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // A read buffer capped near one head makes Qt stop reading from the network while a head
        // is parsed. Unread bytes stay in the kernel and hold the client back.
        socket_->setReadBufferSize(kHeadBuffer);
        timer_.setSingleShot(true);
        connect(&timer_, &QTimer::timeout, this, &HttpConnection::timedOut);
        connect(socket_, &QTcpSocket::readyRead, this, &HttpConnection::process);
        // Once the socket disconnects, the connection is deleted later, and its destructor gives
        // back its body reservation.
        connect(socket_, &QTcpSocket::disconnected, this, &QObject::deleteLater);
        enter(Phase::Head);
    }

    // A client that leaves in the middle of a body still returns its reserved bytes to buffered_.
    ~HttpConnection() override { release(); }

    void close() { socket_->abort(); }

    void process()
    {
#ifdef __linux__
        // Clients often send headers and body in two writes; with delayed
        // ACKs their Nagle wait would add 40 ms to every request.
        int one = 1;
        setsockopt(static_cast<int>(socket_->socketDescriptor()), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#endif
        // The loop serves requests already buffered back to back (pipelining) and stops while a
        // reply is outstanding (Busy).
        while (phase_ != Phase::Busy) {
            if (drainLeft_ > 0) {
                drainLeft_ -= socket_->read(drainLeft_).size();
                // After the whole oversized body has been swallowed, a graceful close lets the 413
                // reach the client.
                if (drainLeft_ == 0) socket_->disconnectFromHost();
                return;
            }
            if (phase_ == Phase::Closing) {
                socket_->readAll();
                return;
            }
            qint64 available = socket_->bytesAvailable();
            if (available <= 0) return;
            // New bytes on a kept-alive connection start a head, which restarts the header timer.
            if (phase_ == Phase::Idle) enter(Phase::Head);
            if (phase_ == Phase::Head && !readHead(available)) {
                // Only the 413 path sets drainLeft_; looping again starts dropping body bytes that
                // are already buffered.
                if (drainLeft_ > 0) continue;
                return;
            }
            // In Body phase head_ is kept and the head is not parsed again. With headBytes 120,
            // bodyBytes 1000 and 600 bytes available, this returns and waits under the body timer.
            if (available < static_cast<qint64>(head_.headBytes) + head_.bodyBytes) return;
            HttpRequest req = std::move(head_.request);
            // The head bytes were already parsed from the peek, so they are read only to drop
            // them.
            socket_->read(static_cast<qint64>(head_.headBytes));
            req.body = socket_->read(head_.bodyBytes).toStdString();
            req.remoteAddress = socket_->peerAddress().toString().toStdString();
            // The reservation covers only the wait for the body; it is given back before the
            // handler runs.
            release();
            socket_->setReadBufferSize(kHeadBuffer);
            respond(req);
        }
    }

private:
    enum class Phase { Head, Body, Idle, Busy, Closing };

    void enter(Phase phase)
    {
        // Each waiting phase runs its own timeout. Busy and Closing have none, since the server,
        // not the client, is then in control.
        phase_ = phase;
        const HttpLimits& l = owner_->limits_;
        switch (phase) {
        case Phase::Head:
            timer_.start(l.headerTimeoutMs);
            break;
        case Phase::Body:
            timer_.start(l.bodyTimeoutMs);
            break;
        case Phase::Idle:
            timer_.start(l.idleTimeoutMs);
            break;
        case Phase::Busy:
        case Phase::Closing:
            timer_.stop();
            break;
        }
    }

    void timedOut()
    {
        // A 408 is possible only while the client owes bytes. An idle connection just closes
        // gracefully.
        if (phase_ == Phase::Head || phase_ == Phase::Body) {
            fail(408, "The request took too long");
            // A client still sending would keep the connection open.
            QTimer::singleShot(1000, socket_, [s = socket_] { s->abort(); });
        } else if (phase_ == Phase::Idle) {
            socket_->disconnectFromHost();
        }
    }

    // Reads the head once it is complete; false while the request can't go on.
    bool readHead(qint64 available)
    {
        // peek leaves the bytes in the socket, so a head that is still incomplete is parsed again
        // from its start on the next readyRead.
        QByteArray peeked = socket_->peek(std::min<qint64>(available, kHeadBuffer));
        HeadResult r = readRequestHead(std::string_view(peeked.constData(), static_cast<size_t>(peeked.size())),
                                       owner_->upgradePaths_, kMaxHeaderBytes);
        switch (r.kind) {
        case HeadResult::NeedMore:
            return false;
        case HeadResult::Failed:
            fail(r.status, r.message);
            return false;
        case HeadResult::Upgrade:
            handOver(r.request.path);
            return false;
        case HeadResult::Ready:
            break;
        }
        HttpServer& o = *owner_;
        int64_t limit = o.limits_.maxBodyBytes;
        // A route's limit can only lower the global one: with 16 MiB global and 1 MiB for the
        // route, 1 MiB applies.
        if (o.bodyLimit_) limit = std::min(limit, o.bodyLimit_(r.request));
        if (r.bodyBytes > limit) {
            // Answer at once, then swallow the body so that the client,
            // still sending, reads the reply instead of a reset.
            socket_->read(static_cast<qint64>(r.headBytes));
            // keepAlive false moves to Closing, and closeNow false keeps the socket open so that
            // the drain in process() can run.
            write(HttpResponse::error(413, "The request body is too large"), false, false);
            drainLeft_ = r.bodyBytes;
            QTimer::singleShot(kDrainTimeoutMs, socket_, [s = socket_] { s->abort(); });
            return false;
        }
        // With 250 MiB already reserved and a limit of 256 MiB, a request declaring 10 MiB gets
        // 503 before any of its body is read.
        if (o.buffered_ + r.bodyBytes > o.limits_.maxBufferedBodyBytes) {
            fail(503, "The server is busy; try again later");
            return false;
        }
        o.buffered_ += r.bodyBytes;
        reserved_ = r.bodyBytes;
        head_ = std::move(r);
        // The read buffer grows to the whole request, for example 200 + 1,000,000 bytes. This
        // allows the check in process() that head and body are all available to pass.
        socket_->setReadBufferSize(
            std::max<qint64>(kHeadBuffer, static_cast<qint64>(head_.headBytes) + head_.bodyBytes));
        enter(Phase::Body);
        return true;
    }

    void release()
    {
        // release can be called more than once, because reserved_ is zeroed. owner_ is a QPointer,
        // so the total is left alone if the server is already gone.
        if (owner_) owner_->buffered_ -= reserved_;
        reserved_ = 0;
    }

    void respond(const HttpRequest& req)
    {
        // Keep-alive is decided from the request before the handler runs and is applied to
        // whatever reply comes back.
        bool keepAlive = keepAliveFor(req);
        HttpResponse resp = owner_->handler_(req);
        if (resp.deferred) {
            enter(Phase::Busy);
            QPointer<HttpConnection> self(this);
            auto deferred = std::move(resp.deferred);
            deferred([self, keepAlive](HttpResponse later) {
                // The reply is ignored if the connection is gone or has left Busy, so a second
                // call, or a call after a timeout or close, does nothing.
                if (self && self->phase_ == Phase::Busy) self->finish(later, keepAlive);
            });
            return;
        }
        finish(resp, keepAlive);
    }

    void finish(const HttpResponse& resp, bool keepAlive)
    {
        if (resp.dropConnection) {
            // Begin the reply and stop short: a client must not mistake
            // this for a connection that closed before it was used and
            // quietly send the request again.
            socket_->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 64\r\n\r\n{");
            enter(Phase::Closing);
            socket_->disconnectFromHost();
            return;
        }
        // The held copy has its delay cleared, so the other hooks and the normal write still apply
        // when the timer fires.
        if (resp.delayMs > 0) {
            enter(Phase::Busy);
            QPointer<HttpConnection> self(this);
            HttpResponse now = resp;
            now.delayMs = 0;
            QTimer::singleShot(resp.delayMs, this, [self, now, keepAlive] {
                if (self) self->finish(now, keepAlive);
            });
            return;
        }
        if (resp.cutOff) {
            // As if the service went away while holding the reply.
            enter(Phase::Closing);
            socket_->disconnectFromHost();
            return;
        }
        // A reply that arrived in Busy came from a callback, with process() no longer running. It
        // is called again here to serve bytes that were pipelined in the meantime.
        bool resume = phase_ == Phase::Busy;
        write(resp, keepAlive);
        if (resume && phase_ != Phase::Closing) process();
    }

    // Error replies always close the connection.
    void fail(int status, const std::string& message) { write(HttpResponse::error(status, message), false); }

    // Without `closeNow` a closing connection goes on reading (and dropping) bytes.
    void write(const HttpResponse& resp, bool keepAlive, bool closeNow = true)
    {
        std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason(resp.status) + "\r\n";
        if (resp.status != 204) {
            if (!resp.contentType.empty()) out += "Content-Type: " + resp.contentType + "\r\n";
            out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
        }
        // Every reply states keep-alive or close explicitly, even for HTTP/1.0 clients.
        out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
        if (resp.status != 204) out += resp.body;
        socket_->write(out.data(), static_cast<qint64>(out.size()));
        // Closing drops any later bytes, and Idle starts the idle timer for the next request.
        if (!keepAlive) {
            enter(Phase::Closing);
            if (closeNow) socket_->disconnectFromHost();
        } else {
            enter(Phase::Idle);
        }
    }

    void handOver(const std::string& path)
    {
        // The timer and every signal to this connection are cut first, so process() and
        // deleteLater no longer react to the socket once it changes owner.
        timer_.stop();
        disconnect(socket_, nullptr, this, nullptr);
        QTcpSocket* s = socket_;
        s->setParent(nullptr);
        // A read buffer size of 0 removes the limit, so the WebSocket side can read freely.
        s->setReadBufferSize(0);
        socket_ = nullptr;
        // at() always finds the path, because upgradePaths_ was built from the keys of this same
        // map.
        owner_->upgrades_.at(path)(s);
        // The socket is still counted in open_ until it closes, so event sockets count against
        // maxConnections as well.
        phase_ = Phase::Closing;
        deleteLater();
    }

    // A QPointer, so a connection that outlives its server finds it null rather than dangling.
    QPointer<HttpServer> owner_;
    QTcpSocket* socket_;
    QTimer timer_;
    Phase phase_ = Phase::Head;
    HeadResult head_;
    // This connection's share of the server's buffered_ total; it is nonzero only between an
    // accepted head and the read of its body.
    int64_t reserved_ = 0;
    // Body bytes of a refused request still to be read and dropped before closing.
    qint64 drainLeft_ = 0;
};

HttpServer::HttpServer(Handler handler, UpgradeHandlers upgrades, HttpLimits limits, QObject* parent)
    : QObject(parent), server_(new QTcpServer(this)), handler_(std::move(handler)), upgrades_(std::move(upgrades)),
      limits_(limits)
{
    // upgradePaths_ copies the map keys so that readRequestHead can match paths without knowing
    // about the handlers.
    for (const auto& [path, upgrade] : upgrades_) upgradePaths_.push_back(path);
    connect(server_, &QTcpServer::newConnection, this, &HttpServer::onNewConnection);
}

HttpServer::~HttpServer() = default;

bool HttpServer::listen(const QHostAddress& address, quint16 port) { return server_->listen(address, port); }
quint16 HttpServer::port() const { return server_->serverPort(); }
QString HttpServer::errorString() const { return server_->errorString(); }

void HttpServer::closeAll()
{
    // Connections are recognised among the children by object name. Aborting each one makes it
    // disconnect and then be deleted.
    for (QObject* o : children())
        if (o->objectName() == QLatin1String("http-connection")) static_cast<HttpConnection*>(o)->close();
}

void HttpServer::countUntilClosed(QTcpSocket* socket)
{
    // Disconnect and destruction can both happen for one socket; the shared flag makes open_ go
    // down only once.
    ++open_;
    // Whichever comes first, once.
    auto done = std::make_shared<bool>(false);
    QPointer<HttpServer> self(this);
    auto release = [self, done] {
        if (*done) return;
        *done = true;
        if (self) --self->open_;
    };
    connect(socket, &QTcpSocket::disconnected, this, release);
    connect(socket, &QObject::destroyed, this, release);
}

void HttpServer::onNewConnection()
{
    while (QTcpSocket* s = server_->nextPendingConnection()) {
        // A refused socket is never counted, and its refusal is written without being parsed.
        if (open_ >= limits_.maxConnections) {
            // Refuse at once: the descriptor is freed as soon as the reply is out.
            s->write(
                "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                "Content-Length: 49\r\nConnection: close\r\n\r\n{\"error\":\"Too many connections; try again later\"}");
            connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            s->disconnectFromHost();
            // A client that doesn't read the 503 is aborted after one second, so its descriptor is
            // freed anyway.
            QTimer::singleShot(1000, s, [s] { s->abort(); });
            continue;
        }
        countUntilClosed(s);
        auto* c = new HttpConnection(this, s);
        // Bytes can arrive before readyRead is connected, so any bytes already waiting are
        // processed at once.
        if (s->bytesAvailable() > 0) c->process();
    }
}

}  // namespace velmarth::devserver
