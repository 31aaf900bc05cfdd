/*
 * Fits and paints remote video frames. fitFrame centres a frame inside an area at the largest size
 * that fits whole. VideoSurface keeps its track attached, at its size in device pixels, only while
 * the widget is visible, and repaints on each frameReceived signal. Show, hide and resize events
 * all go through attach(), and paintEvent draws the track's last frame over black.
 */
#include "stream/video_surface.h"

#include <QPainter>

namespace velmarth::screens {

QRect fitFrame(QSize frame, QRect area)
{
    if (frame.isEmpty() || area.isEmpty()) return {};
    // Integer halving rounds down: a 400x225 fit in a 400x400 area starts at y 87.
    const QSize fitted = frame.scaled(area.size(), Qt::KeepAspectRatio);
    return {
        QPoint(area.left() + (area.width() - fitted.width()) / 2, area.top() + (area.height() - fitted.height()) / 2),
        fitted};
}

VideoSurface::VideoSurface(QWidget* parent) : QWidget(parent)
{
    // paintEvent fills the whole rect black before anything else, so Qt need not erase the
    // background before painting.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

VideoSurface::~VideoSurface()
{
    if (track_) track_->detachView(this);
}

void VideoSurface::setTrack(std::shared_ptr<media::RemoteVideoTrack> track)
{
    // Setting the same track again returns before any detach or reconnect.
    if (track == track_) return;
    disconnect(frames_);
    if (track_) track_->detachView(this);
    track_ = std::move(track);
    if (track_) frames_ = connect(track_.get(), &media::RemoteVideoTrack::frameReceived, this, [this] { update(); });
    attach();
    update();
}

void VideoSurface::attach()
{
    if (!track_) return;
    // The size is given in device pixels: a 400x300 widget at ratio 2 attaches at 800x600.
    if (isVisible())
        track_->attachView(this, size() * devicePixelRatio());
    else
        track_->detachView(this);
}

void VideoSurface::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    attach();
}

void VideoSurface::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    attach();
}

void VideoSurface::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    attach();
}

void VideoSurface::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (!track_) return;
    QImage frame = track_->lastFrame();
    if (frame.isNull()) return;
    const qreal ratio = devicePixelRatio();
    // With ratio 2, an 800x450 frame is 400x225 logical. If its fit maps back to 800x450, it is
    // drawn pixel for pixel at that device ratio; otherwise it is scaled smoothly into the target.
    const QRect target = fitFrame((QSizeF(frame.size()) / ratio).toSize(), rect());
    if (target.isEmpty()) return;
    // Frames come fitted to this size: drawn as they are, with no scaling here.
    if ((QSizeF(target.size()) * ratio).toSize() == frame.size()) {
        frame.setDevicePixelRatio(ratio);
        painter.drawImage(target.topLeft(), frame);
        return;
    }
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, frame);
}

}  // namespace velmarth::screens
