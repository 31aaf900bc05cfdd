#pragma once
// This device's end-to-end encryption for one signed-in user: the MLS device
// of the native library, the per-server group logs at the service and the
// sealed vault that keeps the readable history.
//
// All group work on one server runs in that server's task chain, so a sync,
// a send, a commit or a join of one server never overlap.

#include "crypto_lib.h"
#include "e2ee.h"
#include "insertion_map.h"
#include "vault_store.h"
#include "failure_text.h"
#include "json.h"
#include "models.h"

#include <QString>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace velmarth {

class ApiClient;
class Clock;

// The exporter labels every member device must agree on.
inline constexpr const char* kPresenceLabel = "velmarth-chat presence";
inline constexpr const char* kVoiceLabel = "velmarth-chat voice";

// A presence secret of a server's group and the epoch it belongs to.
struct PresenceKey {
    int64_t epoch = 0;
    QByteArray key;
};

class MlsE2ee final : public E2ee, public std::enable_shared_from_this<MlsE2ee> {
public:
    // The name this device registers under.
    static constexpr const char* kDeviceName = "Windows PC";

    MlsE2ee(ApiClient& api, QString deviceName, std::shared_ptr<VaultStore> vault, User user,
            std::shared_ptr<Clock> clock);
    ~MlsE2ee() override;

    // ---- registration, chains, welcomes, queries -------------------------
    QCoro::Task<void> start() override;
    void dispose() override;
    std::optional<QString> deviceId() const override;
    bool hasServer(const QString& serverId) const override;
    int64_t epochOf(const QString& serverId) const override;
    std::vector<Message> messagesFor(const QString& serverId, const QString& channelId) const override;
    QCoro::Task<void> topUpKeyPackages() override;
    QCoro::Task<std::vector<QString>> acceptWelcomes() override;
    QCoro::Task<void> forgetServer(QString serverId) override;
    QCoro::Task<void> forgetChannel(QString serverId, QString channelId) override;
    QCoro::Task<bool> forgetMessage(QString serverId, int64_t seq) override;

    // ---- group log sync ---------------------------------------------------
    QCoro::Task<bool> sync(QString serverId) override;
    QCoro::Task<bool> selfJoin(QString serverId) override;
    QCoro::Task<std::set<QString>> purgeExpired(std::map<QString, int64_t> periods) override;

    // ---- sending ------------------------------------------------------------
    QCoro::Task<void> send(QString serverId, QString channelId, QString text) override;
    QCoro::Task<MessageImage> sendImage(QString serverId, QString channelId, QByteArray jpeg, int64_t width,
                                        int64_t height, QString ticket) override;
    QCoro::Task<QByteArray> openImage(QString serverId, MessageImage image) override;
    QCoro::Task<void> editMessage(QString serverId, Message message, QString text) override;
    QCoro::Task<void> deleteMessage(QString serverId, Message message) override;

    // ---- group administration ----------------------------------------------
    QCoro::Task<void> createGroup(QString serverId) override;
    QCoro::Task<void> publishJoinKit(QString serverId) override;
    QCoro::Task<void> adminWork(QString serverId) override;

    // ---- presence and voice keys ---------------------------------------------
    std::optional<PresenceKey> presenceKey(const QString& serverId);
    std::optional<SealedPresence> sealPresence(const QString& serverId,
                                               const std::optional<Activity>& activity) override;
    std::optional<Activity> openPresence(const QString& serverId, int64_t epoch, const QByteArray& data) override;
    QCoro::Task<VoiceKey> voiceKey(QString serverId, QString channelId) override;

    // ---- internals, open to this layer's tests ------------------------------
    struct ServerHistory {
        int64_t cursor = 0;  // seq of the last log entry applied; 0 for a group made here
        std::vector<Message> messages;
    };

    // Runs task in the server's chain once the tasks queued before it have
    // ended; the caller sees the task's result or failure, the chain neither.
    // A task must never queue and await another task of its own server.
    template <typename T>
    QCoro::Task<T> _locked(QString serverId, std::function<QCoro::Task<T>()> task);
    QCoro::Task<void> _enqueue(QString serverId, std::function<QCoro::Task<void>()> task);

    // One save after another; this caller sees its own save's failure.
    QCoro::Task<void> _save();
    void _load(const QByteArray& plaintext);
    QByteArray _stateJson() const;
    // The same text, dumped from a tree of the whole state.
    QByteArray _stateJsonWhole() const;

    QCoro::Task<void> _register();
    // One welcome of acceptWelcomes, inside the server's task: true when joined.
    QCoro::Task<bool> _joinWelcome(QString serverId, Json entry);
    // The server's history starts after `cursor` with the messages parked
    // for it; then a save.
    QCoro::Task<void> _installHistory(QString serverId, int64_t cursor);
    QCoro::Task<void> _topUpKeyPackages();
    QCoro::Task<void> _loadMembers(QString serverId);
    QCoro::Task<QString> _usernameOf(QString serverId, QString userId);
    QCoro::Task<bool> _isAdmin(QString serverId, QString userId);
    void _replace(const QString& serverId, int64_t seq, const std::function<Message(const Message&)>& change);
    void _forget(const QString& serverId);
    static QString _messageId(const QString& serverId, int64_t seq);

    // `saveAtEnd` false leaves the closing save to a caller that saves
    // right after; saves on the way (removal, repair, failure) still happen.
    QCoro::Task<bool> _syncLocked(QString serverId, bool saveAtEnd = true);
    QCoro::Task<bool> _selfJoinLocked(QString serverId);
    // A new message to append, or none. Throws OutOfStep for a commit that
    // cannot be applied.
    QCoro::Task<std::optional<Message>> _apply(QString serverId, Json entry);
    QCoro::Task<bool> _repair(QString serverId);

    // Encrypts, saves, posts, and applies the post here (the own copy, the
    // edit, the deletion) once the service has it.
    QCoro::Task<void> _sendPayload(QString serverId, QString channelId, Json payload);
    // A post of this device's whose reply may have been lost: kept from
    // before it leaves until the reply, a refusal, or the log shows whether
    // the service stored it.
    struct Unconfirmed {
        QString channelId;
        QByteArray data;     // the MLS message as posted
        QByteArray payload;  // its plaintext, "channel_id" included
        UtcTime createdAt;   // of the sender's own copy
        // The send waiting on the post, while there is one: a repair that
        // gives the post up sets the flag. Not saved.
        std::weak_ptr<bool> givenUp;
        Unconfirmed() = default;
        Unconfirmed(QString channel, QByteArray message, QByteArray plain, UtcTime at);
        Unconfirmed(Unconfirmed&&) = default;
        Unconfirmed& operator=(Unconfirmed&&) = default;
        ~Unconfirmed();
    };
    // Takes the server's unconfirmed post whose bytes are `data`, if there is
    // one, out of those kept.
    std::optional<Unconfirmed> _takeUnconfirmed(const QString& serverId, const QByteArray& data);
    // Applies this device's post as stored at `seq`: answers the own copy of
    // a message to append; an edit or a deletion is made in place.
    std::optional<Message> _confirmPosted(const QString& serverId, const Unconfirmed& posted, int64_t seq);
    QCoro::Task<bool> _submit(QString serverId, CommitOut out, QStringList added = {}, QStringList removed = {});

    // The service client, refused once disposed: the store that owns it may
    // already be gone when work still in flight resumes.
    ApiClient& _serviceApi();

    // State, in the order it is described; open to this layer's tests.
    ApiClient& _api;
    User _user;
    std::shared_ptr<VaultStore> _vault;
    QString _deviceName;
    std::shared_ptr<Clock> _clock;
    std::optional<CryptoDevice> _device;
    std::optional<QString> _deviceId;
    // In the order the servers came in, which is the order they are saved in.
    InsertionOrderedMap<QString, ServerHistory> _histories;
    std::map<QString, QString> _names;
    std::map<QString, std::map<QString, QString>> _roles;
    std::map<QString, int64_t> _published;
    InsertionOrderedMap<QString, std::vector<Message>> _parked;
    std::map<QString, std::vector<Unconfirmed>> _unconfirmed;  // by server id, oldest first
    bool _disposed = false;

private:
    struct Chain;
    std::map<QString, std::shared_ptr<Chain>> _chains;
    struct SaveChain;
    std::shared_ptr<SaveChain> _saveChain;

    // The JSON text of one list of held messages as last saved, with the
    // list it was made from: a save makes it again only when the list
    // differs, since comparing is far cheaper than writing JSON.
    struct SavedMessages {
        std::vector<Message> messages;
        QByteArray json;
        SavedMessages() = default;
        SavedMessages(SavedMessages&&) = default;
        SavedMessages& operator=(SavedMessages&&) = default;
        ~SavedMessages();
    };
    using SavedParts = std::map<QString, SavedMessages>;
    static const QByteArray& _savedJson(SavedParts& saved, SavedParts& kept, const QString& serverId,
                                        const std::vector<Message>& messages);
    mutable SavedParts _savedHistories;
    mutable SavedParts _savedParked;
};

// A commit that could not be applied; the sync repairs the group instead.
class OutOfStep : public std::runtime_error {
public:
    explicit OutOfStep(const QString& causeText);
    const QString& cause() const { return cause_; }

private:
    QString cause_;
};

template <typename T>
QCoro::Task<T> MlsE2ee::_locked(QString serverId, std::function<QCoro::Task<T>()> task)
{
    std::optional<T> result;
    std::exception_ptr failure;
    std::function<QCoro::Task<void>()> run = [&]() -> QCoro::Task<void> {
        try {
            result = co_await task();
        } catch (...) {
            failure = std::current_exception();
        }
    };
    co_await _enqueue(serverId, run);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
}

template <>
inline QCoro::Task<void> MlsE2ee::_locked<void>(QString serverId, std::function<QCoro::Task<void>()> task)
{
    std::exception_ptr failure;
    std::function<QCoro::Task<void>()> run = [&]() -> QCoro::Task<void> {
        try {
            co_await task();
        } catch (...) {
            failure = std::current_exception();
        }
    };
    co_await _enqueue(serverId, run);
    if (failure) std::rethrow_exception(failure);
}

// The E2ee factory of a signed-in user, for ChatStore: the service client,
// the device name, a vault store, the user.
E2eeFactory mlsE2eeFactory(std::shared_ptr<SecureStore> secureStore, std::shared_ptr<Clock> clock,
                           QString vaultFolder = {});

// Start-up: loads the native library and answers the factory, or none (the
// client then runs without end-to-end encryption) when loading, the bridge
// check or building the factory fails. The reason goes to the debug log.
QCoro::Task<E2eeFactory> loadEncryption(std::shared_ptr<SecureStore> secureStore, std::shared_ptr<Clock> clock,
                                        QString vaultFolder = {});

}  // namespace velmarth
