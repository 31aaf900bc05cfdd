// The real keychain store on a machine without a keystore. The program runs
// in a home of its own with a session bus address that leads nowhere, so it
// can never reach the user's keyring, and every file the keychain library
// could fall back to lies inside that home, where the test looks for the
// secret.

#include "key_store_environment.h"
#include "secure_store.h"
#include "run_task.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace velmarth {
namespace {

using namespace std::chrono_literals;
using testing::runTask;

QTemporaryDir* gHome = nullptr;

const QString kSecret = QStringLiteral("vault-key-4f1c9e2a7b");

// Files under the home that hold the secret in any of the forms a settings
// file or a store would write it in.
QStringList filesHoldingTheSecret()
{
    const QList<QByteArray> forms = {
        kSecret.toUtf8(),
        kSecret.toUtf8().toBase64(),
        QByteArray(reinterpret_cast<const char*>(kSecret.utf16()), kSecret.size() * 2),
    };
    QStringList found;
    QDirIterator files(gHome->path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) continue;
        const QByteArray content = file.readAll();
        for (const QByteArray& form : forms) {
            if (content.contains(form)) {
                found << path;
                break;
            }
        }
    }
    return found;
}

TEST(KeychainSecureStore, RunsCutOffFromEveryRealKeyring)
{
    EXPECT_TRUE(qgetenv("HOME").startsWith(gHome->path().toUtf8()));
    EXPECT_FALSE(QDBusConnection::sessionBus().isConnected());
}

// Only the bus's answer that no provider exists means "no keystore"; a bus
// that cannot be asked (this test's own) is a keystore to try again later.
TEST(KeychainSecureStore, WithoutAKeystoreRefusesAndPutsNothingInAFile)
{
    struct Case {
        const char* name;
        std::function<KeystoreProviders()> providers;  // none: the real bus
        bool noKeystore;
    };
    const Case cases[] = {
        {"the bus can't be asked", {}, false},
        {"the bus answers none", [] { return KeystoreProviders::None; }, true},
        {"the bus gives no answer", [] { return KeystoreProviders::Unknown; }, false},
        {"a provider is there", [] { return KeystoreProviders::Present; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeychainSecureStore store(QStringLiteral("Velmarth Chat test"), c.providers);

        try {
            runTask(store.write(QStringLiteral("vault-key"), kSecret), 30s);
            ADD_FAILURE() << "the write claimed to keep the secret with no keystore";
        } catch (const SecureStoreUnavailable& failure) {
            EXPECT_EQ(failure.noKeystore(), c.noKeystore) << failure.what();
        }
        EXPECT_EQ(filesHoldingTheSecret(), QStringList());

        // Nothing kept is not "nothing there": a read fails too, and so
        // does a removal, which the caller has to try again.
        try {
            const std::optional<QString> value = runTask(store.read(QStringLiteral("vault-key")), 30s);
            ADD_FAILURE() << "the read answered " << (value ? value->toStdString() : std::string("nothing"));
        } catch (const SecureStoreUnavailable& failure) {
            EXPECT_EQ(failure.noKeystore(), c.noKeystore) << failure.what();
        }
        EXPECT_THROW(runTask(store.remove(QStringLiteral("vault-key")), 30s), SecureStoreUnavailable);
    }
}

TEST(KeychainSecureStore, TheSessionFallbackKeepsTheSecretInMemoryOnly)
{
    SessionFallbackSecureStore store(std::make_shared<KeychainSecureStore>(QStringLiteral("Velmarth Chat test"),
                                                                           [] { return KeystoreProviders::None; }));
    runTask(store.write(QStringLiteral("vault-key"), kSecret), 30s);
    EXPECT_TRUE(store.sessionOnly());
    EXPECT_EQ(runTask(store.read(QStringLiteral("vault-key")), 30s), std::optional<QString>(kSecret));
    EXPECT_EQ(filesHoldingTheSecret(), QStringList());
}

}  // namespace
}  // namespace velmarth

int main(int argc, char** argv)
{
    // Before anything can open the session bus or read a settings path.
    QTemporaryDir home;
    if (!home.isValid()) return 2;
    velmarth::gHome = &home;
    const QByteArray path = home.path().toUtf8();
    // No bus at all: a fallback to a settings file would show here.
    velmarth::useKeyStoreEnvironment(path, path + "/no-session-bus");

    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
