// The vault file and its key, against the real library's cipher.
#include "crypto_lib_loader.h"
#include "vault_store.h"

#include "crypto_lib.h"
#include "clock.h"
#include "secure_store.h"
#include "file_size_limit.h"
#include "run_task.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <coroutine>
#include <utility>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

using namespace velmarth;
using velmarth::testing::runTask;

namespace {

// Records, at each key write, whether the vault file already existed; can
// hold one read until the test lets it go.
class WatchingSecureStore final : public SecureStore {
public:
    explicit WatchingSecureStore(QString watched) : watched_(std::move(watched)) {}

    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        if (std::exchange(holdNextRead, false)) co_await Held{*this};
        auto reading = inner.read(key);
        co_return co_await std::move(reading);
    }
    void releaseHeldRead() { std::exchange(held_, {}).resume(); }
    QCoro::Task<void> write(QString key, QString value) override
    {
        fileExistedAtWrite.push_back(QFile::exists(watched_));
        return inner.write(key, value);
    }
    QCoro::Task<void> remove(QString key) override { return inner.remove(key); }

    MemorySecureStore inner;
    std::vector<bool> fileExistedAtWrite;
    bool holdNextRead = false;

private:
    struct Held {
        WatchingSecureStore& store;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) { store.held_ = h; }
        void await_resume() const noexcept {}
    };
    QString watched_;
    std::coroutine_handle<> held_;
};

QByteArray contentsOf(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

class Vault : public ::testing::Test {
protected:
    void SetUp() override { velmarth::testing::ensureCryptoLib(); }

    QString path(const QString& user = QStringLiteral("u1")) const { return dir.filePath("vault/" + user + ".bin"); }
    std::shared_ptr<VaultStore> store() { return createVaultStore(secure, clock, dir.path()); }

    QTemporaryDir dir;
    std::shared_ptr<WatchingSecureStore> secure = std::make_shared<WatchingSecureStore>(path());
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(UtcTime::fromMicros(1'700'000'000'123'456));
};

}  // namespace

TEST_F(Vault, FirstSaveStoresTheKeyThenWritesTheFile)
{
    auto vault = store();
    EXPECT_EQ(runTask(vault->load("u1")), std::nullopt);
    EXPECT_TRUE(secure->inner.entries().empty());

    runTask(vault->save("u1", "{\"version\":1}"));
    ASSERT_EQ(secure->fileExistedAtWrite, std::vector<bool>{false});
    const auto& entries = secure->inner.entries();
    ASSERT_EQ(entries.count("vault-key-u1"), 1u);
    const auto key =
        QByteArray::fromBase64Encoding(entries.at("vault-key-u1").toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    ASSERT_TRUE(key);
    EXPECT_EQ(key.decoded.size(), 32);

    // Sealed under that key, with no temporary file left behind.
    EXPECT_EQ(CryptoLib::api().open(key.decoded, contentsOf(path())), "{\"version\":1}");
    EXPECT_EQ(QDir(dir.filePath("vault")).entryList(QDir::Files), QStringList{"u1.bin"});
    EXPECT_EQ(runTask(vault->load("u1")), QByteArray("{\"version\":1}"));

    // Later saves keep the key and replace the file.
    runTask(vault->save("u1", "second"));
    EXPECT_EQ(secure->fileExistedAtWrite.size(), 1u);
    EXPECT_EQ(runTask(store()->load("u1")), QByteArray("second"));
}

TEST_F(Vault, FileWithoutKeyIsSetAside)
{
    writeFile(path(), "sealed bytes of a lost key");
    auto vault = store();
    EXPECT_EQ(runTask(vault->load("u1")), std::nullopt);

    const QString aside = path() + ".no-key-1700000000123";
    EXPECT_FALSE(QFile::exists(path()));
    EXPECT_EQ(contentsOf(aside), "sealed bytes of a lost key");

    // A fresh device saves beside it; the set-aside file stays.
    runTask(vault->save("u1", "fresh"));
    EXPECT_EQ(runTask(store()->load("u1")), QByteArray("fresh"));
    EXPECT_EQ(contentsOf(aside), "sealed bytes of a lost key");
}

TEST_F(Vault, WrongKeyFailsAndLeavesTheFile)
{
    runTask(store()->save("u1", "state"));
    const QByteArray sealed = contentsOf(path());
    runTask(secure->inner.write("vault-key-u1", QString::fromLatin1(CryptoLib::api().newVaultKey().toBase64())));

    try {
        runTask(store()->load("u1"));
        ADD_FAILURE() << "opened under the wrong key";
    } catch (const CryptoLibException& e) {
        EXPECT_EQ(e.text(), "vault can't be opened (wrong key or damaged)");
    }
    EXPECT_EQ(contentsOf(path()), sealed);
}

TEST_F(Vault, DamagedKeyIsNotReplaced)
{
    runTask(store()->save("u1", "state"));
    const QByteArray sealed = contentsOf(path());
    runTask(secure->inner.write("vault-key-u1", "not base64 !"));

    EXPECT_THROW(runTask(store()->save("u1", "other")), std::runtime_error);
    EXPECT_THROW(runTask(store()->load("u1")), std::runtime_error);
    EXPECT_EQ(secure->inner.entries().at("vault-key-u1"), "not base64 !");
    EXPECT_EQ(contentsOf(path()), sealed);
}

TEST_F(Vault, UserIdsThatCouldLeaveTheFolderAreRefused)
{
    const QString ids[] = {"", ".", "..", "../u1", "a/b", "a\\b", "/etc/passwd", QString("u1") + QChar(0) + "x"};
    for (const QString& id : ids) {
        SCOPED_TRACE(id.toStdString());
        EXPECT_THROW(runTask(store()->save(id, "state")), std::invalid_argument);
        EXPECT_THROW(runTask(store()->load(id)), std::invalid_argument);
    }
    EXPECT_TRUE(secure->inner.entries().empty());
    EXPECT_FALSE(QDir(dir.filePath("vault")).exists());
    // Dots inside a name are only a name.
    runTask(store()->save("user.name..1", "ok"));
    EXPECT_TRUE(QFile::exists(path("user.name..1")));
}

TEST_F(Vault, FailedWriteKeepsTheOldFile)
{
#if defined(_WIN32)
    GTEST_SKIP() << "needs a file size limit";
#else
    runTask(store()->save("u1", "old"));
    const QByteArray sealed = contentsOf(path());
    {
        velmarth::testing::FileSizeLimit diskFull(4096);
        EXPECT_THROW(runTask(store()->save("u1", QByteArray(64 * 1024, 'x'))), std::runtime_error);
    }
    EXPECT_EQ(contentsOf(path()), sealed);
    // The broken temporary file is gone too.
    EXPECT_EQ(QDir(dir.filePath("vault")).entryList(QDir::Files), QStringList{"u1.bin"});
    EXPECT_EQ(runTask(store()->load("u1")), QByteArray("old"));
#endif
}

// Two processes of one user may save at the same moment: neither may write
// into, truncate or rename the other's temporary file.
TEST_F(Vault, EverySaveWritesATemporaryFileOfItsOwn)
{
    const QString foreign = path() + ".tmp";
    writeFile(foreign, "another process is writing this");

    runTask(store()->save("u1", "one"));
    runTask(store()->save("u1", "two"));

    EXPECT_EQ(runTask(store()->load("u1")), QByteArray("two"));
    EXPECT_EQ(contentsOf(foreign), "another process is writing this");
    EXPECT_EQ(QDir(dir.filePath("vault")).entryList(QDir::Files), (QStringList{"u1.bin", "u1.bin.tmp"}));
}

TEST_F(Vault, TheFileIsReadableByItsOwnerOnly)
{
#if defined(_WIN32)
    GTEST_SKIP() << "POSIX modes";
#else
    // Even a permissive umask leaves the sealed state to its owner.
    const mode_t previous = ::umask(0);
    runTask(store()->save("u1", "one"));
    runTask(store()->save("u1", "two"));
    ::umask(previous);
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif
}

TEST_F(Vault, AnUnreadableSecureStoreSetsNothingAsideAndWritesNothing)
{
    runTask(store()->save("u1", "state"));
    const QByteArray sealed = contentsOf(path());
    const QString key = secure->inner.entries().at("vault-key-u1");

    // Locked, a prompt cancelled, the service gone: not the same as no key.
    secure->inner.setAvailable(false);
    auto vault = store();
    EXPECT_THROW(runTask(vault->load("u1")), SecureStoreUnavailable);
    EXPECT_THROW(runTask(vault->save("u1", "other")), SecureStoreUnavailable);
    secure->inner.setAvailable(true);

    EXPECT_EQ(QDir(dir.filePath("vault")).entryList(QDir::Files), QStringList{"u1.bin"});
    EXPECT_EQ(contentsOf(path()), sealed);
    EXPECT_EQ(secure->inner.entries().at("vault-key-u1"), key);
    EXPECT_EQ(runTask(store()->load("u1")), QByteArray("state"));
}

// Every sign-in gets a store of its own; the one of an earlier sign-in may
// still be finishing a save when the next one starts.
TEST_F(Vault, ALoadWaitsForTheSaveOfAnEarlierStoreThatIsOnItsWay)
{
    auto earlier = store();
    runTask(earlier->save("u1", "first"));
    secure->holdNextRead = true;
    auto saving = earlier->save("u1", "second");  // held at its key read

    auto later = store();
    auto loading = later->load("u1");
    secure->releaseHeldRead();
    runTask(std::move(saving));
    EXPECT_EQ(runTask(std::move(loading)), QByteArray("second"));
}

// Saves that queue up while one waits for its key land in the order they
// were made: the file ends with the last state, and a load queued after them
// reads that.
TEST_F(Vault, QueuedSavesTakeTheirTurnsInOrder)
{
    auto vault = store();
    runTask(vault->save("u1", "first"));
    secure->holdNextRead = true;
    auto holding = vault->save("u1", "held");  // held at its key read
    std::vector<QCoro::Task<void>> queued;
    for (const char* state : {"one", "two", "three"}) queued.push_back(vault->save("u1", state));
    auto loading = vault->load("u1");
    secure->releaseHeldRead();
    runTask(std::move(holding));
    for (auto& saving : queued) runTask(std::move(saving));
    EXPECT_EQ(runTask(std::move(loading)), QByteArray("three"));
    EXPECT_EQ(runTask(store()->load("u1")), QByteArray("three"));
}

TEST_F(Vault, AStoreNoLongerWritesAfterALaterOneLoaded)
{
    // What the file holds, read without loading it.
    const auto opened = [this] {
        const auto key = QByteArray::fromBase64(secure->inner.entries().at("vault-key-u1").toLatin1());
        return CryptoLib::api().open(key, contentsOf(path()));
    };
    auto earlier = store();
    EXPECT_EQ(runTask(earlier->load("u1")), std::nullopt);
    runTask(earlier->save("u1", "earlier"));

    auto later = store();
    EXPECT_EQ(runTask(later->load("u1")), QByteArray("earlier"));
    // Its older state would roll the later sign-in's device back.
    EXPECT_THROW(runTask(earlier->save("u1", "stale")), std::runtime_error);
    EXPECT_EQ(opened(), "earlier");

    runTask(later->save("u1", "later"));
    EXPECT_EQ(opened(), "later");

    // Still so once the later store is gone, and after each further load.
    later.reset();
    EXPECT_THROW(runTask(earlier->save("u1", "stale")), std::runtime_error);
    EXPECT_EQ(opened(), "later");
    auto latest = store();
    EXPECT_EQ(runTask(latest->load("u1")), QByteArray("later"));
    latest.reset();
    EXPECT_THROW(runTask(earlier->save("u1", "stale")), std::runtime_error);
    EXPECT_EQ(opened(), "later");
}

// Earlier runs without a key store sealed their file under a key kept only
// in memory, after setting the real one aside: that file can never open, and
// the one set aside is this device's vault. It goes back in place and loads;
// the other is kept aside under a name of its own.
TEST_F(Vault, AVaultSetAsideByARunWithoutTheKeyStoreIsLoadedInstead)
{
    struct Case {
        const char* name;
        bool realOneAside;   // a set-aside file opens under the key store's key
        bool olderRealOne;   // an earlier copy set aside before it, that opens too
        bool strangerAside;  // a set-aside file that does not
    };
    for (const Case c : {Case{"real vault aside", true, false, false}, Case{"both aside", true, false, true},
                         Case{"two real copies aside", true, true, false},
                         Case{"no real vault aside", false, false, true}, Case{"nothing aside", false, false, false}}) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        const QString file = folder.filePath("vault/u1.bin");
        auto vault = createVaultStore(secure, clock, folder.path());
        runTask(vault->save("u1", "older state"));
        const QByteArray older = contentsOf(file);
        runTask(vault->save("u1", "real state"));
        const QByteArray real = contentsOf(file);
        const QByteArray otherKey = CryptoLib::api().newVaultKey();
        const QByteArray leftover = CryptoLib::api().seal(otherKey, "state of a run without the key store");
        if (c.olderRealOne) writeFile(file + ".no-key-990000000000", older);
        if (c.realOneAside) writeFile(file + ".no-key-1690000000000", real);
        if (c.strangerAside) writeFile(file + ".no-key-1695000000000", CryptoLib::api().seal(otherKey, "x"));
        writeFile(file, leftover);

        auto next = createVaultStore(secure, clock, folder.path());
        if (c.realOneAside) {
            EXPECT_EQ(runTask(next->load("u1")), QByteArray("real state"));
            EXPECT_EQ(contentsOf(file), real);
            EXPECT_EQ(contentsOf(file + ".session-only-1700000000123"), leftover);
            EXPECT_FALSE(QFile::exists(file + ".no-key-1690000000000"));
            if (c.olderRealOne) {
                EXPECT_EQ(contentsOf(file + ".no-key-990000000000"), older);
            }
            // What the device saves next goes to its file as always.
            runTask(next->save("u1", "after"));
            EXPECT_EQ(runTask(createVaultStore(secure, clock, folder.path())->load("u1")), QByteArray("after"));
            EXPECT_EQ(contentsOf(file + ".session-only-1700000000123"), leftover);
        } else {
            // A real vault that does not open is left where it is.
            EXPECT_THROW(runTask(next->load("u1")), CryptoLibException);
            EXPECT_EQ(contentsOf(file), leftover);
            EXPECT_FALSE(QFile::exists(file + ".session-only-1700000000123"));
        }
        if (c.strangerAside) {
            EXPECT_TRUE(QFile::exists(file + ".no-key-1695000000000"));
        }
    }
}

TEST_F(Vault, NoSecureStoreMeansNoFile)
{
    secure->inner.setAvailable(false);
    EXPECT_THROW(runTask(store()->save("u1", "state")), SecureStoreUnavailable);
    EXPECT_FALSE(QFile::exists(path()));
}

TEST_F(Vault, UsersHaveTheirOwnFilesAndKeys)
{
    runTask(store()->save("u1", "one"));
    runTask(store()->save("u2", "two"));
    EXPECT_NE(secure->inner.entries().at("vault-key-u1"), secure->inner.entries().at("vault-key-u2"));
    EXPECT_EQ(runTask(store()->load("u1")), QByteArray("one"));
    EXPECT_EQ(runTask(store()->load("u2")), QByteArray("two"));
}
