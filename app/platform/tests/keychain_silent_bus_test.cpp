// The real keychain store on a machine whose session bus takes connections
// but never answers them, as a bus that hangs at log-in does. The keychain
// library connects to the bus and waits for it, by default for 25 s: that
// wait must happen off the UI thread, which goes on drawing the window.

#include "key_store_environment.h"
#include "secure_store.h"
#include "wait_until.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace velmarth {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;

// A bus socket that accepts connections and never says a word.
class SilentBus {
public:
    bool listen(const QByteArray& path)
    {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.constData(), sizeof(address.sun_path) - 1);
        return listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
               && ::listen(listener_, 16) == 0;
    }
    // A client has connected, spoken first (its authentication) and is still
    // waiting for the answer.
    bool hasWaitingClient()
    {
        for (int client; (client = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;)
            clients_.push_back(client);
        for (int client : clients_) {
            char byte;
            if (::recv(client, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) return true;
        }
        return false;
    }
    // The bus goes away: whoever waits on it learns so at once.
    void close()
    {
        for (int client : clients_) ::close(client);
        clients_.clear();
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
    }
    ~SilentBus() { close(); }

private:
    int listener_ = -1;
    std::vector<int> clients_;
};

SilentBus* gBus = nullptr;

QCoro::Task<void> readInto(KeychainSecureStore& store, bool& done, std::optional<bool>& noKeystore)
{
    try {
        auto reading = store.read(QStringLiteral("session_token"));
        co_await std::move(reading);
    } catch (const SecureStoreUnavailable& failure) {
        noKeystore = failure.noKeystore();
    }
    done = true;
}

TEST(KeychainSecureStore, ABusThatNeverAnswersKeepsTheReaderWaitingButNotTheUiThread)
{
    KeychainSecureStore store(QStringLiteral("Velmarth Chat test"));
    bool done = false;
    std::optional<bool> noKeystore;
    readInto(store, done, noKeystore);

    // The marker: the UI thread sees the keychain's connection still waiting
    // on the bus. Had the wait been on this thread, the connection would have
    // given up by the time this thread looked.
    ASSERT_TRUE(waitUntil([&] { return gBus->hasWaitingClient(); }, 40s));
    EXPECT_FALSE(done);

    // The bus goes: the read ends, as a store to try again rather than none.
    gBus->close();
    ASSERT_TRUE(waitUntil([&] { return done; }, 60s));
    EXPECT_EQ(noKeystore, std::optional<bool>(false));
}

}  // namespace
}  // namespace velmarth

int main(int argc, char** argv)
{
    // Before anything can open the session bus or read a settings path.
    QTemporaryDir home;
    if (!home.isValid()) return 2;
    const QByteArray path = home.path().toUtf8();
    velmarth::SilentBus bus;
    if (!bus.listen(path + "/silent-bus")) return 2;
    velmarth::gBus = &bus;
    velmarth::useKeyStoreEnvironment(path, path + "/silent-bus");

    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
