#include "screens/stream/video_surface.h"

#include <QPainter>

namespace velmarth::screens {

QRect fitFrame(QSize frame, QRect area)
{
    if (frame.isEmpty() || area.isEmpty()) return {};
    const QSize fitted = frame.scaled(area.size(), Qt::KeepAspectRatio);
    return {
        QPoint(area.left() + (area.width() - fitted.width()) / 2, area.top() + (area.height() - fitted.height()) / 2),
        fitted};
}

VideoSurface::VideoSurface(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void VideoSurface::setTrack(std::shared_ptr<media::RemoteVideoTrack> track)
{
    if (track == track_) return;
    disconnect(frames_);
    track_ = std::move(track);
    if (track_) frames_ = connect(track_.get(), &media::RemoteVideoTrack::frameReceived, this, [this] { update(); });
    update();
}

void VideoSurface::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (!track_) return;
    const QImage& frame = track_->lastFrame();
    const QRect target = fitFrame(frame.size(), rect());
    if (target.isEmpty()) return;
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, frame);
}

}  // namespace velmarth::screens
