#pragma once

#include <QString>
#include <QCoro/QCoroTask>

#include <functional>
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
    // Removing a key that does not exist is not an error; a removal the
    // store could not carry out throws SecureStoreUnavailable.
    virtual QCoro::Task<void> remove(QString key) = 0;
    // True when what is written lasts only as long as this process.
    virtual bool sessionOnly() const { return false; }
};

// What the session bus answers when asked for a key store provider.
enum class KeystoreProviders {
    Unknown,  // the bus could not be asked, or did not answer
    None,     // it answered: no provider is running or can be started
    Present,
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
// with its plain-text fallback switched off. Its jobs, and the questions to
// the session bus, run on a thread of their own: a bus that does not answer
// keeps the caller waiting, never the UI thread.
class KeychainSecureStore final : public SecureStore {
public:
    // `providers` stands in for the session bus; by default the bus is asked.
    explicit KeychainSecureStore(QString service = QStringLiteral("Velmarth Chat"),
                                 std::function<KeystoreProviders()> providers = {});

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

private:
    QString service_;
    std::function<KeystoreProviders()> providers_;
};

// For tests and for callers that want a session-only store.
class MemorySecureStore final : public SecureStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

    // A store that behaves like a machine without a keystore, or with one
    // that is locked: reads, writes and removals fail.
    void setAvailable(bool available) { available_ = available; }
    const std::map<QString, QString>& entries() const { return entries_; }

private:
    std::map<QString, QString> entries_;
    bool available_ = true;
};

// The OS keystore while the machine has one. While it answers that there is
// none at all, values are kept in memory for this run instead (never in a
// file), so sign-in and encryption work but nothing is remembered; a value
// kept in memory is answered from there for the rest of the run. Anything
// else is asked of the keystore again, which may have started meanwhile. A
// keystore that is only locked or failing for now still fails: its values
// must not be replaced by fresh ones.
class SessionFallbackSecureStore final : public SecureStore {
public:
    explicit SessionFallbackSecureStore(std::shared_ptr<SecureStore> keystore);

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;
    // The keystore's last answer was that there is none.
    bool sessionOnly() const override { return fellBack_; }

private:
    std::shared_ptr<SecureStore> keystore_;
    std::shared_ptr<MemorySecureStore> memory_ = std::make_shared<MemorySecureStore>();
    bool fellBack_ = false;
};

}  // namespace velmarth
