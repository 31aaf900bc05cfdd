#pragma once

// Where screen-share pictures come from, behind a seam: the screens Qt can
// grab on this desktop, or a painted picture for tests.

#include "media/media_client.h"

#include <QImage>

#include <optional>
#include <vector>

namespace velmarth::media {

class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;
    // Screens first, then windows.
    virtual std::vector<CaptureSource> sources(QSize thumbnailSize) = 0;
    // The source's current picture; null when it cannot be captured.
    virtual QImage grab(const std::optional<QString>& sourceId) = 0;
};

// The screens of this desktop through Qt.  Qt lists no other programs'
// windows, so only whole screens are offered.
class SystemScreenCapture : public ScreenCapture {
public:
    std::vector<CaptureSource> sources(QSize thumbnailSize) override;
    QImage grab(const std::optional<QString>& sourceId) override;
};

// One screen whose picture changes colour with every grab.
class TestScreenCapture : public ScreenCapture {
public:
    std::vector<CaptureSource> sources(QSize thumbnailSize) override;
    QImage grab(const std::optional<QString>& sourceId) override;
    int grabs = 0;
    QSize size{640, 360};
};

}  // namespace velmarth::media
