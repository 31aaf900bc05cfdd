#pragma once
// Paints the frames of a remote video track on black, fitted whole into the
// widget with the frame's aspect ratio kept.  While shown it is attached to
// the track with its size, so frames arrive decoded and already fitted.

#include "media_client.h"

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
    ~VideoSurface() override;

    // Holds the track (it outlives its publication while shown here) and
    // repaints on each of its frames; null shows black.
    void setTrack(std::shared_ptr<media::RemoteVideoTrack> track);
    const std::shared_ptr<media::RemoteVideoTrack>& track() const { return track_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // Attached exactly while shown.
    void attach();
    std::shared_ptr<media::RemoteVideoTrack> track_;
    QMetaObject::Connection frames_;
};

}  // namespace velmarth::screens
