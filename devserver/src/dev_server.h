#pragma once
// The whole local service on one port: HTTP routes, the event socket and
// the media relay.
// Tests may run it in-process; velmarth_devserver runs it as a program.
#include "options.h"

#include <QObject>

#include <memory>
#include <string>

namespace velmarth::devserver {

class HttpServer;
class Hub;
class Relay;
class Service;

class DevServer : public QObject {
    Q_OBJECT
public:
    explicit DevServer(Options options, QObject* parent = nullptr);
    ~DevServer() override;

    // Loads the state file (when given), listens, and makes a fresh
    // bootstrap invite (none when it can't be saved). Throws
    // std::runtime_error with a line for the user.
    void start();

    quint16 port() const;
    // http://host:port, or the configured public origin.
    std::string origin() const;
    // Empty when none could be made.
    std::string bootstrapInviteLink() const { return inviteLink_; }
    Service& service() { return *service_; }
    Hub& hub() { return *hub_; }
    Relay& relay() { return *relay_; }

private:
    std::string hostForUrl() const;

    Options options_;
    Hub* hub_ = nullptr;
    HttpServer* http_ = nullptr;
    Relay* relay_ = nullptr;
    std::unique_ptr<Service> service_;
    std::string inviteLink_;
};

}  // namespace velmarth::devserver
