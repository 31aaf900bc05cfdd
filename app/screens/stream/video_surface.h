#pragma once
// Paints the frames of a remote video track on black, fitted whole into the
// widget with the frame's aspect ratio kept.

#include "media/media_client.h"

#include <QRect>
#include <QWidget>

#include <memory>

namespace velmarth::screens {

// Where a frame of `frame` size goes inside `area`: as large as fits whole,
// centred; empty for an empty frame or area.
QRect fitFrame(QSize frame, QRect area);

class VideoSurface : public QWidget {
    Q_OBJECT
public:
    explicit VideoSurface(QWidget* parent = nullptr);

    // Holds the track (it outlives its publication while shown here) and
    // repaints on each of its frames; null shows black.
    void setTrack(std::shared_ptr<media::RemoteVideoTrack> track);
    const std::shared_ptr<media::RemoteVideoTrack>& track() const { return track_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::shared_ptr<media::RemoteVideoTrack> track_;
    QMetaObject::Connection frames_;
};

}  // namespace velmarth::screens
