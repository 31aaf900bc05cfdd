/*
 * A small HTTP/1.1 server on a loopback port for tests. accept() gathers each connection's bytes
 * into a buffer of its own, and takeRequest() cuts complete requests off the front. replyTo()
 * answers each one from the enqueued replies first, then from the handler, and otherwise with a
 * 500 naming the request; encode() then writes the reply with a Content-Length of its own.
 * Requests are recorded in arrival order before they are answered. A reply marked drop aborts the
 * connection instead of answering, and a malformed request aborts it too.
 */
#include "http_fixture.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <stdexcept>

namespace velmarth::testing {
namespace {

// Any status not listed gets "Status", so the status line still has three parts.
const char* reason(int status)
{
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
    case 409:
        return "Conflict";
    case 426:
        return "Upgrade Required";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

// One complete request from the front of `buffer`, which it consumes;
// nullopt while the request is still incomplete.
std::optional<HttpRequest> takeRequest(QByteArray& buffer)
{
    // Nothing is parsed until the blank line that ends the head has arrived.
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0) return std::nullopt;
    // Lines are split on '\n', and trimming or the header parsing removes the leftover '\r'.
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    const QList<QByteArray> start = lines.front().trimmed().split(' ');
    // Three parts, e.g. "GET /api/x HTTP/1.1"; anything else throws, and accept() then aborts the
    // connection.
    if (start.size() != 3) throw std::runtime_error("malformed request line");

    HttpRequest request{.method = start[0], .target = start[1], .headers = {}, .body = {}};
    qsizetype length = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon <= 0) throw std::runtime_error("malformed header line");
        const QByteArray name = lines[i].left(colon).trimmed();
        const QByteArray value = lines[i].mid(colon + 1).trimmed();
        // With no Content-Length the body is empty; a value that is not a number also reads as 0.
        if (name.compare("content-length", Qt::CaseInsensitive) == 0) length = value.toLongLong();
        request.headers.emplace_back(name, value);
    }
    // For example, a head ending at offset 100 with length 20 needs 124 bytes; until then the
    // buffer is left as it is and parsed again on the next read.
    if (buffer.size() < headEnd + 4 + length) return std::nullopt;
    request.body = buffer.mid(headEnd + 4, length);
    // Removing exactly this request leaves any request that follows it at the front for the next
    // call.
    buffer.remove(0, headEnd + 4 + length);
    return request;
}

QByteArray encode(const HttpReply& reply)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reason(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n\r\n";
    out += reply.body;
    return out;
}

}  // namespace

QByteArray HttpRequest::path() const
{
    // "/a?b=1" gives "/a"; a target with no '?' comes back whole.
    const qsizetype q = target.indexOf('?');
    return q < 0 ? target : target.left(q);
}

QByteArray HttpRequest::query() const
{
    const qsizetype q = target.indexOf('?');
    return q < 0 ? QByteArray() : target.mid(q + 1);
}

std::optional<QByteArray> HttpRequest::header(const QByteArray& name) const
{
    // Compares case-insensitively and returns the first match.
    for (const auto& [n, v] : headers)
        if (n.compare(name, Qt::CaseInsensitive) == 0) return v;
    return std::nullopt;
}

std::vector<QByteArray> HttpRequest::headerNames() const
{
    std::vector<QByteArray> names;
    // Lowercased, in arrival order, with duplicates kept.
    for (const auto& header : headers) names.push_back(header.first.toLower());
    return names;
}

HttpReply HttpReply::json(int status, QByteArray body)
{
    return {status, {{"Content-Type", "application/json"}}, std::move(body), false};
}

HttpReply HttpReply::text(int status, QByteArray body, QByteArray contentType)
{
    return {status, {{"Content-Type", std::move(contentType)}}, std::move(body), false};
}

HttpReply HttpReply::dropConnection() { return {.status = 0, .headers = {}, .body = {}, .drop = true}; }

HttpFixture::HttpFixture() : server_(new QTcpServer(this))
{
    // Port 0 lets the system pick a free port, which url() and port() report.
    if (!server_->listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("cannot listen: " + server_->errorString().toStdString());
    connect(server_, &QTcpServer::newConnection, this, &HttpFixture::accept);
}

HttpFixture::~HttpFixture() = default;

QString HttpFixture::url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port()); }

quint16 HttpFixture::port() const { return server_->serverPort(); }

void HttpFixture::enqueue(HttpReply reply) { queue_.push_back(std::move(reply)); }

void HttpFixture::setHandler(std::function<HttpReply(const HttpRequest&)> handler) { handler_ = std::move(handler); }

void HttpFixture::accept()
{
    while (QTcpSocket* socket = server_->nextPendingConnection()) {
        // One buffer per connection, kept alive by the lambda, so partial requests survive between
        // reads.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
            *buffer += socket->readAll();
            try {
                // Answers every complete request in this read, so pipelined requests each get a
                // reply.
                while (auto request = takeRequest(*buffer)) {
                    requests_.push_back(*request);
                    const HttpReply reply = replyTo(*request);
                    // A drop aborts the socket and leaves any further buffered requests
                    // unanswered.
                    if (reply.drop) {
                        socket->abort();
                        return;
                    }
                    socket->write(encode(reply));
                }
            } catch (const std::exception&) {
                socket->abort();
            }
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

HttpReply HttpFixture::replyTo(const HttpRequest& request)
{
    // Queued replies come first, in the order they were enqueued, whatever the request is.
    if (!queue_.empty()) {
        HttpReply reply = std::move(queue_.front());
        queue_.pop_front();
        return reply;
    }
    if (handler_) return handler_(request);
    QByteArray what = request.method + ' ' + request.target;
    // Backslashes and quotes are escaped so the target fits inside the JSON string.
    what.replace('\\', "\\\\").replace('"', "\\\"");
    return HttpReply::json(500, R"({"error": "no reply scripted for )" + what + "\"}");
}

}  // namespace velmarth::testing
