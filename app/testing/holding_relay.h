#pragma once
// A loopback TCP relay in front of a local service, for races that need an
// answer to arrive at a chosen moment: it passes every connection through
// and can hold back the service's answer to one request until released.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>
#include <stdexcept>

namespace velmarth::testing {

class HoldingRelay : public QObject {
public:
    explicit HoldingRelay(quint16 servicePort) : servicePort_(servicePort)
    {
        if (!server_.listen(QHostAddress::LocalHost, 0))
            throw std::runtime_error("cannot listen: " + server_.errorString().toStdString());
        connect(&server_, &QTcpServer::newConnection, this, &HoldingRelay::accept);
    }

    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort()); }

    // The next request whose head starts with `start` (e.g. "GET /api/path ")
    // goes on to the service; what the service answers on that connection
    // stays here until release().
    void holdAnswerTo(QByteArray start) { holdStart_ = std::move(start); }
    // The first line of every request passed on ("GET /api/path HTTP/1.1"),
    // in the order they came.
    const QList<QByteArray>& requests() const { return requests_; }
    // The service has begun to answer the held request.
    bool holding() const { return held_ && !held_->parked.isEmpty(); }
    void release()
    {
        if (!held_) return;
        const std::shared_ptr<Pipe> pipe = std::move(held_);
        if (pipe->client) pipe->client->write(pipe->parked);
        pipe->parked.clear();
        pipe->hold = false;
    }

private:
    struct Pipe {
        QPointer<QTcpSocket> client;
        QPointer<QTcpSocket> service;
        QByteArray pending;  // from the client, before the service connected
        QByteArray parked;   // from the service, held back
        bool hold = false;
    };

    void accept()
    {
        while (QTcpSocket* client = server_.nextPendingConnection()) {
            auto pipe = std::make_shared<Pipe>();
            pipe->client = client;
            auto* service = new QTcpSocket(client);
            pipe->service = service;
            connect(service, &QTcpSocket::connected, this, [pipe] {
                pipe->service->write(pipe->pending);
                pipe->pending.clear();
            });
            connect(client, &QTcpSocket::readyRead, this, [this, pipe] {
                const QByteArray bytes = pipe->client->readAll();
                const qsizetype space = bytes.indexOf(' ');
                if (space > 0 && bytes.mid(space, 6) == " /api/") requests_ << bytes.left(bytes.indexOf("\r\n"));
                if (!holdStart_.isEmpty() && bytes.startsWith(holdStart_)) {
                    holdStart_.clear();
                    pipe->hold = true;
                    held_ = pipe;
                }
                if (pipe->service->state() == QAbstractSocket::ConnectedState)
                    pipe->service->write(bytes);
                else
                    pipe->pending += bytes;
            });
            connect(service, &QTcpSocket::readyRead, this, [pipe] {
                const QByteArray bytes = pipe->service->readAll();
                if (pipe->hold)
                    pipe->parked += bytes;
                else if (pipe->client)
                    pipe->client->write(bytes);
            });
            // Either side's end ends the other (a held answer is never sent).
            connect(service, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
            connect(client, &QTcpSocket::disconnected, service, &QTcpSocket::disconnectFromHost);
            connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
            service->connectToHost(QHostAddress::LocalHost, servicePort_);
        }
    }

    QTcpServer server_;
    quint16 servicePort_;
    QByteArray holdStart_;
    std::shared_ptr<Pipe> held_;
    QList<QByteArray> requests_;
};

}  // namespace velmarth::testing
