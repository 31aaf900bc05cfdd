/*
 * Keeps one fetch per attachment id: the first request stores a pending future in the cache before
 * it awaits the fetch, so later requests await that same future. On success the promise carries
 * the bytes, and on failure it carries the exception and the cache entry is dropped.
 */
#include "image_cache.h"

#include <QCoro/QCoroFuture>
#include <QPromise>

#include <exception>

namespace velmarth {

std::shared_ptr<CachedImage> finishedImage(QByteArray bytes)
{
    // Started, filled and finished at once, so awaiting this future never waits.
    QPromise<QByteArray> promise;
    promise.start();
    promise.addResult(std::move(bytes));
    promise.finish();
    return std::make_shared<CachedImage>(CachedImage{promise.future()});
}

QCoro::Task<QByteArray> sharedImageFetch(ImageCache& cache, QString attachmentId,
                                         std::function<QCoro::Task<QByteArray>()> fetch,
                                         std::function<bool()> cacheAlive)
{
    if (const auto found = cache.find(attachmentId); found != cache.end()) {
        QFuture<QByteArray> shared = found->second->bytes;
        co_return co_await shared;
    }
    auto promise = std::make_shared<QPromise<QByteArray>>();
    promise->start();
    const auto entry = std::make_shared<CachedImage>(CachedImage{promise->future()});
    // Stored before the fetch is awaited, so requests that arrive meanwhile find this entry and
    // share the fetch.
    cache[attachmentId] = entry;
    std::exception_ptr failure;
    try {
        QByteArray bytes = co_await fetch();
        promise->addResult(bytes);
        promise->finish();
        co_return bytes;
    } catch (...) {
        failure = std::current_exception();
    }
    // Only our own entry goes: the cache may have been emptied and refilled
    // (sign-out, sign-in) while the fetch ran.
    if (!cacheAlive || cacheAlive()) {
        if (const auto found = cache.find(attachmentId); found != cache.end() && found->second == entry)
            cache.erase(found);
    }
    // Every request already waiting on this future gets the same failure rethrown.
    promise->setException(failure);
    promise->finish();
    std::rethrow_exception(failure);
}

}  // namespace velmarth
