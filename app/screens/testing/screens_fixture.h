#pragma once
// Screens against a real local service: a client is a ChatStore with the real
// encryption library and in-memory platform pieces, its own Updates wired to
// the service's refusals (HTTP 426), and the root window around them.
//
//     class SignIn : public velmarth::screens::testing::ScreensTest {};
//     TEST_F(SignIn, Works) {
//         auto c = client();                   // restoring until started
//         c->start();                          // restoreSession, no token: sign-in
//         auto* name = find<QLineEdit>(c->window(), "usernameField");
//         QTest::keyClicks(name, "ann");
//         saveSnapshot(c->window(), "sign_in", "typed", 1280);
//     }

#include "common/overlay_host.h"
#include "root/velmarth_app.h"

#include "devserver_process.h"
#include "in_process_media.h"
#include "clock.h"
#include "chat_store.h"
#include "store_fixture.h"
#include "updates.h"

#include <QPointer>
#include <QString>
#include <QTemporaryDir>
#include <QWidget>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace velmarth::screens::testing {

using devserver::testing::DevServerProcess;

// Processes events until `done` holds; false when `limit` passed first.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15));

// The one visible widget of that type and object name under `root`
// (a hidden one when none is visible); null when there is none.
QWidget* findWidget(const QWidget* root, const QString& name);
template <typename T = QWidget>
T* find(const QWidget* root, const QString& name)
{
    return qobject_cast<T*>(findWidget(root, name));
}

// What a screen reader reads as the widget's description (its tooltip or
// longer text); empty for none.
QString describedAs(QWidget* widget);

// The channel or category of the open server with that name, if any.
std::optional<Channel> channelNamed(const ChatStore& store, const QString& name);
std::optional<Category> categoryNamed(const ChatStore& store, const QString& name);

// Lays `widget` out at `width` × `height`, lets it settle and writes it to
// <build dir>/snapshots/<area>-<state>-<width>.png. Returns the file path.
QString saveSnapshot(QWidget* widget, const QString& area, const QString& state, int width, int height = 720);
QString snapshotDir();

// A bare window whose root is an overlay host around `content` (an empty
// widget when none), shown at `width` × `height`.
struct HostWindow {
    explicit HostWindow(QWidget* content = nullptr, int width = 800, int height = 720);
    std::unique_ptr<OverlayHost> host;
    QWidget* context() const { return host->content(); }
    // The dialog on top; null when none is open.
    OverlayDialog* top() const;
    // The open dialog of that object name; null when there is none.
    OverlayDialog* dialog(const QString& name) const;
};

// Everything a user on one machine has.
class Client {
public:
    // `media`: the media client of this machine; none gives it a media hub of
    // its own.
    Client(const QString& webAppUrl, std::shared_ptr<MemorySecureStore> secureStore = nullptr,
           std::shared_ptr<media::MediaClient> media = nullptr);
    ~Client();

    velmarth::testing::StoreParts parts;
    std::shared_ptr<ManualClock> e2eeClock;
    std::shared_ptr<QTemporaryDir> folder;
    std::unique_ptr<Updates> updates;
    std::unique_ptr<ChatStore> store;

    // The root window, made on first use: 1280 × 720, shown.
    VelmarthApp* window();
    // Runs restoreSession without waiting for it, as main does.
    void start();

private:
    std::unique_ptr<VelmarthApp> window_;
};

class ScreensTest : public ::testing::Test {
protected:
    std::unique_ptr<DevServerProcess> server;

    // When set, every client made from here on meets the others in this
    // hub's media rooms, as on one media server.
    std::shared_ptr<media::InProcessMediaHub> mediaHub;

    // Options of the service this test starts.
    virtual DevServerProcess::Config serverConfig() { return {}; }

    void SetUp() override;
    void TearDown() override;

    QString origin() const { return server->origin().toString(); }
    std::unique_ptr<Client> client(std::shared_ptr<MemorySecureStore> secureStore = nullptr);
    // The service's first account (global admin, owner of its first server),
    // made through the store after an empty restore, signed in; no window.
    std::unique_ptr<Client> owner(const QString& name = QStringLiteral("ann"));
    // A client started as main starts it, its (empty) restore over: sign-in.
    std::unique_ptr<Client> started();
    // `c` once it is signed in with its server and channel open and online.
    std::unique_ptr<Client> ready(std::unique_ptr<Client> c,
                                  std::chrono::milliseconds limit = std::chrono::seconds(30));
    // A new account that joined through the service's invite link, ready;
    // made on `c` when given, else on a new client that is not started.
    std::unique_ptr<Client> joiner(const QString& name, std::unique_ptr<Client> c = nullptr);
    // The service answers the next `method` `path` call with `status` and
    // `body` instead (asked through `c`).
    static void force(Client& c, const QString& method, const QString& path, int status, Json body);
};

}  // namespace velmarth::screens::testing
