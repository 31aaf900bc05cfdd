#pragma once
// In-process service plus a small HTTP and WebSocket client for the
// contract tests. Every wait is bounded.
#include "dev_server.h"
#include "service.h"

#include <QNetworkAccessManager>
#include <QTcpSocket>
#include <QWebSocket>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmarth::devserver::test {

using Json = nlohmann::ordered_json;

// Runs the event loop until done() holds or the time is up.
bool waitUntil(const std::function<bool()>& done, int timeoutMs);

struct Reply {
    int status = 0;
    std::string body;
    std::string contentType;
    bool networkError = false;  // the transfer failed (no or a cut reply)
    Json json() const;
    std::string error() const;  // the "error" text, or ""
};

// One request to a service in another process, answered or timed out.
Reply sendTo(QNetworkAccessManager& nam, const QByteArray& method, const QUrl& url, const Json& body = nullptr,
             const std::string& token = "", const std::string& deviceId = "");

struct Account {
    std::string id, username, token, deviceId;
};

// One event-socket client.
class EventSocket {
public:
    explicit EventSocket(const QUrl& url);
    ~EventSocket();
    // Sends the auth frame and waits for "ready".
    bool authenticate(const std::string& token, const std::string& appVersion = "1.04");
    void sendText(const std::string& text);
    // Longer messages go out as several frames of this size.
    void setOutgoingFrameSize(quint64 bytes);
    // Next frame of this type (earlier frames of other types are kept);
    // none after the wait.
    std::optional<Json> next(const std::string& type, int timeoutMs = 5000);
    // True when no frame of this type came before a marker that the service
    // sends through `mark` now, after everything it sent this socket so far.
    bool quiet(const std::string& type);
    std::function<void(const QString& frame)> mark;
    bool waitClosed(int timeoutMs = 5000);
    bool connected() const;

private:
    std::unique_ptr<QWebSocket> ws_;
    std::deque<Json> frames_;
    bool closed_ = false;
};

// A raw client: what it sends is exactly what the test says.
class RawClient {
public:
    explicit RawClient(quint16 port)
    {
        QObject::connect(&socket_, &QTcpSocket::readyRead, [this] { received_ += socket_.readAll().toStdString(); });
        QObject::connect(&socket_, &QTcpSocket::disconnected, [this] { closed_ = true; });
        socket_.connectToHost(QHostAddress::LocalHost, port);
        EXPECT_TRUE(waitUntil([this] { return socket_.state() == QAbstractSocket::ConnectedState || closed_; }, 5000));
    }
    void send(const std::string& bytes) { socket_.write(bytes.data(), static_cast<qint64>(bytes.size())); }
    bool waitClosed(int timeoutMs = 5000)
    {
        return waitUntil([this] { return closed_ || socket_.state() == QAbstractSocket::UnconnectedState; }, timeoutMs);
    }
    bool waitFor(const std::string& text, int timeoutMs = 5000)
    {
        return waitUntil([&] { return received_.find(text) != std::string::npos; }, timeoutMs);
    }
    // The status of the first reply, or 0.
    int status() const
    {
        if (received_.rfind("HTTP/1.1 ", 0) != 0 || received_.size() < 12) return 0;
        return std::stoi(received_.substr(9, 3));
    }
    const std::string& received() const { return received_; }

private:
    QTcpSocket socket_;
    std::string received_;
    bool closed_ = false;
};

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Restarts with changed options (state is kept only through a state file).
    void restart(std::function<void(Options&)> change);
    virtual void configure(Options&) {}

    Reply call(const std::string& method, const std::string& path, const Json& body = nullptr,
               const Account* as = nullptr);
    Reply raw(const std::string& method, const std::string& path, const QByteArray& body,
              const std::string& contentType, const Account* as = nullptr,
              const std::map<std::string, std::string>& headers = {});

    // Registers with the bootstrap invite (the first one is admin and owner
    // of the bootstrap server) and registers a device.
    Account signUp(const std::string& username, const std::string& invite = "");
    std::string bootstrapToken() const;
    std::string bootstrapServerId();
    // A new unencrypted server of `owner` that `others` join by invite.
    std::string serverWith(const Account& owner, std::initializer_list<const Account*> others);
    std::string inviteTo(const std::string& serverId, const Account& manager);
    std::unique_ptr<EventSocket> socketFor(const Account& a);

    void advance(std::chrono::seconds by) { now_ += by; }

    std::unique_ptr<DevServer> server_;
    std::unique_ptr<QNetworkAccessManager> nam_;
    Options options_;
    TimePoint now_;
};

// A minimal MLS message header (RFC 9420 §6) followed by filler bytes.
std::string mlsMessage(uint16_t wireFormat, const std::string& groupId, uint64_t epoch);
// The identity the service gave the account's device.
std::string identityOf(const Account& a);
// A real key package (raw TLS encoding) whose basic credential is `identity`.
std::string keyPackageFor(const std::string& identity);
// The shape of an external commit whose joiner leaf carries `identity`; the
// signatures and path secrets are filler, which the service never checks.
std::string externalCommit(const std::string& groupId, uint64_t epoch, const std::string& identity);
std::string b64(const std::string& bytes);

}  // namespace velmarth::devserver::test
