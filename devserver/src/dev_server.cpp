/*
 * Builds the whole local service and wires its parts together. The Hub accepts authenticated event
 * sockets, the Service holds the state, the Relay carries media, and the HttpServer sends plain
 * requests to the service and hands WebSocket upgrades to the hub or the relay by path. start()
 * creates everything and must run before the accessors or port() give anything useful; until then
 * every pointer is null and port() returns 0. The lambdas capture this, so they read hub_,
 * service_ and relay_ when they are called, not when they are made.
 */
#include "dev_server.h"

#include "http_server.h"
#include "hub.h"
#include "media/relay_protocol.h"
#include "relay.h"
#include "service.h"

#include <QHostAddress>

#include <cstdio>
#include <stdexcept>

namespace velmarth::devserver {

// Only stores the options; nothing is created or listening until start().
DevServer::DevServer(Options options, QObject* parent) : QObject(parent), options_(std::move(options)) {}

DevServer::~DevServer()
{
    // The HTTP server's handler and the relay refer to the service: stop them first.
    delete http_;
    // Nulling each pointer keeps port()'s http_ check and the after-change callback's relay_ check
    // from reaching freed objects if they run during teardown.
    http_ = nullptr;
    delete relay_;
    relay_ = nullptr;
}

void DevServer::start()
{
    // "localhost" becomes the IPv4 loopback; any other value must parse as a literal address, so a
    // host name throws.
    QHostAddress address;
    if (options_.host == "localhost")
        address = QHostAddress(QHostAddress::LocalHost);
    else if (!address.setAddress(QString::fromStdString(options_.host)))
        throw std::runtime_error("--host needs an IP address, not " + options_.host);

    hub_ = new Hub(
        [this](const std::string& token) -> std::optional<Hub::Session> {
            // Sessions are keyed by the token's digest, never the raw token; the digest also goes
            // into the Session so that Hub::closeSession can match on it later.
            std::string digest = tokenDigest(token);
            auto& sessions = service_->state().sessions;
            auto it = sessions.find(digest);
            if (it == sessions.end()) return std::nullopt;
            return Hub::Session{it->second, digest};
        },
        [this](const std::string& version) { return !versionBelow(version, options_.minVersion); },
        options_.maxSocketMessageBytes, this);
    // The service is built after the hub but before any socket can authenticate, so the hub's
    // callback always finds service_ set.
    service_ = std::make_unique<Service>(options_, systemNow, hub_);
    HttpLimits limits;
    limits.maxBodyBytes = options_.maxBodyBytes;
    limits.maxBufferedBodyBytes = options_.maxBufferedBodyBytes;
    limits.headerTimeoutMs = options_.headerTimeoutMs;
    limits.bodyTimeoutMs = options_.bodyTimeoutMs;
    limits.idleTimeoutMs = options_.idleTimeoutMs;
    limits.maxConnections = options_.maxConnections;
    // The relay exists before setAfterChange, so every change after this point makes it recheck.
    relay_ = new Relay(*service_, options_.relaySilenceMs, this);
    service_->setAfterChange([this] {
        if (relay_) relay_->recheck();
    });
    HttpServer::UpgradeHandlers upgrades{
        {"/api/ws", [this](QTcpSocket* s) { hub_->take(s); }},
        {std::string(media::relay::kPath), [this](QTcpSocket* s) { relay_->take(s); }},
    };
    http_ =
        new HttpServer([this](const HttpRequest& r) { return service_->handle(r); }, std::move(upgrades), limits, this);
    // The service can only lower the per-request body limit: HttpConnection takes the minimum of
    // this and maxBodyBytes.
    http_->setBodyLimit([this](const HttpRequest& r) { return service_->bodyLimitFor(r); });
    if (!http_->listen(address, options_.port))
        throw std::runtime_error("can't listen on " + options_.host + ":" + std::to_string(options_.port) + ": "
                                 + http_->errorString().toStdString());
    // origin() and the relay URL both use port(), which is the bound port only after listen
    // succeeds.
    service_->setPublicOrigin(origin());
    service_->setRelayUrl("ws://" + hostForUrl() + ":" + std::to_string(port()) + std::string(media::relay::kPath));
    // A DatabaseError here is not fatal; inviteLink_ stays empty, which the header documents as
    // "none could be made".
    try {
        inviteLink_ = service_->newBootstrapInvite();
    } catch (const DatabaseError& e) {
        // A full disk, say: what is saved is still served.
        std::fprintf(stderr, "velmarth_devserver: can't save a new bootstrap invite (%s); starting without one\n",
                     e.what());
    }
}

quint16 DevServer::port() const { return http_ ? http_->port() : 0; }

std::string DevServer::origin() const
{
    // A configured public URL is used as given, with no port added.
    if (!options_.publicUrl.empty()) return options_.publicUrl;
    return "http://" + hostForUrl() + ":" + std::to_string(port());
}

std::string DevServer::hostForUrl() const
{
    return options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
}

}  // namespace velmarth::devserver
