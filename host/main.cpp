// velmarth_chat: the desktop program. Start-up in a fixed order: names first
// (the settings and the vault folder depend on them), then the application,
// the one-instance check (a later start only brings the first forward), the
// theme, the native library and the one store, then the window and the
// channels it answers.

#include "composition_root.h"
#include "prepare_image.h"
#include "platform/termination_signals.h"
#include "common/theme.h"
#include "guard/screen_guard.h"
#include "single_instance.h"

#include <QApplication>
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

    updates.start();

    int code = 0;
    {
        // The window goes before the store: its views hold the store. The
        // session is restored once it shows.
        screens::ScreenGuard::useChannels(host::hostChannels());
        const std::unique_ptr<QWidget> window = host::openMainWindow(*store, updates);
        QObject::connect(&instance, &host::SingleInstance::comeForwardRequested, window.get(),
                         [&window] { host::bringForward(*window); });

        host::quitOnTerminationSignals();
        code = app.exec();
    }
    store.reset();
    return code;
}
