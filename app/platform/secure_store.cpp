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

bool noBackend(QKeychain::Error error)
{
    return error == QKeychain::NoBackendAvailable || error == QKeychain::NotImplemented
           || error == QKeychain::AccessDenied || error == QKeychain::AccessDeniedByUser;
}

// Whether the failure means there is no keystore on this machine at all. On
// Linux the keychain reports a missing Secret Service (no session bus, or no
// service on it) only as "other error", so ask the bus.
bool noKeystore(QKeychain::Error error)
{
    if (error == QKeychain::NoBackendAvailable || error == QKeychain::NotImplemented) return true;
#if defined(Q_OS_LINUX)
    if (error == QKeychain::OtherError) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) return true;
        QDBusConnectionInterface* names = bus.interface();
        if (!names) return true;
        for (const char* service : {"org.freedesktop.secrets", "org.kde.kwalletd5", "org.kde.kwalletd6"}) {
            const QString name = QString::fromLatin1(service);
            if (names->isServiceRegistered(name).value()) return false;
            const QDBusReply<QStringList> activatable = names->activatableServiceNames();
            if (activatable.isValid() && activatable.value().contains(name)) return false;
        }
        return true;
    }
#endif
    return false;
}

}  // namespace

KeychainSecureStore::KeychainSecureStore(QString service) : service_(std::move(service)) {}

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
        const QString why =
            (none || noBackend(job->error())) ? QStringLiteral("no secure storage on this device") : job->errorString();
        throw SecureStoreUnavailable(why, none);
    }
}

QCoro::Task<void> KeychainSecureStore::remove(QString key)
{
    std::unique_ptr<QKeychain::DeletePasswordJob> job(new QKeychain::DeletePasswordJob(service_));
    job->setKey(key);
    co_await finish(job.get());
    // Nothing to remove, or nowhere to remove it from: either way it is gone.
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
    entries_.erase(key);
    co_return;
}

SessionFallbackSecureStore::SessionFallbackSecureStore(std::shared_ptr<SecureStore> keystore)
    : keystore_(std::move(keystore))
{}

QCoro::Task<std::optional<QString>> SessionFallbackSecureStore::read(QString key)
{
    if (!fellBack_) {
        try {
            auto reading = keystore_->read(key);
            co_return co_await std::move(reading);
        } catch (const SecureStoreUnavailable& e) {
            if (!e.noKeystore()) throw;
            fellBack_ = true;
        }
    }
    auto reading = memory_->read(key);
    co_return co_await std::move(reading);
}

QCoro::Task<void> SessionFallbackSecureStore::write(QString key, QString value)
{
    if (!fellBack_) {
        try {
            auto writing = keystore_->write(key, value);
            co_await std::move(writing);
            co_return;
        } catch (const SecureStoreUnavailable& e) {
            if (!e.noKeystore()) throw;
            fellBack_ = true;
        }
    }
    auto writing = memory_->write(key, value);
    co_await std::move(writing);
}

QCoro::Task<void> SessionFallbackSecureStore::remove(QString key)
{
    auto removing = fellBack_ ? memory_->remove(key) : keystore_->remove(key);
    co_await std::move(removing);
}

}  // namespace velmarth
