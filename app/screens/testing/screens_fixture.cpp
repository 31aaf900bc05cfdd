/*
 * Test harness that runs the screens against a dev server started in SetUp for each test. Client
 * bundles a ChatStore, an Updates instance whose start-timer hook drops its callback, and an
 * end-to-end factory from mlsE2eeFactory backed by a manual clock and a temporary folder.
 * ScreensTest builds clients in stages: client, then started once session restore ends, then owner
 * or joiner after registering with the server's invite link, with ready waiting for a server, a
 * channel and online state. Client's destructor tears down in order: window, pending sign-in,
 * logout, store, leftover tasks. Free helpers find widgets, save snapshots, and look up channels,
 * categories and overlay dialogs.
 */
#include "testing/screens_fixture.h"

#include "crypto_lib_loader.h"
#include "async.h"
#include "mls_e2ee.h"
#include "run_task.h"
#include "wait_until.h"

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QTest>

namespace velmarth::screens::testing {

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    // qWaitFor keeps processing events while it polls done, and returns whether done held within
    // the limit.
    return QTest::qWaitFor(done, static_cast<int>(limit.count()));
}

QWidget* findWidget(const QWidget* root, const QString& name)
{
    if (!root) return nullptr;
    QWidget* hidden = nullptr;
    // A visible match wins; otherwise the first hidden match is returned, or null when there is
    // none.
    for (QWidget* w : root->findChildren<QWidget*>(name)) {
        if (w->isVisible()) return w;
        if (!hidden) hidden = w;
    }
    return hidden;
}

QString describedAs(QWidget* widget)
{
    QAccessibleInterface* seen = widget ? QAccessible::queryAccessibleInterface(widget) : nullptr;
    return seen ? seen->text(QAccessible::Description) : QString();
}

QString snapshotDir() { return QStringLiteral(VELMARTH_SNAPSHOT_DIR); }

QString saveSnapshot(QWidget* widget, const QString& area, const QString& state, int width, int height)
{
    QWidget* window = widget->window();
    if (window == widget) {
        // Only a top-level widget is resized; a child keeps the size its layout gives it.
        widget->resize(width, height);
    }
    if (!widget->isVisible()) widget->show();
    // A resize lays out, which may queue further layout passes.
    velmarth::testing::settle();
    QDir().mkpath(snapshotDir());
    // Width goes into the name but height does not: area login, state error and width 390 give
    // login-error-390.png in the snapshot folder.
    const QString path = QStringLiteral("%1/%2-%3-%4.png").arg(snapshotDir(), area, state).arg(width);
    // A failed save is recorded as a test failure naming the path, and the path is still returned.
    EXPECT_TRUE(widget->grab().save(path)) << path.toStdString();
    return path;
}

Client::Client(const QString& webAppUrl, std::shared_ptr<MemorySecureStore> secureStore,
               std::shared_ptr<media::MediaClient> media)
    : e2eeClock(std::make_shared<ManualClock>(SystemClock().now())), folder(std::make_shared<QTemporaryDir>())
{
    // Null arguments keep the defaults already in parts.
    if (secureStore) parts.secureStore = std::move(secureStore);
    if (media) parts.media = std::move(media);
    Updates::Settings settings;
    settings.webAppUrl = webAppUrl;
    // No periodic check: tests call check() when they want one.
    settings.startTimer = [](std::chrono::milliseconds, std::function<void()>) {
        // The returned handle is a dummy and the callback is dropped, so it never runs.
        return std::shared_ptr<void>(std::make_shared<int>(0));
    };
    updates = std::make_unique<Updates>(settings);
    E2eeFactory factory = mlsE2eeFactory(parts.secureStore, e2eeClock, folder->path());
    // This raw pointer stays valid for the store's life, because the destructor resets store
    // before updates is destroyed.
    Updates* refusals = updates.get();
    store = std::make_unique<ChatStore>(
        std::move(factory),
        StorePlatform{.webAppUrl = webAppUrl,
                      .mustUpdate = [refusals](const std::optional<QString>& v) { refusals->mustUpdate(v); },
                      .secureStore = parts.secureStore,
                      .preferences = parts.preferences,
                      .clock = parts.clock,
                      .media = parts.media,
                      .sounds = parts.sounds,
                      .programs = parts.programs});
}

Client::~Client()
{
    // The window goes first because it was built on references to store and updates.
    window_.reset();
    // The store's own tasks do not survive its end: let a sign-in on its way
    // finish and sign out, so that nothing resumes on a store that is gone.
    waitUntil([this] { return !store->signingIn(); }, std::chrono::seconds(15));
    if (store->user) {
        try {
            // Logout failures are swallowed, so teardown still reaches store.reset().
            velmarth::testing::runTask(store->logout(), std::chrono::seconds(10));
        } catch (...) {
        }
    }
    store.reset();
    velmarth::testing::finishLeftovers();
}

VelmarthApp* Client::window()
{
    if (!window_) {
        window_ = std::make_unique<VelmarthApp>(*store, *updates);
        window_->setWindowTitle(QStringLiteral("Velmarth Chat"));
        window_->resize(1280, 720);
        window_->show();
        // Processing events lets the first show and layout happen before a test inspects the
        // window.
        QApplication::processEvents();
    }
    return window_.get();
}

// The restore runs unawaited; started() is what waits for restoring to clear.
void Client::start() { unawaited(store->restoreSession()); }

void ScreensTest::SetUp()
{
    velmarth::testing::ensureCryptoLib();
    server = std::make_unique<DevServerProcess>(serverConfig());
    // ASSERT stops the test with the server's error text if the server could not start.
    ASSERT_TRUE(server->start()) << server->error().toStdString();
}

void ScreensTest::TearDown() { velmarth::testing::finishLeftovers(); }

std::unique_ptr<Client> ScreensTest::client(std::shared_ptr<MemorySecureStore> secureStore)
{
    std::shared_ptr<media::MediaClient> media;
    // Without a media hub, the null media leaves the Client's default media in place.
    if (mediaHub) media = std::make_shared<media::InProcessMediaClient>(mediaHub);
    return std::make_unique<Client>(origin(), std::move(secureStore), std::move(media));
}

std::unique_ptr<Client> ScreensTest::started()
{
    auto c = client();
    // As at start-up: nothing stored, so the restore ends at once.
    c->start();
    EXPECT_TRUE(waitUntil([&] { return !c->store->restoring; }));
    return c;
}

std::unique_ptr<Client> ScreensTest::owner(const QString& name)
{
    auto c = started();
    // The password is the name plus -password, so alice registers with alice-password. Unlike
    // joiner, owner does not wait for readiness.
    velmarth::testing::runTask(
        c->store->registerAccount(name, name + QStringLiteral("-password"), true, server->inviteLink()),
        std::chrono::seconds(30));
    return c;
}

std::unique_ptr<Client> ScreensTest::ready(std::unique_ptr<Client> c, std::chrono::milliseconds limit)
{
    // c is returned even if the wait times out; the failure is only recorded.
    EXPECT_TRUE(waitUntil([&] { return c->store->current && c->store->channel && c->store->online; }, limit));
    return c;
}

std::unique_ptr<Client> ScreensTest::joiner(const QString& name, std::unique_ptr<Client> c)
{
    // A caller may pass its own client, for instance one built on a given secure store.
    if (!c) c = client();
    velmarth::testing::runTask(
        c->store->registerAccount(name, name + QStringLiteral("-password"), true, server->inviteLink()),
        std::chrono::seconds(30));
    return ready(std::move(c));
}

std::optional<Channel> channelNamed(const ChatStore& store, const QString& name)
{
    // The first matching channel is returned as a copy; nullopt comes back when no server is
    // current or no name matches.
    if (store.current)
        for (const Channel& c : store.current->channels)
            if (c.name == name) return c;
    return std::nullopt;
}

std::optional<Category> categoryNamed(const ChatStore& store, const QString& name)
{
    if (store.current)
        for (const Category& c : store.current->categories)
            if (c.name == name) return c;
    return std::nullopt;
}

void ScreensTest::force(Client& c, const QString& method, const QString& path, int status, Json body)
{
    const Json hook{
        {"method", method.toStdString()}, {"path", path.toStdString()}, {"status", status}, {"body", std::move(body)}};
    velmarth::testing::runTask(c.store->api->post(QStringLiteral("/test/force"), hook));
}

HostWindow::HostWindow(QWidget* content, int width, int height) : host(std::make_unique<OverlayHost>())
{
    // Null content is replaced by an empty widget.
    host->setContent(content ? content : new QWidget);
    host->resize(width, height);
    host->show();
    QApplication::processEvents();
}

// The last entry of dialogs(), or null when the list is empty.
OverlayDialog* HostWindow::top() const { return host->dialogs().empty() ? nullptr : host->dialogs().back(); }

OverlayDialog* HostWindow::dialog(const QString& name) const
{
    for (OverlayDialog* d : host->dialogs())
        if (d->objectName() == name) return d;
    return nullptr;
}

}  // namespace velmarth::screens::testing
