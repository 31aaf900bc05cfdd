#pragma once
// Decrypted image bytes by attachment id, for the rest of a sign-in. Every
// request for one attachment shares one fetch; a failed fetch leaves no entry
// behind, so the next request tries again.

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QString>

#include <functional>
#include <map>
#include <memory>

namespace velmarth {

// The pending or finished fetch of one image's bytes.
struct CachedImage {
    QFuture<QByteArray> bytes;
};

using ImageCache = std::map<QString, std::shared_ptr<CachedImage>>;

// An already finished entry, e.g. for an image this device just sent.
std::shared_ptr<CachedImage> finishedImage(QByteArray bytes);

// Answers the cached fetch of `attachmentId`, or starts `fetch`, stores it and
// answers it. `cache` must outlive the fetch, or `cacheAlive` (when given)
// must answer false once it is gone: a fetch that fails afterwards then
// leaves the cache alone.
QCoro::Task<QByteArray> sharedImageFetch(ImageCache& cache, QString attachmentId,
                                         std::function<QCoro::Task<QByteArray>()> fetch,
                                         std::function<bool()> cacheAlive = {});

}  // namespace velmarth
