// velmarth_chat: the desktop program. Start-up in a fixed order: names first
// (the settings and the vault folder depend on them), then the application,
// the one-instance check (a later start only brings the first forward), the
// theme, the native library and the one store, then the window and the
// channels it answers.

#include "async.h"
#include "composition_root.h"
#include "images/prepare_image.h"
#include "platform/termination_signals.h"
#include "screens/common/theme.h"
#include "screens/guard/screen_guard.h"
#include "single_instance.h"
#include "screens/root/velmarth_app.h"

#include <QApplication>
#include <QVBoxLayout>
#include <QWidget>

#include <QCoro/QCoroTask>

int main(int argc, char* argv[])
{
    using namespace velmarth;

    host::nameApplication();
    QApplication app(argc, argv);
    setImageDecodeLimit();
    host::SingleInstance instance;
    if (!instance.claim()) return 0;
    screens::applyTheme(app, screens::buildTheme());

    const QString webAppUrl = host::configuredWebAppUrl();
    Updates& updates = Updates::createInstance(host::updateSettings(webAppUrl));
    std::unique_ptr<ChatStore> store = QCoro::waitFor(host::buildStore(host::desktopPlatform(webAppUrl, updates)));

    unawaited(store->restoreSession(), "session restore");
    updates.start();

    int code = 0;
    {
        // The window goes before the store: its views hold the store.
        QWidget window;
        window.setWindowTitle(QString::fromLatin1(host::kWindowTitle));
        QObject::connect(&instance, &host::SingleInstance::comeForwardRequested, &window,
                         [&window] { host::bringForward(window); });
        screens::ScreenGuard::useChannels(host::hostChannels());
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new screens::VelmarthApp(*store, updates, &window));
        window.resize(host::kWindowSize);
        window.move(host::kWindowOrigin);
        window.show();

        host::quitOnTerminationSignals();
        code = app.exec();
    }
    store.reset();
    return code;
}
