#pragma once
// A recording stand-in for the encryption of a signed-in user.

#include "api.h"
#include "e2ee.h"
#include "json.h"
#include "models.h"
#include "clock.h"

#include <QCryptographicHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>
#include <memory>
#include <optional>

namespace velmarth::testing {

class FakeE2ee : public E2ee {
public:
    // Every call, in order ("start", "createGroup s1", "dispose", ...).
    QStringList calls;
    std::optional<QString> device = QStringLiteral("device-1");
    std::set<QString> held;
    bool disposed = false;
    // Thrown by start() when set.
    std::function<void()> failStart;
    // When set, start() takes a second of this clock's time.
    std::shared_ptr<Clock> slowStart;
    // Thrown by createGroup() when set.
    std::function<void()> failCreateGroup;
    // Scripted failures by call text ("publishJoinKit s2", "acceptWelcomes"):
    // the call is recorded, then the function runs (and throws).
    std::map<QString, std::function<void()>> failOn;
    // Epochs of held servers; a held server without an entry is at epoch 0.
    std::map<QString, int64_t> epochs;
    // Held messages by (server id, channel id).
    std::map<std::pair<QString, QString>, std::vector<Message>> heldMessages;
    // Servers that selfJoin() can join (it answers false for the others).
    std::set<QString> joinable;
    // Servers the next acceptWelcomes() joins.
    std::vector<QString> welcomes;
    // Servers whose sync() reports a changed history.
    std::set<QString> syncChanges;
    // What purgeExpired() was asked and answers.
    std::vector<std::map<QString, int64_t>> purgeRequests;
    std::set<QString> purgeChanges;
    // Texts passed to send(), in order.
    QStringList sentTexts;
    // What sendImage() answers as the new attachment's id.
    QString nextAttachment = QStringLiteral("att-1");
    // Plain bytes openImage() answers by attachment id; unknown ids fail.
    std::map<QString, QByteArray> images;
    // When set, openImage() takes a second of this clock's time.
    std::shared_ptr<Clock> slowOpenImage;
    // Calls ("sync s2", "createGroup d1") that take a second of this
    // clock's time before they are recorded and do their work.
    std::shared_ptr<Clock> slowClock;
    std::set<QString> slowCalls;

    QCoro::Task<void> start() override
    {
        calls << QStringLiteral("start");
        if (slowStart) co_await slowStart->sleep(std::chrono::seconds(1));
        if (failStart) failStart();
        co_return;
    }
    void dispose() override
    {
        calls << QStringLiteral("dispose");
        disposed = true;
    }
    std::optional<QString> deviceId() const override { return device; }
    bool hasServer(const QString& serverId) const override { return held.count(serverId) != 0; }
    int64_t epochOf(const QString& serverId) const override
    {
        if (!hasServer(serverId)) return -1;
        auto it = epochs.find(serverId);
        return it == epochs.end() ? 0 : it->second;
    }
    std::vector<Message> messagesFor(const QString& serverId, const QString& channelId) const override
    {
        auto it = heldMessages.find({serverId, channelId});
        return it == heldMessages.end() ? std::vector<Message>{} : it->second;
    }

    QCoro::Task<std::vector<QString>> acceptWelcomes() override
    {
        record(QStringLiteral("acceptWelcomes"));
        std::vector<QString> joined = std::exchange(welcomes, {});
        held.insert(joined.begin(), joined.end());
        co_return joined;
    }
    QCoro::Task<void> createGroup(QString serverId) override
    {
        const QString call = QStringLiteral("createGroup ") + serverId;
        auto paced = pace(call);
        co_await std::move(paced);
        record(call);
        if (failCreateGroup) failCreateGroup();
        held.insert(serverId);
        co_return;
    }
    QCoro::Task<bool> selfJoin(QString serverId) override
    {
        record(QStringLiteral("selfJoin ") + serverId);
        if (!joinable.count(serverId)) co_return false;
        held.insert(serverId);
        co_return true;
    }
    QCoro::Task<bool> sync(QString serverId) override
    {
        const QString call = QStringLiteral("sync ") + serverId;
        auto paced = pace(call);
        co_await std::move(paced);
        record(call);
        co_return syncChanges.count(serverId) != 0;
    }
    QCoro::Task<void> adminWork(QString serverId) override
    {
        record(QStringLiteral("adminWork ") + serverId);
        co_return;
    }
    QCoro::Task<void> publishJoinKit(QString serverId) override
    {
        record(QStringLiteral("publishJoinKit ") + serverId);
        co_return;
    }
    QCoro::Task<void> topUpKeyPackages() override
    {
        record(QStringLiteral("topUpKeyPackages"));
        co_return;
    }
    QCoro::Task<std::set<QString>> purgeExpired(std::map<QString, int64_t> periods) override
    {
        record(QStringLiteral("purgeExpired"));
        purgeRequests.push_back(std::move(periods));
        co_return purgeRequests.back().empty() ? std::set<QString>{} : purgeChanges;
    }
    QCoro::Task<void> send(QString serverId, QString channelId, QString text) override
    {
        record(QStringLiteral("send %1 %2").arg(serverId, channelId));
        sentTexts << text;
        co_return;
    }
    QCoro::Task<MessageImage> sendImage(QString serverId, QString channelId, QByteArray jpeg, int64_t width,
                                        int64_t height, QString ticket) override
    {
        record(QStringLiteral("sendImage %1 %2 %3").arg(serverId, channelId, ticket));
        sentImages.push_back(jpeg);
        co_return MessageImage{.attachment = nextAttachment, .key = {}, .width = width, .height = height};
    }
    std::vector<QByteArray> sentImages;
    QCoro::Task<QByteArray> openImage(QString serverId, MessageImage image) override
    {
        record(QStringLiteral("openImage %1 %2").arg(serverId, image.attachment));
        if (slowOpenImage) co_await slowOpenImage->sleep(std::chrono::seconds(1));
        auto it = images.find(image.attachment);
        if (it == images.end()) throw std::runtime_error("download failed");
        co_return it->second;
    }
    QCoro::Task<void> editMessage(QString serverId, Message, QString) override
    {
        record(QStringLiteral("editMessage ") + serverId);
        co_return;
    }
    QCoro::Task<void> deleteMessage(QString serverId, Message) override
    {
        record(QStringLiteral("deleteMessage ") + serverId);
        co_return;
    }
    QCoro::Task<void> forgetServer(QString serverId) override
    {
        calls << QStringLiteral("forgetServer ") + serverId;
        held.erase(serverId);
        co_return;
    }
    QCoro::Task<void> forgetChannel(QString serverId, QString channelId) override
    {
        calls << QStringLiteral("forgetChannel %1 %2").arg(serverId, channelId);
        co_return;
    }
    QCoro::Task<bool> forgetMessage(QString serverId, int64_t seq) override
    {
        calls << QStringLiteral("forgetMessage %1 %2").arg(serverId).arg(seq);
        co_return false;
    }

    QCoro::Task<void> pace(QString call)
    {
        if (slowClock && slowCalls.count(call)) co_await slowClock->sleep(std::chrono::seconds(1));
    }

    // Records the call, then runs its scripted failure, if any.
    void record(const QString& call)
    {
        calls << call;
        if (auto it = failOn.find(call); it != failOn.end() && it->second) it->second();
    }

    // Voice keys: the same for every member, one per epoch and channel.
    int64_t voiceEpoch = 1;
    std::function<void()> failVoiceKey;
    // When set, voiceKey() takes a second of this clock's time.
    std::shared_ptr<Clock> slowVoiceKey;
    QCoro::Task<VoiceKey> voiceKey(QString serverId, QString channelId) override
    {
        calls << QStringLiteral("voiceKey %1 %2").arg(serverId, channelId);
        if (slowVoiceKey) co_await slowVoiceKey->sleep(std::chrono::seconds(1));
        if (failVoiceKey) failVoiceKey();
        const QByteArray key = QCryptographicHash::hash(
            (QString::number(voiceEpoch) + QLatin1Char('/') + channelId).toUtf8(), QCryptographicHash::Sha256);
        co_return VoiceKey{voiceEpoch, key};
    }

    // Presence "sealed" as plain JSON, for the epoch below; only held servers.
    int64_t presenceEpoch = 7;
    std::function<void()> failSeal;
    QStringList sealedGames;  // "(nothing)" for no activity
    static QByteArray sealFor(const QString& game)
    {
        return QByteArray::fromStdString(Json{{"game", game.toStdString()}}.dump());
    }
    std::optional<SealedPresence> sealPresence(const QString& serverId,
                                               const std::optional<Activity>& activity) override
    {
        if (failSeal) failSeal();
        if (!hasServer(serverId)) return std::nullopt;
        sealedGames << (activity ? activity->game : QStringLiteral("(nothing)"));
        return SealedPresence{activity ? sealFor(activity->game) : QByteArray("{}"), presenceEpoch};
    }
    std::optional<Activity> openPresence(const QString&, int64_t epoch, const QByteArray& data) override
    {
        if (epoch != presenceEpoch) return std::nullopt;
        try {
            const Json object = parseJson(data.toStdString());
            if (!object.contains("game") || !object["game"].is_string()) return std::nullopt;
            return Activity{QString::fromStdString(object["game"].get<std::string>()), UtcTime::now()};
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
};

// Registers a device with the service at start, as the real encryption does:
// the voice token is issued per device.
class DeviceE2ee : public FakeE2ee {
public:
    explicit DeviceE2ee(ApiClient& api) : api_(api) {}
    QCoro::Task<void> start() override
    {
        const Json body{{"name", "Windows PC"}};
        const Json reply = co_await api_.post(QStringLiteral("/devices"), body);
        device = JsonReader(reply).text("id");
        api_.deviceId = device;
    }

private:
    ApiClient& api_;
};

}  // namespace velmarth::testing
