#pragma once

#include <cstdint>
// Re-encoding an image before it leaves the device: upright, at most 1600
// pixels on its longer side, no metadata, baseline JPEG at quality 85.

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QSize>

namespace velmarth {

struct PreparedImage {
    QByteArray jpeg;
    int width = 0;
    int height = 0;
};

// The longest side a sent image keeps.
inline constexpr int kMaxImageSide = 1600;

// Qt refuses to decode images above 128 MB of pixels by default; a phone's
// 50-megapixel photo needs 200 MB as 32-bit pixels.
inline constexpr int kDecodeLimitMb = 1024;
// The largest file worth offering to the preparation: no image file that
// decodes within the limit above is larger.
inline constexpr int64_t kMaxImageFileBytes = int64_t{kDecodeLimitMb} * 1024 * 1024;

// Qt's decoding limit is one value for the whole process, read by every
// decode on every thread: it is set once, to the largest image this app
// decodes, before the first decode. Each decode bounds itself below it with
// fitsDecodeBudget, from the image's header.
void setImageDecodeLimit();
// Whether an image whose header declares `size` decodes within `bytes` as
// 32-bit pixels. An unknown size does not fit.
bool fitsDecodeBudget(QSize size, int64_t bytes);

// Runs on the image worker (one background thread); the bytes are copied
// over and the result handed back. Fails with FormatError "That file isn't an
// image this app can read" when no decoder reads the bytes.
QCoro::Task<PreparedImage> prepareImage(QByteArray bytes);

// The same work on the calling thread.
PreparedImage prepareImageNow(const QByteArray& bytes);

}  // namespace velmarth
