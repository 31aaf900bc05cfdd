#pragma once
// A loopback HTTP/1.1 server for tests: records every request and answers
// with scripted replies.

#include <QByteArray>
#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QTcpServer;

namespace velmarth::testing {

using HttpHeaders = std::vector<std::pair<QByteArray, QByteArray>>;

struct HttpRequest {
    QByteArray method;
    QByteArray target;    // path and query, as sent
    HttpHeaders headers;  // in the order sent
    QByteArray body;

    QByteArray path() const;                                         // target without the query
    QByteArray query() const;                                        // after "?", empty when none
    std::optional<QByteArray> header(const QByteArray& name) const;  // any case
    std::vector<QByteArray> headerNames() const;                     // lower case, in order
};

struct HttpReply {
    int status = 200;
    HttpHeaders headers;
    QByteArray body;
    bool drop = false;  // close the connection instead of answering

    static HttpReply json(int status, QByteArray body);
    static HttpReply text(int status, QByteArray body, QByteArray contentType = "text/plain");
    static HttpReply dropConnection();
};

class HttpFixture : public QObject {
public:
    HttpFixture();  // listens on 127.0.0.1, on a free port
    ~HttpFixture() override;

    QString url() const;  // "http://127.0.0.1:" + port
    quint16 port() const;

    // Replies are served in order. Once none is left, the handler answers;
    // without a handler the fixture answers 500 naming the request.
    void enqueue(HttpReply reply);
    void setHandler(std::function<HttpReply(const HttpRequest&)> handler);

    const std::vector<HttpRequest>& requests() const { return requests_; }

private:
    void accept();
    HttpReply replyTo(const HttpRequest& request);

    QTcpServer* server_;
    std::deque<HttpReply> queue_;
    std::function<HttpReply(const HttpRequest&)> handler_;
    std::vector<HttpRequest> requests_;
};

}  // namespace velmarth::testing
