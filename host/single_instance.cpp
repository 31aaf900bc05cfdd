#include "single_instance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QWidget>

namespace velmarth::host {

namespace {

constexpr const char* kLockFileName = "velmarth-chat.lock";
constexpr const char* kSocketName = "velmarth-chat.socket";

}  // namespace

QString SingleInstance::runtimeFolder() { return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation); }

SingleInstance::SingleInstance(const QString& folder, QObject* parent)
    : QObject(parent), socketPath_(folder.isEmpty() ? QString() : QDir(folder).filePath(QLatin1String(kSocketName))),
      lock_(folder.isEmpty() ? QString() : QDir(folder).filePath(QLatin1String(kLockFileName)))
{}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::claim()
{
    if (socketPath_.isEmpty()) return true;
    switch (lock_.acquire()) {
    case InstanceLock::Result::Held:
        listen();
        return true;
    case InstanceLock::Result::HeldElsewhere:
        askFirstToComeForward();
        return false;
    case InstanceLock::Result::Unavailable:
        break;
    }
    return true;
}

void SingleInstance::listen()
{
    if (server_) return;
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // Holding the lock, whatever is at the socket's place was left by an
    // instance that has ended.
    QLocalServer::removeServer(socketPath_);
    if (!server_->listen(socketPath_)) return;  // this run cannot be brought forward; it is still the one
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = server_->nextPendingConnection()) {
            peer->abort();
            peer->deleteLater();
        }
        emit comeForwardRequested();
    });
}

void SingleInstance::askFirstToComeForward() const
{
    // A first instance that is not listening yet is not found; this start
    // ends all the same.
    QLocalSocket socket;
    socket.connectToServer(socketPath_);
    if (socket.waitForConnected(2000)) socket.disconnectFromServer();
}

void bringForward(QWidget& window)
{
    if (window.isMinimized()) window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    window.show();
    window.raise();
    window.activateWindow();
}

}  // namespace velmarth::host
