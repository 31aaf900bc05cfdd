#pragma once
// Bounded waits on the event loop, for events that arrive by themselves
// (queued signals, posted room events) rather than as the end of a task.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

#include <chrono>
#include <functional>

namespace velmarth::testing {

// Processes events until `done` holds; false when `limit` passed first.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    QDeadlineTimer deadline(limit);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Delivers what is already queued, and what that queues in turn.
inline void settle() {
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

}  // namespace velmarth::testing
