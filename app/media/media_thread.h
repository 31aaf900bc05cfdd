#pragma once

// A thread of its own for one track's video work.  Jobs run in the order
// posted; stopping skips the jobs not started, lets the running one end and
// joins the thread.

#include <QObject>
#include <QThread>

#include <functional>

namespace velmarth::media {

class MediaThread {
public:
    explicit MediaThread(const QString& name) : context_(new QObject)
    {
        thread_.setObjectName(name);
        context_->moveToThread(&thread_);
        thread_.start();
    }
    ~MediaThread()
    {
        // Also tells a job waiting on the UI thread to give up, since the UI
        // thread is now waiting here.
        thread_.requestInterruption();
        QMetaObject::invokeMethod(
            context_,
            [context = context_] {
                // Timers are stopped on their own thread.
                qDeleteAll(context->children());
                QThread::currentThread()->quit();
            },
            Qt::QueuedConnection);
        thread_.wait();
        delete context_;
    }
    MediaThread(const MediaThread&) = delete;
    MediaThread& operator=(const MediaThread&) = delete;

    void post(std::function<void()> job)
    {
        QMetaObject::invokeMethod(
            context_,
            [job = std::move(job)] {
                if (!QThread::currentThread()->isInterruptionRequested()) job();
            },
            Qt::QueuedConnection);
    }
    // Parent of objects that live on the thread (its timers).
    QObject* context() const { return context_; }

private:
    QThread thread_;
    QObject* context_;
};

}  // namespace velmarth::media
