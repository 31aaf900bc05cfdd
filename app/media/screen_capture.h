#pragma once

// Where screen-share pictures come from, behind a seam: the screens Qt can
// grab on this desktop, or a painted picture for tests.  Both calls run on
// worker threads (the share's and the source listing's), never on the UI
// thread's time.

#include "media_client.h"

#include <QImage>

#include <atomic>
#include <condition_variable>
#include <mutex>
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
// windows, so only whole screens are offered.  Qt's screens belong to the UI
// thread, so only the grab itself is done there, one short turn at a time;
// scaling and encoding stay on the calling thread.
class SystemScreenCapture : public ScreenCapture {
public:
    std::vector<CaptureSource> sources(QSize thumbnailSize) override;
    QImage grab(const std::optional<QString>& sourceId) override;
};

// One screen whose picture changes colour with every grab.  Listing can be
// held back, as a slow desktop would, until `releaseSources`.
class TestScreenCapture : public ScreenCapture {
public:
    std::vector<CaptureSource> sources(QSize thumbnailSize) override;
    QImage grab(const std::optional<QString>& sourceId) override;
    std::atomic<int> grabs = 0;
    QSize size{640, 360};

    void holdSources();
    void releaseSources();
    // Listings asked for so far (held or not).
    int listings() const { return listings_; }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
    std::atomic<int> listings_ = 0;
};

}  // namespace velmarth::media
