#pragma once
// One MlsE2ee against a scripted service on a loopback port, with an
// in-memory vault and a manual clock. The real native library does the MLS
// work; a second device in the test ("the peer") plays the other members.

#include "mls_e2ee.h"
#include "crypto_lib_loader.h"

#include "api.h"
#include "clock.h"
#include "http_fixture.h"
#include "run_task.h"

#include <QNetworkAccessManager>
#include <QUrlQuery>
#include <gtest/gtest.h>

#include <coroutine>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace velmarth::testing {

// Holds suspended coroutines until the test lets them go.
class Gate {
public:
    struct Wait {
        Gate& gate;
        bool await_ready() const noexcept { return gate.open_; }
        void await_suspend(std::coroutine_handle<> h) { gate.waiting_.push_back(h); }
        void await_resume() const noexcept {}
    };
    Wait wait() { return Wait{*this}; }
    size_t waiting() const { return waiting_.size(); }
    // Resumes the oldest waiter.
    void releaseOne()
    {
        auto h = waiting_.front();
        waiting_.pop_front();
        h.resume();
    }
    void open()
    {
        open_ = true;
        while (!waiting_.empty()) releaseOne();
    }

    // From now on waiters stay until released.
    void close() { open_ = false; }

private:
    bool open_ = true;
    std::deque<std::coroutine_handle<>> waiting_;
};

// A vault in memory: every save is recorded; a save may be held at a gate or
// made to fail.
class MemoryVault final : public VaultStore {
public:
    std::optional<QByteArray> stored;
    std::vector<QByteArray> saves;
    Gate gate;
    // Called with the index of the save; throwing fails that save.
    std::function<void(size_t)> beforeWrite;
    std::function<void()> failLoad;

    QCoro::Task<std::optional<QByteArray>> load(QString) override
    {
        if (failLoad) failLoad();
        co_return stored;
    }
    QCoro::Task<void> save(QString, QByteArray plaintext) override
    {
        const size_t index = attempts++;
        co_await gate.wait();
        if (beforeWrite) beforeWrite(index);
        saves.push_back(plaintext);
        stored = plaintext;
    }
    Json last() const { return parseJson(saves.back().toStdString()); }
    size_t attempts = 0;
};

// A stand-in of the service's device and group endpoints, enough for one
// device and the servers it is given. Any route can be overridden.
class ScriptedService {
public:
    using Handler = std::function<HttpReply(const HttpRequest&)>;

    HttpFixture http;
    int64_t keyPackageCount = 0;
    std::vector<QByteArray> keyPackages;  // uploaded, decoded, in order
    int registrations = 0;
    Json welcomes = Json::array();
    std::vector<QString> deletedWelcomes;
    std::map<QString, std::vector<Json>> logs;  // server id → entries
    std::map<QString, Json> members;            // server id → member list
    std::map<QString, QByteArray> groupInfo;    // server id → GroupInfo
    std::map<QString, QByteArray> selfJoins;    // server id → last external commit
    std::map<QString, Handler> overrides;       // "METHOD /api/path" → reply

    ScriptedService()
    {
        http.setHandler([this](const HttpRequest& r) { return route(r); });
    }

    std::vector<HttpRequest> requestsTo(const QByteArray& method, const QByteArray& pathPrefix) const
    {
        std::vector<HttpRequest> out;
        for (const auto& r : http.requests())
            if (r.method == method && r.path().startsWith(pathPrefix)) out.push_back(r);
        return out;
    }
    // "GET /api/device/key-packages" and the like, in order.
    QStringList calls() const
    {
        QStringList out;
        for (const auto& r : http.requests()) out << QString::fromLatin1(r.method + ' ' + r.path());
        return out;
    }

    int64_t appendLog(const QString& serverId, Json entry)
    {
        auto& log = logs[serverId];
        const int64_t seq = log.empty() ? 1 : log.back()["seq"].get<int64_t>() + 1;
        if (!entry.contains("seq")) entry["seq"] = seq;
        log.push_back(std::move(entry));
        return seq;
    }

private:
    static HttpReply json(const Json& body, int status = 200)
    {
        return HttpReply::json(status, QByteArray::fromStdString(body.dump()));
    }
    static HttpReply error(int status, const char* text) { return json(Json{{"error", text}}, status); }

    HttpReply route(const HttpRequest& r)
    {
        const QString path = QString::fromLatin1(r.path());
        const QString key = QString::fromLatin1(r.method) + ' ' + path;
        if (auto it = overrides.find(key); it != overrides.end()) return it->second(r);
        const Json body = r.body.isEmpty() ? Json() : parseJson(r.body.toStdString());

        if (key == "POST /api/devices") {
            ++registrations;
            const std::string id = "d1-" + std::to_string(registrations);
            keyPackageCount = 0;
            return json(Json{{"id", id}, {"identity", "u1/" + id}});
        }
        if (key == "GET /api/device/key-packages") return json(Json{{"count", keyPackageCount}});
        if (key == "POST /api/device/key-packages") {
            for (const auto& p : body["key_packages"])
                keyPackages.push_back(QByteArray::fromBase64(QByteArray::fromStdString(p.get<std::string>())));
            keyPackageCount += static_cast<int64_t>(body["key_packages"].size());
            return HttpReply::json(204, {});
        }
        if (key == "GET /api/device/welcomes") return json(welcomes);
        if (r.method == "DELETE" && path.startsWith("/api/device/welcomes/")) {
            const QString id = path.mid(QStringLiteral("/api/device/welcomes/").size());
            deletedWelcomes.push_back(id);
            Json kept = Json::array();
            for (const auto& w : welcomes) {
                const Json& wid = w["id"];
                if (QString::fromStdString(wid.is_string() ? wid.get<std::string>() : wid.dump()) != id)
                    kept.push_back(w);
            }
            welcomes = kept;
            return HttpReply::json(204, {});
        }
        if (path.startsWith("/api/servers/")) {
            const QStringList parts = path.split(u'/');  // "", "api", "servers", id, ...
            const QString serverId = parts.value(3);
            const QString rest = parts.mid(4).join(u'/');
            if (r.method == "GET" && rest == "mls/messages") {
                const QUrlQuery q(QString::fromLatin1(r.query()));
                const int64_t after = q.queryItemValue("after").toLongLong();
                const int64_t limit = q.queryItemValue("limit").toLongLong();
                Json page = Json::array();
                for (const auto& e : logs[serverId]) {
                    if (static_cast<int64_t>(page.size()) >= limit) break;
                    if (!e["seq"].is_number_integer() || e["seq"].get<int64_t>() > after) page.push_back(e);
                }
                return json(page);
            }
            if (r.method == "GET" && rest == "members")
                return members.count(serverId) ? json(members[serverId]) : error(404, "Server not found");
            if (r.method == "GET" && rest == "mls/group-info") {
                if (!groupInfo.count(serverId)) return error(404, "No group information");
                return json(Json{{"epoch", 0}, {"data", groupInfo[serverId].toBase64().toStdString()}});
            }
            if (r.method == "POST" && rest == "mls/self-join") {
                const QByteArray commit =
                    QByteArray::fromBase64(QByteArray::fromStdString(body["commit"].get<std::string>()));
                selfJoins[serverId] = commit;
                const int64_t seq =
                    appendLog(serverId, Json{{"data", body["commit"]},
                                             {"sender_device_id", "d1-" + std::to_string(registrations)},
                                             {"kind", "commit"},
                                             {"epoch", 0},
                                             {"channel_id", nullptr},
                                             {"created_at", "2027-01-15T08:00:00Z"}});
                return json(Json{{"seq", seq}});
            }
        }
        return error(500, ("no scripted reply for " + key.toStdString()).c_str());
    }
};

// The peer's payload of one message, as a sender writes it.
inline QByteArray payload(const Json& object) { return QByteArray::fromStdString(object.dump()); }

class E2eeTest : public ::testing::Test {
protected:
    // In the constructor, before derived fixtures make devices of their own;
    // a failure here fails the test rather than skipping it.
    E2eeTest() { ensureCryptoLib(); }

    QNetworkAccessManager nam;
    ScriptedService service;
    ApiClient api{nam, service.http.url(), {}};
    std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    User me{QStringLiteral("u1"), QStringLiteral("ann"), false};
    std::shared_ptr<MlsE2ee> e2ee = make();

    std::shared_ptr<MlsE2ee> make()
    {
        return std::make_shared<MlsE2ee>(api, QStringLiteral("Windows PC"), vault, me, clock);
    }

    QString deviceId() const { return QStringLiteral("d1-") + QString::number(service.registrations); }

    // A log entry as the service answers it.
    static Json entry(const QByteArray& data, const char* kind, int64_t epoch, const QString& sender,
                      std::optional<QString> channel = QStringLiteral("c1"),
                      const char* createdAt = "2027-01-15T08:00:00Z")
    {
        Json e = Json::object();
        e["data"] = data.toBase64().toStdString();
        e["sender_device_id"] = sender.toStdString();
        e["kind"] = kind;
        e["epoch"] = epoch;
        e["channel_id"] = channel ? Json(channel->toStdString()) : Json(nullptr);
        e["created_at"] = createdAt;
        return e;
    }

    // The peer ("u2/d2") founds group "S" and adds this device by a welcome
    // that the service hands out with "after_seq" 1; the add is entry 1.
    void joinPeerGroup(CryptoDevice& peer, const QString& serverId = QStringLiteral("S"))
    {
        ASSERT_FALSE(service.keyPackages.empty());
        peer.createGroup(serverId);
        const QByteArray kp = service.keyPackages.front();
        service.keyPackages.erase(service.keyPackages.begin());
        CommitOut out = peer.addMembers(serverId, {kp});
        peer.confirmCommit(serverId);
        service.appendLog(serverId, entry(out.commit, "commit", out.epoch, QStringLiteral("d2"), std::nullopt));
        service.welcomes.push_back(Json{{"id", ("w-" + serverId).toStdString()},
                                        {"server_id", serverId.toStdString()},
                                        {"data", out.welcome->toBase64().toStdString()},
                                        {"after_seq", 1}});
        service.members[serverId] = Json::array({
            Json{{"user_id", "u1"}, {"username", "ann"}, {"role", "owner"}},
            Json{{"user_id", "u2"}, {"username", "bob"}, {"role", "member"}},
        });
    }

    // Appends an application entry the peer encrypted.
    int64_t peerSays(CryptoDevice& peer, const Json& body, const QString& channel = QStringLiteral("c1"),
                     const QString& serverId = QStringLiteral("S"))
    {
        const QByteArray ct = peer.encrypt(serverId, payload(body));
        return service.appendLog(serverId,
                                 entry(ct, "application", peer.epoch(serverId), QStringLiteral("d2"), channel));
    }

    static Message held(int64_t seq, const QString& author, const QString& channel = QStringLiteral("c1"),
                        const QString& text = QStringLiteral("hi"))
    {
        return Message{.id = MlsE2ee::_messageId(QStringLiteral("S"), seq),
                       .channelId = channel,
                       .authorId = author,
                       .authorUsername = author,
                       .content = text,
                       .createdAt = UtcTime::fromMicros(1'800'000'000'000'000),
                       .seq = seq,
                       .edited = false,
                       .image = std::nullopt};
    }
};

}  // namespace velmarth::testing
