#include "platform/secure_store.h"

#include <QCoro/QCoroSignal>
#include <qt6keychain/keychain.h>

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

} // namespace

KeychainSecureStore::KeychainSecureStore(QString service)
    : service_(std::move(service))
{
}

QCoro::Task<std::optional<QString>> KeychainSecureStore::read(QString key)
{
    std::unique_ptr<QKeychain::ReadPasswordJob> job(new QKeychain::ReadPasswordJob(service_));
    job->setKey(key);
    co_await finish(job.get());
    if (job->error() == QKeychain::NoError)
        co_return job->textData();
    if (job->error() == QKeychain::EntryNotFound)
        co_return std::nullopt;
    // A locked keyring or a cancelled prompt is not a missing entry: taken
    // for one, it would make the caller replace what is kept there.
    const QKeychain::Error error = job->error();
    QString why = job->errorString();
    if (error == QKeychain::NoBackendAvailable || error == QKeychain::NotImplemented)
        why = QStringLiteral("no secure storage on this device");
    else if (why.isEmpty())
        why = QStringLiteral("the secure storage could not be read");
    throw SecureStoreUnavailable(why);
}

QCoro::Task<void> KeychainSecureStore::write(QString key, QString value)
{
    std::unique_ptr<QKeychain::WritePasswordJob> job(new QKeychain::WritePasswordJob(service_));
    job->setKey(key);
    job->setTextData(value);
    co_await finish(job.get());
    if (job->error() != QKeychain::NoError) {
        // Every failure is reported the same way: the value is not kept.
        const QString why = noBackend(job->error())
            ? QStringLiteral("no secure storage on this device")
            : job->errorString();
        throw SecureStoreUnavailable(why);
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
    if (!available_)
        throw SecureStoreUnavailable(QStringLiteral("no secure storage on this device"));
    auto it = entries_.find(key);
    if (it == entries_.end())
        co_return std::nullopt;
    // A copy: QCoro's promise moves out of any lvalue given to co_return,
    // which would empty the stored entry.
    std::optional<QString> value = it->second;
    co_return value;
}

QCoro::Task<void> MemorySecureStore::write(QString key, QString value)
{
    if (!available_)
        throw SecureStoreUnavailable(QStringLiteral("no secure storage on this device"));
    entries_[key] = value;
    co_return;
}

QCoro::Task<void> MemorySecureStore::remove(QString key)
{
    entries_.erase(key);
    co_return;
}

} // namespace velmarth
