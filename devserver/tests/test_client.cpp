/*
 * Shared test harness. Each ServiceTest starts a DevServer on a free port with a clock the test
 * controls, and talks to it over HTTP with a QNetworkAccessManager. The calls block by running the
 * Qt event loop until the reply finishes. EventSocket connects to the server's websocket, buffers
 * every incoming frame, and lets tests take frames by type. It can also prove that a type did not
 * arrive by sending a marker through the server's hub. Helper functions build accounts, servers,
 * invites, and MLS wire messages for the tests.
 */
#include "test_client.h"

#include "hub.h"
#include "relay.h"

#include "secrets.h"

#include "mls/codec.h"
#include "mls/crypto.h"
#include "mls/key_package_ops.h"
#include "mls/messages.h"

#include <algorithm>

#include <QCoreApplication>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QEventLoop>
#include <QTimer>

namespace velmarth::devserver::test {

namespace {
// Only a bound for a hung request: sanitizer builds on a busy machine are slow.
constexpr int kHttpTimeoutMs = 60000;
}  // namespace

// Returns true as soon as done() holds, or false once the deadline passes. The expiry is only seen
// between events, but the timer's own timeout event always wakes the loop.
bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    // Checked before a timer is made, so a condition that already holds costs no event-loop pass.
    if (done()) return true;
    QTimer deadline;
    deadline.setSingleShot(true);
    bool expired = false;
    QObject::connect(&deadline, &QTimer::timeout, [&] { expired = true; });
    deadline.start(timeoutMs);
    QEventLoop loop;
    while (!done()) {
        if (expired) return false;
        // Blocks until some event arrives rather than spinning. Each reply, frame or timer event
        // then leads to a fresh check of done().
        loop.processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// A free-standing request helper for any access manager. On timeout it reports a test failure but
// still reads the reply, so the status may come back as 0.
Reply sendTo(QNetworkAccessManager& nam, const QByteArray& method, const QUrl& url, const Json& body,
             const std::string& token, const std::string& deviceId)
{
    QNetworkRequest req(url);
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    if (!token.empty()) req.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + token));
    if (!deviceId.empty()) req.setRawHeader("X-Device-Id", QByteArray::fromStdString(deviceId));
    // A null body is sent as an empty payload, not the text "null".
    QByteArray bytes = body.is_null() ? QByteArray() : QByteArray::fromStdString(body.dump());
    QNetworkReply* reply = nam.sendCustomRequest(req, method, bytes);
    EXPECT_TRUE(waitUntil([reply] { return reply->isFinished(); }, 10000));
    Reply out;
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    out.body = reply->readAll().toStdString();
    reply->deleteLater();
    return out;
}

// An empty body gives null. Parsing does not throw, so a body that is not JSON gives a discarded
// value rather than an exception.
Json Reply::json() const { return body.empty() ? Json() : Json::parse(body, nullptr, false); }

// Returns the "error" string only when the body is an object with a string there, and an empty
// string otherwise, so tests can check it with empty().
std::string Reply::error() const
{
    Json j = json();
    if (j.is_object() && j.contains("error") && j["error"].is_string()) return j["error"];
    return "";
}

EventSocket::EventSocket(const QUrl& url) : ws_(std::make_unique<QWebSocket>())
{
    // Every text frame is parsed and queued in arrival order; frames that are not JSON are kept as
    // discarded values and never match a type.
    QObject::connect(ws_.get(), &QWebSocket::textMessageReceived,
                     [this](const QString& t) { frames_.push_back(Json::parse(t.toStdString(), nullptr, false)); });
    QObject::connect(ws_.get(), &QWebSocket::disconnected, [this] { closed_ = true; });
    ws_->open(url);
}

EventSocket::~EventSocket() { ws_->abort(); }

bool EventSocket::connected() const { return ws_->state() == QAbstractSocket::ConnectedState; }

// Fails if the socket neither connects nor closes within 5 seconds. Otherwise success means a
// "ready" frame came back after the auth frame.
bool EventSocket::authenticate(const std::string& token, const std::string& appVersion)
{
    if (!waitUntil([this] { return connected() || closed_; }, 5000) || !connected()) return false;
    sendText(Json{{"type", "auth"}, {"token", token}, {"app_version", appVersion}}.dump());
    return next("ready").has_value();
}

void EventSocket::setOutgoingFrameSize(quint64 bytes) { ws_->setOutgoingFrameSize(bytes); }

void EventSocket::sendText(const std::string& text) { ws_->sendTextMessage(QString::fromStdString(text)); }

// Removes and returns the first buffered frame of the given type and leaves other frames queued.
// It returns nothing if none arrives before the timeout or the socket closes.
std::optional<Json> EventSocket::next(const std::string& type, int timeoutMs)
{
    std::optional<Json> found;
    auto take = [&] {
        for (auto it = frames_.begin(); it != frames_.end(); ++it) {
            if (it->is_object() && it->value("type", "") == type) {
                found = *it;
                frames_.erase(it);
                return true;
            }
        }
        return false;
    };
    if (take()) return found;
    (void)waitUntil([&] { return take() || closed_; }, timeoutMs);
    return found;
}

// Works as a barrier. The marker goes out through the server to this user, and once it comes back,
// frames sent earlier on this connection have already arrived. Only then is the buffer checked for
// the type.
bool EventSocket::quiet(const std::string& type)
{
    if (!mark) {
        ADD_FAILURE() << "this socket has no way to be marked";
        return false;
    }
    mark(QStringLiteral("{\"type\":\"test_marker\"}"));
    if (!next("test_marker", 10000)) return false;
    return std::none_of(frames_.begin(), frames_.end(),
                        [&](const Json& f) { return f.is_object() && f.value("type", "") == type; });
}

bool EventSocket::waitClosed(int timeoutMs)
{
    return waitUntil([this] { return closed_; }, timeoutMs);
}

// configure() runs after these defaults, so fixtures can override them. The low iteration count
// keeps sign-ups fast. The clock is installed after start and returns now_, so tests move time by
// changing now_.
void ServiceTest::SetUp()
{
    options_.port = 0;
    options_.testHooks = true;
    options_.passwordIterations = 1000;
    now_ = systemNow();
    configure(options_);
    server_ = std::make_unique<DevServer>(options_);
    server_->start();
    server_->service().setClock([this] { return now_; });
    nam_ = std::make_unique<QNetworkAccessManager>();
}

void ServiceTest::TearDown()
{
    // The access manager goes first, then hub sockets are closed and given up to 2 seconds to drop
    // to zero, then relay connections are closed, and only then is the server destroyed.
    nam_.reset();
    if (server_) {
        // Let open sockets end on the event loop, which releases them.
        server_->hub().closeAll();
        waitUntil([this] { return server_->hub().connectionCount() == 0; }, 2000);
        server_->relay().closeAll();
    }
    server_.reset();
    // Sockets are released with deleteLater; let that happen before the next test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Keeps options_ and now_, so the restarted server sees the same settings, with the given changes,
// and the same test time.
void ServiceTest::restart(std::function<void(Options&)> change)
{
    nam_.reset();
    server_.reset();
    change(options_);
    server_ = std::make_unique<DevServer>(options_);
    server_->start();
    server_->service().setClock([this] { return now_; });
    nam_ = std::make_unique<QNetworkAccessManager>();
}

Reply ServiceTest::call(const std::string& method, const std::string& path, const Json& body, const Account* as)
{
    QByteArray bytes;
    if (!body.is_null()) bytes = QByteArray::fromStdString(body.dump());
    return raw(method, path, bytes, "application/json", as);
}

Reply ServiceTest::raw(const std::string& method, const std::string& path, const QByteArray& body,
                       const std::string& contentType, const Account* as,
                       const std::map<std::string, std::string>& headers)
{
    // The fixed X-App-Version header is set on every request. Extra headers are set afterwards,
    // and setRawHeader replaces a header of the same name, so they can override it.
    QNetworkRequest req(QUrl(QString::fromStdString(server_->origin() + path)));
    req.setHeader(QNetworkRequest::ContentTypeHeader, QString::fromStdString(contentType));
    req.setRawHeader("X-App-Version", "1.04");
    if (as) {
        req.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + as->token));
        if (!as->deviceId.empty()) req.setRawHeader("X-Device-Id", QByteArray::fromStdString(as->deviceId));
    }
    for (const auto& [k, v] : headers) req.setRawHeader(QByteArray::fromStdString(k), QByteArray::fromStdString(v));
    QNetworkReply* reply = nam_->sendCustomRequest(req, QByteArray::fromStdString(method), body);
    bool done = waitUntil([reply] { return reply->isFinished(); }, kHttpTimeoutMs);
    Reply out;
    if (!done) {
        reply->abort();
        ADD_FAILURE() << method << " " << path << " timed out";
    }
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Counts as a network failure when there is an error and no HTTP status, or when the server
    // closed the connection even after sending a status.
    out.networkError = (reply->error() != QNetworkReply::NoError && out.status == 0)
                       || reply->error() == QNetworkReply::RemoteHostClosedError;
    out.body = reply->readAll().toStdString();
    out.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toString().toStdString();
    reply->deleteLater();
    return out;
}

std::string ServiceTest::bootstrapToken() const
{
    std::string link = server_->bootstrapInviteLink();
    // The 8 skips the length of "/invite/", leaving only the token after its last occurrence.
    return link.substr(link.rfind("/invite/") + 8);
}

std::string ServiceTest::bootstrapServerId() { return server_->service().state().bootstrapServerId; }

// Registers with the shared test password, using the bootstrap invite unless one is given, then
// fetches the user id and registers a device. Any step that fails leaves its field empty.
Account ServiceTest::signUp(const std::string& username, const std::string& invite)
{
    Account a;
    a.username = username;
    Reply r = call("POST", "/api/auth/register",
                   Json{{"username", username},
                        {"password", "correct horse"},
                        {"invite", invite.empty() ? bootstrapToken() : invite},
                        {"accept_terms", true}});
    EXPECT_EQ(r.status, 200) << r.body;
    a.token = r.json().value("token", "");
    Reply me = call("GET", "/api/me", nullptr, &a);
    a.id = me.json().value("id", "");
    Reply dev = call("POST", "/api/devices", Json{{"name", "Windows PC"}}, &a);
    a.deviceId = dev.json().value("id", "");
    return a;
}

std::string ServiceTest::inviteTo(const std::string& serverId, const Account& manager)
{
    // Nulls ask for an invite with no expiry and no use limit, so one token can admit any number
    // of accounts.
    Reply r = call("POST", "/api/servers/" + serverId + "/invites",
                   Json{{"expires_in_minutes", nullptr}, {"max_uses", nullptr}}, &manager);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().value("token", "");
}

std::string ServiceTest::serverWith(const Account& owner, std::initializer_list<const Account*> others)
{
    Reply r = call("POST", "/api/servers", Json{{"name", "Guild"}}, &owner);
    EXPECT_EQ(r.status, 200) << r.body;
    std::string id = r.json().value("id", "");
    std::string token = inviteTo(id, owner);
    for (const Account* a : others) {
        Reply j = call("POST", "/api/invites/accept", Json{{"token", token}}, a);
        EXPECT_EQ(j.status, 200) << j.body;
    }
    return id;
}

std::unique_ptr<EventSocket> ServiceTest::socketFor(const Account& a)
{
    auto s = std::make_unique<EventSocket>(
        QUrl(QString::fromStdString("ws://127.0.0.1:" + std::to_string(server_->port()) + "/api/ws")));
    EXPECT_TRUE(s->authenticate(a.token));
    // quiet() needs this hook. It pushes a raw frame through the server's hub to this account's
    // user.
    s->mark = [this, userId = a.id](const QString& frame) { server_->hub().sendRaw(userId, frame); };
    return s;
}

// Builds a header-shaped MLS message. It holds a 16-bit version 1, then the wire format, then the
// length-prefixed group id and the 8-byte big-endian epoch, followed by a fixed run of 24 bytes.
std::string mlsMessage(uint16_t wireFormat, const std::string& groupId, uint64_t epoch)
{
    std::string m;
    auto u16 = [&](uint16_t v) {
        m += static_cast<char>(v >> 8);
        m += static_cast<char>(v & 0xff);
    };
    u16(1);
    u16(wireFormat);
    // varint length (RFC 9420 §2.1.2): one byte below 64, else two.
    if (groupId.size() < 64) {
        m += static_cast<char>(groupId.size());
    } else {
        // For example, a 100-byte id gives the length bytes 0x40 and 0x64; the two-byte form holds
        // sizes up to 16383.
        m += static_cast<char>(0x40 | (groupId.size() >> 8));
        m += static_cast<char>(groupId.size() & 0xff);
    }
    m += groupId;
    for (int i = 7; i >= 0; --i) m += static_cast<char>((epoch >> (8 * i)) & 0xff);
    m += std::string(24, '\x5a');
    return m;
}

std::string b64(const std::string& bytes) { return base64Encode(bytes); }

// Identity string of the form "userId/deviceId", as used in MLS credentials.
std::string identityOf(const Account& a) { return a.id + "/" + a.deviceId; }

std::string keyPackageFor(const std::string& identity)
{
    mls::MemoryStore store;
    const auto keys = mls::crypto::SignatureKeyPair::generate();
    const mls::CredentialWithKey who{mls::Credential::basic(mls::to_bytes(identity)), keys.public_key};
    const mls::Bytes encoded = mls::generate_key_package(store, who, keys.private_key, 1'800'000'000).encoded;
    return std::string(encoded.begin(), encoded.end());
}

// Builds an encoded external commit from a new member. The credential names the given identity,
// and the signature and confirmation tag are fixed bytes rather than computed values.
std::string externalCommit(const std::string& groupId, uint64_t epoch, const std::string& identity)
{
    mls::UpdatePath path;
    path.leaf_node.credential = mls::Credential::basic(mls::to_bytes(identity));
    path.leaf_node.leaf_node_source = mls::LeafNodeSource::commit;
    mls::Commit commit;
    commit.path = std::move(path);
    mls::PublicMessage pub;
    pub.content.group_id = mls::to_bytes(groupId);
    pub.content.epoch = epoch;
    pub.content.sender = mls::Sender{mls::SenderType::new_member_commit, 0};
    pub.content.content.value = std::move(commit);
    pub.auth.signature = mls::Bytes(64, 0x5a);
    pub.auth.confirmation_tag = mls::Bytes(32, 0x5a);
    mls::MLSMessage message;
    message.message = std::move(pub);
    const mls::Bytes encoded = mls::encode(message);
    return std::string(encoded.begin(), encoded.end());
}

}  // namespace velmarth::devserver::test

int main(int argc, char** argv)
{
    // Set before QCoreApplication is made so Qt starts with no display; the application object is
    // needed for the event loops the tests run.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
