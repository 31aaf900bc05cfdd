#pragma once
// The composition root of the velmarth_chat program: the one place that names
// the concrete adapters the client core reaches the world through.

#include "chat_store.h"
#include "updates.h"

#include <QCoro/QCoroTask>
#include <QPoint>
#include <QSize>
#include <QString>

#include <memory>

class QWidget;

namespace velmarth {
class MethodChannels;
}

namespace velmarth::host {

// The settings file, the vault folder (QStandardPaths::AppDataLocation) and
// the keystore entries are found by these names: never change them.
inline constexpr const char* kOrganisationName = "Velmarth";
inline constexpr const char* kApplicationName = "Velmarth Chat";
// Shared with whatever looks for the running client by its title.
inline constexpr const char* kWindowTitle = "Velmarth Chat";
// The main window's first place, in logical pixels: Qt scales them by the
// screen's device pixel ratio.
inline constexpr QPoint kWindowOrigin{10, 10};
inline constexpr QSize kWindowSize{1280, 720};

// Names another service origin than the compiled-in one (e.g. a local
// service on another port).
inline constexpr const char* kWebAppUrlVariable = "VELMARTH_WEB_APP_URL";

// Sets the organisation and application names; before anything reads a
// standard path or the settings.
void nameApplication();

// The service's web origin: the environment variable when it holds an http or
// https address, else the compiled-in one.
QString configuredWebAppUrl();

// This desktop's adapters: the OS keystore, QSettings, the system clock,
// in-process media rooms, the app's sound assets and this platform's program
// list; a refusal of this version (HTTP 426) goes to `updates`, which
// outlives the store.
StorePlatform desktopPlatform(const QString& webAppUrl, Updates& updates);

// The update checks against the same origin, with this platform's installer.
Updates::Settings updateSettings(const QString& webAppUrl);

// The channels this program answers in process: the screen guard's.
std::shared_ptr<MethodChannels> hostChannels();

// The main window around the root view, shown, and only then, on the next
// turn, the restore of the saved session: reading the key store may take
// long, and meanwhile the window shows the restoring screen.
std::unique_ptr<QWidget> openMainWindow(ChatStore& store, Updates& updates);

// The program's one store: loads the native library (without it the client
// runs unencrypted) and builds the store over `platform`. The pending invite
// stays empty: the desktop program has no start address.
QCoro::Task<std::unique_ptr<ChatStore>> buildStore(StorePlatform platform);

}  // namespace velmarth::host
