/*
 * Turns the environment and this desktop's services into the pieces main wires together: the web
 * origin, the platform adapters, the update settings, the in-process channels, the window and the
 * store. configuredWebAppUrl's result feeds both desktopPlatform and updateSettings, so the store
 * and the update checks use one origin. buildStore finishes loading encryption before any
 * ChatStore exists, and openMainWindow leaves the session restore to the event loop, so it runs
 * only once the loop turns after the window is shown.
 */
#include "composition_root.h"

#include "game_detection.h"
#include "mls_e2ee.h"
#include "network_media.h"
#include "clock.h"
#include "method_channel.h"
#include "preferences.h"
#include "secure_store.h"
#include "screen_guard_channel.h"
#include "guard/screen_guard.h"
#include "async.h"
#include "root/velmarth_app.h"
#include "sounds.h"

#include <QCoreApplication>
#include <QDebug>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

namespace velmarth::host {

void nameApplication()
{
    QCoreApplication::setOrganizationName(QString::fromLatin1(kOrganisationName));
    QCoreApplication::setApplicationName(QString::fromLatin1(kApplicationName));
}

QString configuredWebAppUrl()
{
    // Trimming comes first, so an address padded with spaces is still read, and a value of only
    // slashes or spaces ends up empty and takes the default.
    QString named = qEnvironmentVariable(kWebAppUrlVariable).trimmed();
    // Paths are appended to the origin.
    while (named.endsWith(u'/')) named.chop(1);
    if (named.isEmpty()) return defaultWebAppUrl();
    const QUrl url(named, QUrl::StrictMode);
    // The returned text is the trimmed, slash-stripped string, not QUrl's rewriting of it; a
    // scheme other than http or https, such as ftp, or a URL with no host falls through to the
    // warning and the default.
    if (url.isValid() && (url.scheme() == u"http" || url.scheme() == u"https") && !url.host().isEmpty()) return named;
    qWarning().noquote() << kWebAppUrlVariable << "is not an http or https address; using" << defaultWebAppUrl();
    return defaultWebAppUrl();
}

StorePlatform desktopPlatform(const QString& webAppUrl, Updates& updates)
{
    // The lambda holds a plain pointer, not a copy, so the Updates object must outlive every call
    // of mustUpdate that the store makes.
    Updates* const refusals = &updates;
    return StorePlatform{
        .webAppUrl = webAppUrl,
        .mustUpdate = [refusals](const std::optional<QString>& required) { refusals->mustUpdate(required); },
        // A machine without a keystore keeps secrets for this run only.
        .secureStore = std::make_shared<SessionFallbackSecureStore>(std::make_shared<KeychainSecureStore>()),
        .preferences = std::make_shared<SettingsPreferences>(),
        .clock = std::make_shared<SystemClock>(),
        // Calls meet through the service's media relay, on the system's sound devices.
        .media = std::make_shared<media::NetworkMediaClient>(std::make_shared<media::SystemAudioDevices>()),
        .sounds = std::make_shared<AssetSounds>(),
        .programs = systemProgramLister(),
    };
}

Updates::Settings updateSettings(const QString& webAppUrl)
{
    Updates::Settings settings;
    settings.webAppUrl = webAppUrl;
    settings.installer = systemInstallerPlatform();
    return settings;
}

std::shared_ptr<MethodChannels> hostChannels()
{
    auto channels = std::make_shared<LocalMethodChannels>();
    auto screenGuard = std::make_shared<ScreenGuardChannel>();
    // The lambda keeps a shared_ptr, so the ScreenGuardChannel lives as long as the handler stays
    // registered.
    channels->setHandler(QString::fromLatin1(screens::kScreenGuardChannel),
                         [screenGuard](const QString& method, const QVariant& argument) {
                             return screenGuard->handle(method, argument);
                         });
    return channels;
}

std::unique_ptr<QWidget> openMainWindow(ChatStore& store, Updates& updates)
{
    auto window = std::make_unique<QWidget>();
    window->setWindowTitle(QString::fromLatin1(kWindowTitle));
    // Both the layout and the root view are parented to the window, so destroying the unique_ptr's
    // window also destroys the view that holds references to the store.
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new screens::VelmarthApp(store, updates, window.get()));
    window->resize(kWindowSize);
    window->move(kWindowOrigin);
    window->show();
    // The QPointer becomes null if the store is deleted before the timer fires, and the window as
    // context object drops the call if the window goes first.
    QPointer<ChatStore> restoring(&store);
    QTimer::singleShot(0, window.get(), [restoring] {
        if (restoring) unawaited(restoring->restoreSession(), "session restore");
    });
    return window;
}

QCoro::Task<std::unique_ptr<ChatStore>> buildStore(StorePlatform platform)
{
    // The loader gets its own references to the store and clock, because `platform` stays whole
    // until it is moved into the ChatStore after the load.
    const std::shared_ptr<SecureStore> secureStore = platform.secureStore;
    const std::shared_ptr<Clock> clock = platform.clock;
    auto loading = loadEncryption(secureStore, clock);
    // The coroutine suspends here until the factory is ready; main blocks on the whole task with
    // QCoro::waitFor.
    E2eeFactory factory = co_await std::move(loading);
    co_return std::make_unique<ChatStore>(std::move(factory), std::move(platform));
}

}  // namespace velmarth::host
