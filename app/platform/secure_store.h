#pragma once

#include <QString>
#include <QCoro/QCoroTask>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

namespace velmarth {

// The operating system's protected key store. Values never leave it in the
// clear: an implementation that has no protected place to put them refuses
// with SecureStoreUnavailable rather than falling back to a plain file.
class SecureStore {
public:
    virtual ~SecureStore() = default;

    // The value under the key, or none when the store says nothing is kept
    // there. Every other failure (no protected store, a locked one, a
    // cancelled prompt, access denied, a failing service) throws
    // SecureStoreUnavailable: a caller must not take it for "nothing kept".
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    // Throws SecureStoreUnavailable when the value cannot be kept protected.
    virtual QCoro::Task<void> write(QString key, QString value) = 0;
    // Removing a key that does not exist is not an error.
    virtual QCoro::Task<void> remove(QString key) = 0;
    // True when what is written lasts only as long as this process.
    virtual bool sessionOnly() const { return false; }
};

class SecureStoreUnavailable : public std::runtime_error {
public:
    // `noKeystore`: the machine has no protected store at all (as opposed to
    // one that is locked, refused or failing for now).
    explicit SecureStoreUnavailable(const QString& why, bool noKeystore = false)
        : std::runtime_error(why.toStdString()), noKeystore_(noKeystore)
    {}
    bool noKeystore() const { return noKeystore_; }

private:
    bool noKeystore_;
};

// qtkeychain (Secret Service, KWallet, Windows Credential Manager, Keychain),
// with its plain-text fallback switched off.
class KeychainSecureStore final : public SecureStore {
public:
    explicit KeychainSecureStore(QString service = QStringLiteral("Velmarth Chat"));

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

private:
    QString service_;
};

// For tests and for callers that want a session-only store.
class MemorySecureStore final : public SecureStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

    // A store that behaves like a machine without a keystore, or with one
    // that is locked: reads and writes fail.
    void setAvailable(bool available) { available_ = available; }
    const std::map<QString, QString>& entries() const { return entries_; }

private:
    std::map<QString, QString> entries_;
    bool available_ = true;
};

// The OS keystore while the machine has one. On a machine with none at all,
// values are kept in memory for this run instead (never in a file), so
// sign-in and encryption work but nothing is remembered. A keystore that is
// only locked or failing for now still fails: its values must not be
// replaced by fresh ones.
class SessionFallbackSecureStore final : public SecureStore {
public:
    explicit SessionFallbackSecureStore(std::shared_ptr<SecureStore> keystore);

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;
    bool sessionOnly() const override { return fellBack_; }

private:
    std::shared_ptr<SecureStore> keystore_;
    std::shared_ptr<MemorySecureStore> memory_ = std::make_shared<MemorySecureStore>();
    bool fellBack_ = false;
};

}  // namespace velmarth
