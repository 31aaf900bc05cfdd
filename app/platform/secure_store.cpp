#include "platform/secure_store.h"

#include <QCoro/QCoroSignal>
#include <qt6keychain/keychain.h>

#if defined(Q_OS_LINUX)
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#endif

namespace velmarth {

namespace {

// Runs one keychain job to its end; the caller owns the job.
QCoro::Task<void> finish(QKeychain::Job* job)
{
    job->setAutoDelete(false);
    // Never let the keychain park a secret in a plain settings file.
    job->setInsecureFallback(false);
    // Listen before starting: a job without a backend may finish at once.
    auto finished = qCoro(job, &QKeychain::Job::finished);
    job->start();
    co_await std::move(finished);
}

// Asks the session bus whether a Secret Service or a KWallet runs or can be
// started. A bus that cannot be asked, or does not answer, says nothing.
KeystoreProviders askSessionBus()
{
#if defined(Q_OS_LINUX)
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return KeystoreProviders::Unknown;
    QDBusConnectionInterface* names = bus.interface();
    if (!names) return KeystoreProviders::Unknown;
    const QDBusReply<QStringList> activatable = names->activatableServiceNames();
    if (!activatable.isValid()) return KeystoreProviders::Unknown;
    for (const char* service : {"org.freedesktop.secrets", "org.kde.kwalletd5", "org.kde.kwalletd6"}) {
        const QString name = QString::fromLatin1(service);
        const QDBusReply<bool> registered = names->isServiceRegistered(name);
        if (!registered.isValid()) return KeystoreProviders::Unknown;
        if (registered.value() || activatable.value().contains(name)) return KeystoreProviders::Present;
    }
    return KeystoreProviders::None;
#else
    return KeystoreProviders::Unknown;
#endif
}

}  // namespace

KeychainSecureStore::KeychainSecureStore(QString service, std::function<KeystoreProviders()> providers)
    : service_(std::move(service)), providers_(providers ? std::move(providers) : askSessionBus)
{}

// On Linux the keychain reports a missing Secret Service (no session bus, or
// no service on it) as "no backend" or as "other error", and a bus that is
// only late the same way: only the bus's answer that no provider exists
// means there is no keystore. Anything else is a keystore to try again.
bool KeychainSecureStore::noKeystore(int keychainError) const
{
    const auto error = static_cast<QKeychain::Error>(keychainError);
    const bool noBackend = error == QKeychain::NoBackendAvailable || error == QKeychain::NotImplemented;
#if defined(Q_OS_LINUX)
    if (noBackend || error == QKeychain::OtherError) return providers_() == KeystoreProviders::None;
    return false;
#else
    return noBackend;
#endif
}

QCoro::Task<std::optional<QString>> KeychainSecureStore::read(QString key)
{
    std::unique_ptr<QKeychain::ReadPasswordJob> job(new QKeychain::ReadPasswordJob(service_));
    job->setKey(key);
    co_await finish(job.get());
    if (job->error() == QKeychain::NoError) co_return job->textData();
    if (job->error() == QKeychain::EntryNotFound) co_return std::nullopt;
    // A locked keyring or a cancelled prompt is not a missing entry: taken
    // for one, it would make the caller replace what is kept there.
    const QKeychain::Error error = job->error();
    QString why = job->errorString();
    const bool none = noKeystore(error);
    if (none)
        why = QStringLiteral("no secure storage on this device");
    else if (why.isEmpty())
        why = QStringLiteral("the secure storage could not be read");
    throw SecureStoreUnavailable(why, none);
}

QCoro::Task<void> KeychainSecureStore::write(QString key, QString value)
{
    std::unique_ptr<QKeychain::WritePasswordJob> job(new QKeychain::WritePasswordJob(service_));
    job->setKey(key);
    job->setTextData(value);
    co_await finish(job.get());
    if (job->error() != QKeychain::NoError) {
        // Every failure is reported the same way: the value is not kept.
        const bool none = noKeystore(job->error());
        QString why = none ? QStringLiteral("no secure storage on this device") : job->errorString();
        if (why.isEmpty()) why = QStringLiteral("the secure storage could not keep the value");
        throw SecureStoreUnavailable(why, none);
    }
}

QCoro::Task<void> KeychainSecureStore::remove(QString key)
{
    std::unique_ptr<QKeychain::DeletePasswordJob> job(new QKeychain::DeletePasswordJob(service_));
    job->setKey(key);
    co_await finish(job.get());
    const QKeychain::Error error = job->error();
    if (error == QKeychain::NoError || error == QKeychain::EntryNotFound) co_return;
    // Left in place: the caller has to try again.
    QString why = job->errorString();
    if (why.isEmpty()) why = QStringLiteral("the secure storage could not remove the entry");
    throw SecureStoreUnavailable(why, noKeystore(error));
}

QCoro::Task<std::optional<QString>> MemorySecureStore::read(QString key)
{
    if (!available_) throw SecureStoreUnavailable(QStringLiteral("no secure storage on this device"));
    auto it = entries_.find(key);
    if (it == entries_.end()) co_return std::nullopt;
    // A copy: QCoro's promise moves out of any lvalue given to co_return,
    // which would empty the stored entry.
    std::optional<QString> value = it->second;
    co_return value;
}

QCoro::Task<void> MemorySecureStore::write(QString key, QString value)
{
    if (!available_) throw SecureStoreUnavailable(QStringLiteral("no secure storage on this device"));
    entries_[key] = value;
    co_return;
}

QCoro::Task<void> MemorySecureStore::remove(QString key)
{
    if (!available_) throw SecureStoreUnavailable(QStringLiteral("no secure storage on this device"));
    entries_.erase(key);
    co_return;
}

SessionFallbackSecureStore::SessionFallbackSecureStore(std::shared_ptr<SecureStore> keystore)
    : keystore_(std::move(keystore))
{}

QCoro::Task<std::optional<QString>> SessionFallbackSecureStore::read(QString key)
{
    // A value kept for this run stays the answer: the keystore, back
    // meanwhile, holds nothing or an older one.
    if (memory_->entries().count(key)) {
        auto reading = memory_->read(key);
        co_return co_await std::move(reading);
    }
    try {
        auto reading = keystore_->read(key);
        std::optional<QString> value = co_await std::move(reading);
        fellBack_ = false;
        co_return value;
    } catch (const SecureStoreUnavailable& e) {
        if (!e.noKeystore()) throw;
    }
    fellBack_ = true;
    co_return std::nullopt;
}

QCoro::Task<void> SessionFallbackSecureStore::write(QString key, QString value)
{
    try {
        auto writing = keystore_->write(key, value);
        co_await std::move(writing);
        fellBack_ = false;
        auto forgetting = memory_->remove(key);
        co_await std::move(forgetting);
        co_return;
    } catch (const SecureStoreUnavailable& e) {
        if (!e.noKeystore()) throw;
    }
    fellBack_ = true;
    auto writing = memory_->write(key, value);
    co_await std::move(writing);
}

QCoro::Task<void> SessionFallbackSecureStore::remove(QString key)
{
    auto forgetting = memory_->remove(key);
    co_await std::move(forgetting);
    // The keystore may hold it from an earlier run.
    auto removing = keystore_->remove(key);
    co_await std::move(removing);
}

}  // namespace velmarth
