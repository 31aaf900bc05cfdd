// velmarth_chat: the desktop program. Start-up in a fixed order: names first
// (the settings and the vault folder depend on them), then the application,
// the theme, the native library and the one store, then the window.

#include "async.h"
#include "composition_root.h"
#include "platform/termination_signals.h"
#include "screens/common/theme.h"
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
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new screens::VelmarthApp(*store, updates, &window));
        window.resize(1280, 720);
        window.move(10, 10);
        window.show();

        host::quitOnTerminationSignals();
        code = app.exec();
    }
    store.reset();
    return code;
}
