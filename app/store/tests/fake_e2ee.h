#pragma once
// A recording stand-in for the encryption of a signed-in user.

#include "models.h"
#include "platform/clock.h"
#include "store/e2ee.h"

#include <QCryptographicHash>
#include <QString>
#include <QStringList>

#include <functional>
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

    QCoro::Task<void> start() override
    {
        calls << QStringLiteral("start");
        if (slowStart)
            co_await slowStart->sleep(std::chrono::seconds(1));
        if (failStart)
            failStart();
        co_return;
    }
    void dispose() override
    {
        calls << QStringLiteral("dispose");
        disposed = true;
    }
    std::optional<QString> deviceId() const override { return device; }
    bool hasServer(const QString& serverId) const override { return held.count(serverId) != 0; }
    int64_t epochOf(const QString& serverId) const override { return hasServer(serverId) ? 0 : -1; }
    std::vector<Message> messagesFor(const QString&, const QString&) const override { return {}; }

    QCoro::Task<std::vector<QString>> acceptWelcomes() override
    {
        calls << QStringLiteral("acceptWelcomes");
        co_return std::vector<QString>{};
    }
    QCoro::Task<void> createGroup(QString serverId) override
    {
        calls << QStringLiteral("createGroup ") + serverId;
        if (failCreateGroup)
            failCreateGroup();
        held.insert(serverId);
        co_return;
    }
    QCoro::Task<bool> selfJoin(QString serverId) override
    {
        calls << QStringLiteral("selfJoin ") + serverId;
        co_return false;
    }
    QCoro::Task<bool> sync(QString serverId) override
    {
        calls << QStringLiteral("sync ") + serverId;
        co_return false;
    }
    QCoro::Task<void> adminWork(QString serverId) override
    {
        calls << QStringLiteral("adminWork ") + serverId;
        co_return;
    }
    QCoro::Task<void> publishJoinKit(QString serverId) override
    {
        calls << QStringLiteral("publishJoinKit ") + serverId;
        co_return;
    }
    QCoro::Task<void> topUpKeyPackages() override
    {
        calls << QStringLiteral("topUpKeyPackages");
        co_return;
    }
    QCoro::Task<std::set<QString>> purgeExpired(std::map<QString, int64_t>) override
    {
        calls << QStringLiteral("purgeExpired");
        co_return std::set<QString>{};
    }
    QCoro::Task<void> send(QString serverId, QString channelId, QString) override
    {
        calls << QStringLiteral("send %1 %2").arg(serverId, channelId);
        co_return;
    }
    QCoro::Task<MessageImage> sendImage(QString serverId, QString channelId, QByteArray, int64_t width,
                                        int64_t height, QString ticket) override
    {
        calls << QStringLiteral("sendImage %1 %2 %3").arg(serverId, channelId, ticket);
        co_return MessageImage{.attachment = QStringLiteral("att-1"), .key = {}, .width = width, .height = height};
    }
    QCoro::Task<QByteArray> openImage(QString serverId, MessageImage image) override
    {
        calls << QStringLiteral("openImage %1 %2").arg(serverId, image.attachment);
        co_return QByteArray();
    }
    QCoro::Task<void> editMessage(QString serverId, Message, QString) override
    {
        calls << QStringLiteral("editMessage ") + serverId;
        co_return;
    }
    QCoro::Task<void> deleteMessage(QString serverId, Message) override
    {
        calls << QStringLiteral("deleteMessage ") + serverId;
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

    // Voice keys: the same for every member, one per epoch and channel.
    int64_t voiceEpoch = 1;
    std::function<void()> failVoiceKey;
    // When set, voiceKey() takes a second of this clock's time.
    std::shared_ptr<Clock> slowVoiceKey;
    QCoro::Task<VoiceKey> voiceKey(QString serverId, QString channelId) override
    {
        calls << QStringLiteral("voiceKey %1 %2").arg(serverId, channelId);
        if (slowVoiceKey)
            co_await slowVoiceKey->sleep(std::chrono::seconds(1));
        if (failVoiceKey)
            failVoiceKey();
        const QByteArray key = QCryptographicHash::hash(
            (QString::number(voiceEpoch) + QLatin1Char('/') + channelId).toUtf8(), QCryptographicHash::Sha256);
        co_return VoiceKey{voiceEpoch, key};
    }

    // Presence "sealed" as plain JSON, for the epoch below; only held servers.
    int64_t presenceEpoch = 7;
    std::function<void()> failSeal;
    QStringList sealedGames;   // "(nothing)" for no activity
    static QByteArray sealFor(const QString& game)
    {
        return QByteArray::fromStdString(Json{{"game", game.toStdString()}}.dump());
    }
    std::optional<SealedPresence> sealPresence(const QString& serverId,
                                               const std::optional<Activity>& activity) override
    {
        if (failSeal)
            failSeal();
        if (!hasServer(serverId))
            return std::nullopt;
        sealedGames << (activity ? activity->game : QStringLiteral("(nothing)"));
        return SealedPresence{activity ? sealFor(activity->game) : QByteArray("{}"), presenceEpoch};
    }
    std::optional<Activity> openPresence(const QString&, int64_t epoch, const QByteArray& data) override
    {
        if (epoch != presenceEpoch)
            return std::nullopt;
        try {
            const Json object = parseJson(data.toStdString());
            if (!object.contains("game") || !object["game"].is_string())
                return std::nullopt;
            return Activity{QString::fromStdString(object["game"].get<std::string>()), UtcTime::now()};
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
};

} // namespace velmarth::testing
