#include "secure_store.h"

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <QThread>
#include <qt6keychain/keychain.h>

#if defined(Q_OS_LINUX)
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#endif

namespace velmarth {

namespace {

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

// Whether a failed job means that this machine has no key store at all. On
// Linux the keychain reports a missing Secret Service (no session bus, or no
// service on it) as "no backend" or as "other error", and a bus that is only
// late the same way: only the bus's answer that no provider exists means
// there is no keystore. Anything else is a keystore to try again.
bool meansNoKeystore(QKeychain::Error error, const std::function<KeystoreProviders()>& providers)
{
    const bool noBackend = error == QKeychain::NoBackendAvailable || error == QKeychain::NotImplemented;
#if defined(Q_OS_LINUX)
    if (noBackend || error == QKeychain::OtherError) return providers() == KeystoreProviders::None;
    return false;
#else
    (void)providers;
    return noBackend;
#endif
}

// What a finished job left, read on the key store's thread.
struct JobOutcome {
    QKeychain::Error error = QKeychain::NoError;
    QString errorString;
    QString text;
    bool noKeystore = false;
};

// The key store's own thread, for as long as the process runs. A job may wait
// on the session bus (connecting to it, asking it for providers) as long as
// the bus lets it, 25 s by default: never on the UI thread, which keeps
// drawing the window meanwhile.
QThread* gKeystoreThread = nullptr;

void endKeystoreThread()
{
    // A job still waiting on a bus that does not answer is left to the end
    // of the process rather than holding up its exit.
    gKeystoreThread->quit();
    gKeystoreThread->wait(2000);
}

QObject* keystoreThread()
{
    static QObject* context = [] {
        gKeystoreThread = new QThread;
        gKeystoreThread->setObjectName(QStringLiteral("key store"));
        auto* inside = new QObject;
        inside->moveToThread(gKeystoreThread);
        QObject::connect(gKeystoreThread, &QThread::finished, inside, &QObject::deleteLater);
        gKeystoreThread->start();
        qAddPostRoutine(endKeystoreThread);
        return inside;
    }();
    return context;
}

// Runs the job `make` builds on the key store's thread, to its end.
QCoro::Task<JobOutcome> runJob(std::function<QKeychain::Job*()> make, std::function<KeystoreProviders()> providers)
{
    auto promise = std::make_shared<QPromise<JobOutcome>>();
    QFuture<JobOutcome> future = promise->future();
    promise->start();
    QMetaObject::invokeMethod(
        keystoreThread(),
        [make = std::move(make), providers = std::move(providers), promise] {
            QKeychain::Job* job = make();
            job->setAutoDelete(false);
            // Never let the keychain park a secret in a plain settings file.
            job->setInsecureFallback(false);
            QObject::connect(job, &QKeychain::Job::finished, job, [job, providers, promise] {
                JobOutcome outcome;
                outcome.error = job->error();
                outcome.errorString = job->errorString();
                if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(job)) outcome.text = read->textData();
                if (outcome.error != QKeychain::NoError && outcome.error != QKeychain::EntryNotFound)
                    outcome.noKeystore = meansNoKeystore(outcome.error, providers);
                promise->addResult(outcome);
                promise->finish();
                job->deleteLater();
            });
            job->start();
        },
        Qt::QueuedConnection);
    co_await qCoro(future).waitForFinished();
    if (future.resultCount() == 0) throw SecureStoreUnavailable(QStringLiteral("the secure storage did not answer"));
    co_return future.result();
}

}  // namespace

KeychainSecureStore::KeychainSecureStore(QString service, std::function<KeystoreProviders()> providers)
    : service_(std::move(service)), providers_(providers ? std::move(providers) : askSessionBus)
{}

QCoro::Task<std::optional<QString>> KeychainSecureStore::read(QString key)
{
    const QString service = service_;
    auto running = runJob(
        [service, key] {
            auto* job = new QKeychain::ReadPasswordJob(service);
            job->setKey(key);
            return job;
        },
        providers_);
    // Named first: GCC 12 destroys temporaries inside a co_await expression twice.
    const JobOutcome job = co_await std::move(running);
    if (job.error == QKeychain::NoError) co_return job.text;
    if (job.error == QKeychain::EntryNotFound) co_return std::nullopt;
    // A locked keyring or a cancelled prompt is not a missing entry: taken
    // for one, it would make the caller replace what is kept there.
    QString why = job.errorString;
    const bool none = job.noKeystore;
    if (none)
        why = QStringLiteral("no secure storage on this device");
    else if (why.isEmpty())
        why = QStringLiteral("the secure storage could not be read");
    throw SecureStoreUnavailable(why, none);
}

QCoro::Task<void> KeychainSecureStore::write(QString key, QString value)
{
    const QString service = service_;
    auto running = runJob(
        [service, key, value] {
            auto* job = new QKeychain::WritePasswordJob(service);
            job->setKey(key);
            job->setTextData(value);
            return job;
        },
        providers_);
    // Named first: GCC 12 destroys temporaries inside a co_await expression twice.
    const JobOutcome job = co_await std::move(running);
    if (job.error != QKeychain::NoError) {
        // Every failure is reported the same way: the value is not kept.
        const bool none = job.noKeystore;
        QString why = none ? QStringLiteral("no secure storage on this device") : job.errorString;
        if (why.isEmpty()) why = QStringLiteral("the secure storage could not keep the value");
        throw SecureStoreUnavailable(why, none);
    }
}

QCoro::Task<void> KeychainSecureStore::remove(QString key)
{
    const QString service = service_;
    auto running = runJob(
        [service, key] {
            auto* job = new QKeychain::DeletePasswordJob(service);
            job->setKey(key);
            return job;
        },
        providers_);
    // Named first: GCC 12 destroys temporaries inside a co_await expression twice.
    const JobOutcome job = co_await std::move(running);
    if (job.error == QKeychain::NoError || job.error == QKeychain::EntryNotFound) co_return;
    // Left in place: the caller has to try again.
    QString why = job.errorString;
    if (why.isEmpty()) why = QStringLiteral("the secure storage could not remove the entry");
    throw SecureStoreUnavailable(why, job.noKeystore);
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
