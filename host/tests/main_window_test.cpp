// The main window comes up at once, whatever the key store does: the
// restoring screen shows before the saved session is read, and the window
// stays live while the key store keeps it waiting.

#include "composition_root.h"

#include "secure_store.h"
#include "store_fixture.h"
#include "wait_until.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <gtest/gtest.h>

namespace velmarth::host {
namespace {

using velmarth::testing::waitUntil;

bool restoringScreenShown()
{
    for (QWidget* top : QApplication::topLevelWidgets()) {
        for (QWidget* w : top->findChildren<QWidget*>(QStringLiteral("restoring")))
            if (w->isVisible()) return true;
    }
    return false;
}

// A key store that answers only when told to (with nothing kept), and notes
// what was on screen when it was first asked.
class SilentKeyStore : public SecureStore {
public:
    SilentKeyStore() { answer_.start(); }
    QCoro::Task<std::optional<QString>> read(QString) override
    {
        if (++reads == 1) restoringShownWhenAsked = restoringScreenShown();
        co_await answer_.future();
        co_return std::nullopt;
    }
    QCoro::Task<void> write(QString, QString) override { co_return; }
    QCoro::Task<void> remove(QString) override { co_return; }
    void answer() { answer_.finish(); }

    int reads = 0;
    bool restoringShownWhenAsked = false;

private:
    QPromise<void> answer_;
};

TEST(MainWindow, ShowsTheRestoringScreenBeforeTheKeyStoreIsAskedAndStaysLiveWhileItWaits)
{
    velmarth::testing::StoreParts parts;
    auto keystore = std::make_shared<SilentKeyStore>();
    ChatStore store(E2eeFactory{}, StorePlatform{.webAppUrl = QStringLiteral("http://127.0.0.1:1"),
                                                 .mustUpdate = {},
                                                 .secureStore = keystore,
                                                 .preferences = parts.preferences,
                                                 .clock = parts.clock,
                                                 .media = parts.media,
                                                 .sounds = parts.sounds,
                                                 .programs = parts.programs});
    Updates::Settings settings;
    settings.webAppUrl = QStringLiteral("http://127.0.0.1:1");
    settings.startTimer = [](std::chrono::milliseconds, std::function<void()>) {
        return std::shared_ptr<void>(std::make_shared<int>(0));
    };
    Updates updates(settings);

    const std::unique_ptr<QWidget> window = openMainWindow(store, updates);
    EXPECT_TRUE(window->isVisible());
    ASSERT_TRUE(waitUntil([&] { return keystore->reads == 1; }));
    EXPECT_TRUE(keystore->restoringShownWhenAsked);

    // The marker goes through the UI thread's event loop while the key
    // store still has not answered.
    bool marker = false;
    QTimer::singleShot(0, [&] { marker = true; });
    ASSERT_TRUE(waitUntil([&] { return marker; }));
    EXPECT_TRUE(store.restoring);
    EXPECT_TRUE(restoringScreenShown());

    // Nothing kept after all: the sign-in screen takes over.
    keystore->answer();
    ASSERT_TRUE(waitUntil([&] { return !store.restoring; }));
    EXPECT_FALSE(restoringScreenShown());
}

}  // namespace
}  // namespace velmarth::host
