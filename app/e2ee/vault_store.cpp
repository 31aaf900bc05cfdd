#include "vault_store.h"

#include "crypto_lib.h"
#include "clock.h"
#include "secure_store.h"
#include "secret_bytes.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <coroutine>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <system_error>

#if defined(_WIN32)
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace velmarth {

namespace {

// The user id comes from the service and becomes a file name: it must not
// be able to point anywhere but into the vault folder.
void checkUserId(const QString& userId)
{
    const bool refused = userId.isEmpty() || userId == QStringLiteral(".") || userId == QStringLiteral("..")
                         || userId.contains(QLatin1Char('/')) || userId.contains(QLatin1Char('\\'))
                         || userId.contains(QChar(0));
    if (refused)
        throw std::invalid_argument(
            QStringLiteral("the user id \"%1\" cannot name a vault file").arg(userId).toStdString());
}

bool syncToDisk(QFile& file)
{
#if defined(_WIN32)
    return _commit(file.handle()) == 0;
#else
    return ::fsync(file.handle()) == 0;
#endif
}

// Makes a rename durable: the new directory entry reaches the disk.
void syncFolder([[maybe_unused]] const QString& folder)
{
#if !defined(_WIN32)
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
#endif
}

// Runs on a worker thread; the error text is empty on success. The old file
// stays as it was until the final rename replaces it in one step.
QString writeReplacing(const QString& path, const QByteArray& bytes)
{
    // A name of its own for every save: another process of the same user
    // saving at the same moment can neither truncate nor rename this file.
    const QString temp = path + QLatin1Char('.') + QString::number(QRandomGenerator::system()->generate64(), 16)
                         + QStringLiteral(".tmp");
    QFile file(temp);
    // Owner-only from its creation on; the rename keeps the mode.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return QStringLiteral("could not write %1: %2").arg(temp, file.errorString());
    const bool written = file.write(bytes) == bytes.size() && file.flush() && syncToDisk(file);
    const QString writeError = file.errorString();
    file.close();
    if (!written) {
        QFile::remove(temp);
        return QStringLiteral("could not write %1: %2").arg(temp, writeError);
    }
    std::error_code ec;
    // Unlike QFile::rename, this replaces an existing file.
    std::filesystem::rename(std::filesystem::path(temp.toStdU16String()), std::filesystem::path(path.toStdU16String()),
                            ec);
    if (ec) {
        QFile::remove(temp);
        return QStringLiteral("could not replace %1: %2").arg(path, QString::fromStdString(ec.message()));
    }
    syncFolder(QFileInfo(path).absolutePath());
    return {};
}

// Runs on a worker thread, which lets go of the plaintext last and so wipes
// it; answers the failure, if any.
std::exception_ptr sealAndWrite(const QString& path, QByteArray key, QByteArray plaintext)
{
    Wiped wipedKey(key);
    Wiped wipedPlaintext(plaintext);
    try {
        const QString parent = QFileInfo(path).absolutePath();
        if (!QDir().mkpath(parent))
            throw std::runtime_error(QStringLiteral("could not create the folder %1").arg(parent).toStdString());
        const QByteArray sealed = CryptoLib::api().seal(key, plaintext);
        wipe(plaintext);
        const QString error = writeReplacing(path, sealed);
        if (!error.isEmpty()) throw std::runtime_error(error.toStdString());
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

struct ReadOutcome {
    QByteArray bytes;
    QString error;
};

ReadOutcome readWhole(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {{}, QStringLiteral("could not read %1: %2").arg(path, file.errorString())};
    ReadOutcome out;
    out.bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        out.error = QStringLiteral("could not read %1: %2").arg(path, file.errorString());
    return out;
}

// The turns of every store of this process on one vault file, in the order
// they were asked for. A store of the next sign-in is a new object, so the
// turns cannot live in the store. Used on the UI thread only.
struct FileTurns {
    bool busy = false;
    std::deque<std::coroutine_handle<>> waiting;
    // Counts the loads of the file: only the store holding the newest number
    // may write it, also once that store is gone.
    uint64_t lastLoad = 0;
    // The sealed state of a run whose key lives only in memory: it never
    // goes to the file.
    std::optional<QByteArray> sessionCopy;

    struct Turn {
        FileTurns& turns;
        bool await_ready() const noexcept
        {
            if (turns.busy) return false;
            turns.busy = true;
            return true;
        }
        void await_suspend(std::coroutine_handle<> h) { turns.waiting.push_back(h); }
        void await_resume() const noexcept {}
    };

    // Ends the holder's turn, also when it failed; the next holder resumes
    // from the event loop rather than inside the finishing one.
    struct Release {
        FileTurns& turns;
        ~Release()
        {
            if (turns.waiting.empty()) {
                turns.busy = false;
                return;
            }
            auto next = turns.waiting.front();
            turns.waiting.pop_front();
            QTimer::singleShot(0, [next] { next.resume(); });
        }
    };

    static FileTurns& of(const QString& path)
    {
        static std::map<QString, std::unique_ptr<FileTurns>> files;
        auto& slot = files[QFileInfo(path).absoluteFilePath()];
        if (!slot) slot = std::make_unique<FileTurns>();
        return *slot;
    }
};

class IoVaultStore final : public VaultStore {
public:
    IoVaultStore(std::shared_ptr<SecureStore> secureStore, std::shared_ptr<Clock> clock, QString folder)
        : secureStore_(std::move(secureStore)), clock_(std::move(clock)), folder_(std::move(folder))
    {}

    QCoro::Task<std::optional<QByteArray>> load(QString userId) override
    {
        checkUserId(userId);
        const QString path = file(userId);
        FileTurns& turns = FileTurns::of(path);
        co_await FileTurns::Turn{turns};
        FileTurns::Release release{turns};
        loadedAs_[path] = ++turns.lastLoad;

        // A secure store that cannot be read (locked, a prompt cancelled)
        // throws here, before anything is set aside.
        auto keyRead = readKey(userId);
        std::optional<QByteArray> key = co_await std::move(keyRead);
        Wiped wipedKey(key);
        if (turns.sessionCopy) {
            if (!key) throw std::runtime_error("the key of this run's vault is gone");
            co_return CryptoLib::api().open(*key, *turns.sessionCopy);
        }
        const bool fileThere = QFileInfo(path).isFile();
        if (secureStore_->sessionOnly()) {
            // Its key is in a key store this run cannot reach: a new device
            // would take the file's place, so wait for the key store instead.
            if (fileThere) throw keyOutOfReach();
            co_return std::nullopt;
        }
        if (!fileThere) co_return std::nullopt;

        if (!key) {
            // The secure store has no key for the file: it can never be
            // opened again, so keep it aside and let the device start afresh.
            const qint64 ms = clock_->now().micros() / 1000;
            const QString aside = path + QStringLiteral(".no-key-") + QString::number(ms);
            if (!QFile::rename(path, aside))
                throw std::runtime_error(
                    QStringLiteral("the vault file %1 has no key and could not be set aside").arg(path).toStdString());
            co_return std::nullopt;
        }

        QFuture<ReadOutcome> reading = QtConcurrent::run(readWhole, path);
        const ReadOutcome read = co_await reading;
        if (!read.error.isEmpty()) throw std::runtime_error(read.error.toStdString());
        std::exception_ptr failure;
        try {
            co_return CryptoLib::api().open(*key, read.bytes);
        } catch (const CryptoLibException&) {
            failure = std::current_exception();
        }
        if (std::optional<QByteArray> recovered = recoverSetAside(path, *key)) co_return recovered;
        std::rethrow_exception(failure);
    }

    QCoro::Task<void> save(QString userId, QByteArray plaintext) override
    {
        checkUserId(userId);
        const QString path = file(userId);
        FileTurns& turns = FileTurns::of(path);
        co_await FileTurns::Turn{turns};
        FileTurns::Release release{turns};
        const auto loaded = loadedAs_.find(path);
        if ((loaded == loadedAs_.end() ? 0 : loaded->second) != turns.lastLoad)
            throw std::runtime_error(
                QStringLiteral("the vault of %1 was opened by a later sign-in").arg(userId).toStdString());

        auto keyRead = readKey(userId);
        std::optional<QByteArray> key = co_await std::move(keyRead);
        Wiped wipedKey(key);
        Wiped wipedPlaintext(plaintext);
        bool session = turns.sessionCopy.has_value() || secureStore_->sessionOnly();
        if (session && !turns.sessionCopy && QFileInfo(path).isFile()) throw keyOutOfReach();
        if (!key) {
            // The key is stored before any file that needs it exists.
            key = CryptoLib::api().newVaultKey();
            const QString name = keyName(userId);
            QByteArray base64 = key->toBase64();
            QString encoded = QString::fromLatin1(base64);
            wipe(base64);
            Wiped wipedEncoded(encoded);
            auto keyWrite = secureStore_->write(name, encoded);
            co_await std::move(keyWrite);
            session = session || secureStore_->sessionOnly();
        }
        if (session) {
            turns.sessionCopy = CryptoLib::api().seal(*key, plaintext);
            co_return;
        }

        // Sealing megabytes and writing them is no work for the UI thread.
        QFuture<std::exception_ptr> writing = QtConcurrent::run(sealAndWrite, path, *key, std::move(plaintext));
        if (const std::exception_ptr failure = co_await writing) std::rethrow_exception(failure);
    }

private:
    QString file(const QString& userId) const
    {
        return QDir(folder_).filePath(QStringLiteral("vault/") + userId + QStringLiteral(".bin"));
    }

    static QString keyName(const QString& userId) { return QStringLiteral("vault-key-") + userId; }

    QCoro::Task<std::optional<QByteArray>> readKey(QString userId)
    {
        auto reading = secureStore_->read(keyName(userId));
        std::optional<QString> stored = co_await std::move(reading);
        Wiped wipedStored(stored);
        if (!stored) co_return std::nullopt;
        // Decoded in place in the one Latin-1 copy, which the wipe below covers.
        auto decoded = QByteArray::fromBase64Encoding(stored->toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        Wiped wipedDecoded(decoded.decoded);
        // A damaged key is not a missing one: replacing it would orphan the file.
        if (!decoded)
            throw std::runtime_error(
                QStringLiteral("the vault key of %1 in the secure store is damaged").arg(userId).toStdString());
        co_return *decoded;
    }

    static SecureStoreUnavailable keyOutOfReach()
    {
        return SecureStoreUnavailable(QStringLiteral("the key store that holds this device's key can't be reached"));
    }

    // A file that does not open under the key store's key, beside a set-aside
    // one that does, was sealed by a run whose key never reached the key
    // store, after that run set this device's real vault aside. The real one
    // goes back in its place and is answered; the other is kept aside too,
    // under a name of its own. None when no set-aside file opens.
    std::optional<QByteArray> recoverSetAside(const QString& path, const QByteArray& key) const
    {
        const QFileInfo info(path);
        const QString prefix = info.fileName() + QStringLiteral(".no-key-");
        QStringList aside = QDir(info.absolutePath()).entryList({prefix + u'*'}, QDir::Files);
        // The newest first: the last one set aside is the latest state.
        const auto setAsideAt = [&prefix](const QString& name) { return name.mid(prefix.size()).toLongLong(); };
        std::sort(aside.begin(), aside.end(),
                  [&](const QString& a, const QString& b) { return setAsideAt(a) > setAsideAt(b); });
        for (const QString& name : aside) {
            const QString candidate = info.dir().filePath(name);
            const ReadOutcome read = readWhole(candidate);
            if (!read.error.isEmpty()) continue;
            QByteArray opened;
            try {
                opened = CryptoLib::api().open(key, read.bytes);
            } catch (const CryptoLibException&) {
                continue;
            }
            const qint64 ms = clock_->now().micros() / 1000;
            const QString leftover = path + QStringLiteral(".session-only-") + QString::number(ms);
            if (!QFile::rename(path, leftover)) {
                wipe(opened);
                return std::nullopt;
            }
            if (!QFile::rename(candidate, path)) {
                wipe(opened);
                QFile::rename(leftover, path);
                throw std::runtime_error(
                    QStringLiteral("the vault file %1 could not be put back in place").arg(candidate).toStdString());
            }
            syncFolder(info.absolutePath());
            return opened;
        }
        return std::nullopt;
    }

    std::shared_ptr<SecureStore> secureStore_;
    std::shared_ptr<Clock> clock_;
    QString folder_;
    // The number of this store's last load of each file.
    std::map<QString, uint64_t> loadedAs_;
};

}  // namespace

std::shared_ptr<VaultStore> createVaultStore(std::shared_ptr<SecureStore> secureStore, std::shared_ptr<Clock> clock,
                                             QString folder)
{
    if (folder.isEmpty()) folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    return std::make_shared<IoVaultStore>(std::move(secureStore), std::move(clock), std::move(folder));
}

}  // namespace velmarth
