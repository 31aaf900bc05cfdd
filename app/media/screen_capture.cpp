/*
 * Supplies screen-share pictures and source listings from Qt's screens, plus a painted screen for
 * tests. SystemScreenCapture sends every Qt call on screens to the UI thread through onUiThread
 * and does thumbnail scaling and PNG encoding on the calling thread. A listing therefore takes one
 * UI turn for the names and one more per screen for its picture. Sources are named "screen:N" by
 * their position in Qt's screen list, so an id means whichever screen sits at that position at
 * grab time. TestScreenCapture paints a new colour per grab and can hold a listing back until it
 * is released.
 */
#include "screen_capture.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QThread>

#include <chrono>
#include <future>

namespace velmarth::media {
namespace {

QString screenId(int index) { return QStringLiteral("screen:%1").arg(index); }

QByteArray thumbnailOf(const QImage& picture, QSize size)
{
    // An empty array means no thumbnail: either the picture is null (the screen is gone or can't
    // be grabbed) or the requested size is zero or invalid.
    if (picture.isNull() || !size.isValid() || size.isEmpty()) return {};
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation).save(&buffer, "PNG");
    return png;
}

QList<QScreen*> screens()
{
    // A plain core application has no screens to ask, so the list is empty and no GUI call is
    // made.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return {};
    return QGuiApplication::screens();
}

// Runs `fn` on the UI thread and waits for its answer, giving up (with a
// default answer) when the thread is asked to stop or the UI does not come
// round to it: a share being stopped waits for this thread, and must not
// wait on a UI thread that is waiting on it.
template <typename T>
T onUiThread(std::function<T()> fn)
{
    auto* app = QCoreApplication::instance();
    if (!app) return T{};
    // On the UI thread itself a queued call could never run while this thread waits for it, so fn
    // runs directly.
    if (QThread::currentThread() == app->thread()) return fn();
    // The promise is shared with the queued call so that it outlives this function when the wait
    // gives up. A late answer then lands in a promise that nobody reads.
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> answer = promise->get_future();
    QMetaObject::invokeMethod(
        app, [promise, fn = std::move(fn)] { promise->set_value(fn()); }, Qt::QueuedConnection);
    // Polling every 10 ms for up to 2 seconds lets an interruption request end the wait within
    // about one poll.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (answer.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        if (QThread::currentThread()->isInterruptionRequested() || std::chrono::steady_clock::now() > deadline)
            return T{};
    }
    return answer.get();
}

QImage grabScreen(const std::optional<QString>& sourceId)
{
    const auto list = screens();
    if (list.isEmpty()) return {};
    int index = 0;
    // With no id the first screen is grabbed. With an id, an id that matches no current position
    // gives a null picture.
    if (sourceId) {
        index = -1;
        for (int i = 0; i < list.size(); ++i)
            if (*sourceId == screenId(i)) index = i;
        if (index < 0) return {};
    }
    // Window id 0 grabs the whole screen.
    return list[index]->grabWindow(0).toImage();
}

}  // namespace

std::vector<CaptureSource> SystemScreenCapture::sources(QSize thumbnailSize)
{
    // Only the names are read on the UI thread here. An unnamed screen gets a 1-based label, so
    // index 0 becomes "Screen 1".
    const QStringList names = onUiThread<QStringList>([] {
        QStringList all;
        const auto list = screens();
        for (int i = 0; i < list.size(); ++i)
            all << (list[i]->name().isEmpty() ? QStringLiteral("Screen %1").arg(i + 1) : list[i]->name());
        return all;
    });
    std::vector<CaptureSource> all;
    for (int i = 0; i < names.size(); ++i) {
        CaptureSource source;
        source.id = screenId(i);
        source.name = names[i];
        source.type = CaptureSourceType::screen;
        // Each thumbnail is a separate grab, so a screen removed after the names were read gets an
        // empty thumbnail.
        source.thumbnail = thumbnailOf(grab(source.id), thumbnailSize);
        all.push_back(std::move(source));
    }
    return all;
}

QImage SystemScreenCapture::grab(const std::optional<QString>& sourceId)
{
    return onUiThread<QImage>([sourceId] { return grabScreen(sourceId); });
}

void TestScreenCapture::holdSources()
{
    const std::lock_guard lock(mutex_);
    held_ = true;
}

void TestScreenCapture::releaseSources()
{
    {
        const std::lock_guard lock(mutex_);
        held_ = false;
    }
    released_.notify_all();
}

std::vector<CaptureSource> TestScreenCapture::sources(QSize thumbnailSize)
{
    // Counted before the wait, so a listing that is still held already shows up in listings().
    ++listings_;
    {
        // Bounded, so a listing on the UI thread shows up as a late answer
        // rather than a hang.
        std::unique_lock lock(mutex_);
        released_.wait_for(lock, std::chrono::seconds(5), [this] { return !held_; });
    }
    CaptureSource source{QStringLiteral("screen:0"), QStringLiteral("Test screen"), {}, CaptureSourceType::screen};
    source.thumbnail = thumbnailOf(grab(std::nullopt), thumbnailSize);
    // The thumbnail's grab is taken back out of the count, so grabs counts only direct grabs, and
    // the next direct grab repeats the thumbnail's colour.
    --grabs;
    return {source};
}

QImage TestScreenCapture::grab(const std::optional<QString>& sourceId)
{
    // Only "screen:0" or no id is answered; any other id gives a null picture.
    if (sourceId && *sourceId != QLatin1String("screen:0")) return {};
    QImage picture(size, QImage::Format_RGB32);
    // The hue moves 40 degrees per grab, so grabs 0 and 9 share a colour (0 and 360 mod 360). The
    // white left half gives each picture a fixed edge.
    picture.fill(QColor::fromHsv((grabs++ * 40) % 360, 200, 220));
    QPainter painter(&picture);
    painter.fillRect(0, 0, size.width() / 2, size.height(), Qt::white);
    return picture;
}

}  // namespace velmarth::media
