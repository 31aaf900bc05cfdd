#pragma once
// What the guard's tests share: a recording channel installed as the host's,
// the requests it saw as "on"/"off", the guard's debug lines, and the
// application's state as the platform reports it.

#include "method_channel.h"
#include "guard/screen_guard.h"

#include <QApplication>
#include <QApplicationStateChangeEvent>
#include <QStringList>

#include <memory>

namespace velmarth::screens::testing {

// The guard's lines of the debug log while it lives.
class GuardLog {
public:
    GuardLog()
    {
        lines().clear();
        previous_ = qInstallMessageHandler(&GuardLog::capture);
    }
    ~GuardLog() { qInstallMessageHandler(previous_); }
    GuardLog(const GuardLog&) = delete;
    GuardLog& operator=(const GuardLog&) = delete;

    static QStringList& lines()
    {
        static QStringList captured;
        return captured;
    }

private:
    static void capture(QtMsgType, const QMessageLogContext&, const QString& text)
    {
        if (text.startsWith(QLatin1String("screen guard"))) lines() << text;
    }
    QtMessageHandler previous_;
};

// A recording channel as the host's, for the life of the object.
struct RecordingHost {
    std::shared_ptr<MemoryMethodChannels> channels = std::make_shared<MemoryMethodChannels>();
    RecordingHost() { ScreenGuard::useChannels(channels); }
    ~RecordingHost() { ScreenGuard::useChannels(nullptr); }

    // "on" / "off" per setProtected request; anything else literally.
    QStringList requests() const
    {
        QStringList out;
        for (const MemoryMethodChannels::Call& call : channels->calls()) {
            const bool plain = call.channel == QLatin1String(kScreenGuardChannel)
                               && call.method == QLatin1String(kSetProtectedMethod)
                               && call.argument.typeId() == QMetaType::Bool;
            out << (plain ? QString::fromLatin1(call.argument.toBool() ? "on" : "off")
                          : call.channel + ' ' + call.method + ' ' + call.argument.toString());
        }
        return out;
    }
};

// The state change the platform announces when the window goes behind or
// comes to the front.
inline void announceApplicationState(Qt::ApplicationState state)
{
    QApplicationStateChangeEvent event(state);
    QCoreApplication::sendEvent(qApp, &event);
}

}  // namespace velmarth::screens::testing
