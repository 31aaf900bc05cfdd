#pragma once
// Bounded waits on the event loop, for events that arrive by themselves
// (queued signals, posted room events) rather than as the end of a task.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QEventLoop>
#include <QThreadPool>

#include <chrono>
#include <functional>

namespace velmarth::testing {

// Processes events until `done` holds; false when `limit` passed first.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    QDeadlineTimer deadline(limit);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Delivers what is already queued, and what that queues in turn.
inline void settle()
{
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Ends what a test's objects left behind before the next test starts: jobs
// on the global pool (vault reads and writes), what they queue, and objects
// released with deleteLater (sockets, replies), which a plain event pass at
// the top level leaves alone.
inline void finishLeftovers()
{
    QThreadPool::globalInstance()->waitForDone(30000);
    settle();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace velmarth::testing
