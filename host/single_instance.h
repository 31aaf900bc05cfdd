#pragma once
// One client per user session: the first start holds the instance lock in
// the user's runtime folder and listens on a local socket beside it; a later
// start finds the lock taken, asks the first to come forward through the
// socket and ends. Nothing else is passed between them.

#include "platform/instance_lock.h"

#include <QObject>
#include <QString>

class QLocalServer;
class QWidget;

namespace velmarth::host {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // The user's runtime folder (QStandardPaths::RuntimeLocation).
    static QString runtimeFolder();

    explicit SingleInstance(const QString& folder = runtimeFolder(), QObject* parent = nullptr);
    ~SingleInstance() override;

    // True: this is the one instance (also when no lock can be taken here).
    // False: another runs, and has been asked to come forward.
    bool claim();

signals:
    // A later start asked this instance to come forward.
    void comeForwardRequested();

private:
    void listen();
    void askFirstToComeForward() const;

    QString socketPath_;
    InstanceLock lock_;
    QLocalServer* server_ = nullptr;
};

// Shows `window` in front: restored when minimised, raised and activated.
void bringForward(QWidget& window);

}  // namespace velmarth::host
