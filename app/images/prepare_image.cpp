#include "prepare_image.h"

#include "json.h"
#include "secret_bytes.h"

#include <QBuffer>
#include <QColorSpace>
#include <QCoro/QCoroFuture>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <mutex>
#include <variant>

namespace velmarth {
namespace {

class ImageWorker : public QThreadPool {
public:
    ImageWorker() { setMaxThreadCount(1); }
};
Q_GLOBAL_STATIC(ImageWorker, imageWorker)

QSize targetSize(QSize size)
{
    const int w = size.width(), h = size.height();
    if (w <= kMaxImageSide && h <= kMaxImageSide) return size;
    if (h > w) return {std::max(1, qRound(double(w) * kMaxImageSide / h)), kMaxImageSide};
    return {kMaxImageSide, std::max(1, qRound(double(h) * kMaxImageSide / w))};
}

}  // namespace

void setImageDecodeLimit()
{
    static std::once_flag limitSet;
    std::call_once(limitSet, [] { QImageReader::setAllocationLimit(kDecodeLimitMb); });
}

bool fitsDecodeBudget(QSize size, int64_t bytes)
{
    if (!size.isValid() || size.isEmpty()) return false;
    return int64_t{size.width()} * size.height() * 4 <= bytes;
}

PreparedImage prepareImageNow(const QByteArray& bytes)
{
    QByteArray data = bytes;  // QBuffer wants a non-const array
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    setImageDecodeLimit();
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);  // applies the EXIF orientation tag
    // Refused from the header, before any pixel is allocated.
    const QSize declared = reader.size();
    if (declared.isValid() && !fitsDecodeBudget(declared, int64_t{kDecodeLimitMb} * 1024 * 1024))
        throw FormatError("", "That file isn't an image this app can read");
    QImage decoded = reader.read();
    if (decoded.isNull()) throw FormatError("", "That file isn't an image this app can read");

    // Pixels in sRGB, since the output carries no colour profile.
    if (decoded.colorSpace().isValid() && decoded.colorSpace() != QColorSpace(QColorSpace::SRgb))
        decoded.convertToColorSpace(QColorSpace(QColorSpace::SRgb));

    const QSize size = targetSize(decoded.size());
    if (size != decoded.size()) {
        QImage scaled = decoded.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        secret_detail::zero(decoded.bits(), size_t(decoded.sizeInBytes()));
        decoded = std::move(scaled);
    }

    // A fresh image carries nothing of the source: no text (written as COM
    // segments), no colour space (written as ICC), no EXIF. Transparent areas
    // land on white, as JPEG has no alpha.
    QImage out(size, QImage::Format_RGB32);
    out.fill(Qt::white);
    {
        QPainter painter(&out);
        painter.drawImage(QPoint(0, 0), decoded);
    }
    out.setColorSpace(QColorSpace());

    PreparedImage prepared;
    QBuffer sink(&prepared.jpeg);
    sink.open(QIODevice::WriteOnly);
    QImageWriter writer(&sink, "jpeg");
    writer.setQuality(85);  // libjpeg's standard tables scaled to 30 %
    writer.setProgressiveScanWrite(false);
    writer.setOptimizedWrite(false);
    const bool written = writer.write(out);
    prepared.width = out.width();
    prepared.height = out.height();
    // The pixels of the picture go now; only the JPEG stays.
    for (QImage* pixels : {&decoded, &out})
        if (!pixels->isNull()) secret_detail::zero(pixels->bits(), size_t(pixels->sizeInBytes()));
    if (!written) throw std::runtime_error("JPEG encoding failed: " + writer.errorString().toStdString());
    return prepared;
}

QCoro::Task<PreparedImage> prepareImage(QByteArray bytes)
{
    using Outcome = std::variant<PreparedImage, std::exception_ptr>;
    // QtConcurrent carries only QException across threads; anything else
    // would arrive as QUnhandledException, so failures travel as values.
    QFuture<Outcome> future =
        QtConcurrent::run(static_cast<QThreadPool*>(imageWorker()), [bytes = std::move(bytes)]() mutable -> Outcome {
            // The picked file is wiped once read, unless the caller still holds it.
            Wiped wipedSource(bytes);
            try {
                return prepareImageNow(bytes);
            } catch (...) {
                return std::current_exception();
            }
        });
    Outcome outcome = co_await future;
    if (auto* failure = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*failure);
    co_return std::get<PreparedImage>(std::move(outcome));
}

}  // namespace velmarth
