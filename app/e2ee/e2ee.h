#pragma once

#include "activity.h"
#include "models.h"
#include "voice_keys.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

namespace velmarth {

class ApiClient;

// An encryption step that cannot go on; what() is one sentence for users.
class E2eeException : public std::runtime_error {
public:
    explicit E2eeException(const QString& message) : std::runtime_error(message.toStdString()), message_(message) {}
    const QString& message() const { return message_; }

private:
    QString message_;
};

// A start that failed for a passing reason (the secure store could not be
// read): nothing was set aside, and the store tries the start again later.
class E2eeRetryLater : public E2eeException {
public:
    using E2eeException::E2eeException;
};

// What the store asks of this device's end-to-end encryption. One instance
// exists per sign-in; the store drops it (after dispose()) at sign-out or when
// a later sign-in builds a new one, so two never run against one vault.
// Presence sealed for one server, with the epoch whose key sealed it.
struct SealedPresence {
    QByteArray data;
    int64_t epoch = 0;
};

class E2ee : public VoiceKeys {
public:
    ~E2ee() override = default;

    // Loads or registers this device; sets the service client's device id.
    virtual QCoro::Task<void> start() = 0;
    // Stops background work and lets go of the vault; nothing runs afterwards.
    virtual void dispose() = 0;

    virtual std::optional<QString> deviceId() const = 0;
    virtual bool hasServer(const QString& serverId) const = 0;
    // The group epoch of a held server, or -1.
    int64_t epochOf(const QString& serverId) const override = 0;
    virtual std::vector<Message> messagesFor(const QString& serverId, const QString& channelId) const = 0;

    // Server ids joined by welcome.
    virtual QCoro::Task<std::vector<QString>> acceptWelcomes() = 0;
    virtual QCoro::Task<void> createGroup(QString serverId) = 0;
    virtual QCoro::Task<bool> selfJoin(QString serverId) = 0;
    // True when the held history changed.
    virtual QCoro::Task<bool> sync(QString serverId) = 0;
    virtual QCoro::Task<void> adminWork(QString serverId) = 0;
    virtual QCoro::Task<void> publishJoinKit(QString serverId) = 0;
    virtual QCoro::Task<void> topUpKeyPackages() = 0;
    // Channel id → seconds; answers the server ids whose history changed.
    virtual QCoro::Task<std::set<QString>> purgeExpired(std::map<QString, int64_t> periods) = 0;

    virtual QCoro::Task<void> send(QString serverId, QString channelId, QString text) = 0;
    // Seals and uploads a prepared JPEG, then posts it; answers the image as
    // the message carries it, so the sender can show it without a download.
    virtual QCoro::Task<MessageImage> sendImage(QString serverId, QString channelId, QByteArray jpeg, int64_t width,
                                                int64_t height, QString ticket) = 0;
    // The plain bytes of a received image; outside the server's chain.
    virtual QCoro::Task<QByteArray> openImage(QString serverId, MessageImage image) = 0;
    virtual QCoro::Task<void> editMessage(QString serverId, Message message, QString text) = 0;
    virtual QCoro::Task<void> deleteMessage(QString serverId, Message message) = 0;

    virtual QCoro::Task<void> forgetServer(QString serverId) = 0;
    virtual QCoro::Task<void> forgetChannel(QString serverId, QString channelId) = 0;
    // True when a held message was dropped.
    virtual QCoro::Task<bool> forgetMessage(QString serverId, int64_t seq) = 0;

    // Voice frame keys (VoiceKeys::voiceKey): one task of the server's chain,
    // after catching up with its log.

    // Presence, outside the chains: sealed with the server's presence key in
    // the epoch the device is in now; none when the server is not held. A
    // failure of the library reaches the caller.
    virtual std::optional<SealedPresence> sealPresence(const QString& serverId,
                                                       const std::optional<Activity>& activity) = 0;
    // None for presence of another epoch or that does not open.
    virtual std::optional<Activity> openPresence(const QString& serverId, int64_t epoch, const QByteArray& data) = 0;
};

// Builds the E2ee of a signed-in user; absent when the native library could
// not be loaded.
using E2eeFactory = std::function<std::shared_ptr<E2ee>(ApiClient& api, const User& user)>;

}  // namespace velmarth
