#pragma once
// The environment of a key-store test program: set before anything opens
// the session bus or reads a settings path.
#include <QByteArray>
#include <QtGlobal>

namespace velmarth {

// Puts every home and settings folder under `home`, points the session bus
// at the socket `busPath` and takes the KWallet path, on which the keychain
// library talks to the bus itself and could fall back to a settings file.
inline void useKeyStoreEnvironment(const QByteArray& home, const QByteArray& busPath)
{
    qputenv("HOME", home);
    qputenv("XDG_CONFIG_HOME", home + "/config");
    qputenv("XDG_DATA_HOME", home + "/data");
    qputenv("XDG_CACHE_HOME", home + "/cache");
    qputenv("XDG_RUNTIME_DIR", home + "/runtime");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + busPath);
    qputenv("XDG_CURRENT_DESKTOP", "KDE");
    qputenv("KDE_SESSION_VERSION", "5");
    qunsetenv("DISPLAY");
    qunsetenv("WAYLAND_DISPLAY");
}

}  // namespace velmarth
