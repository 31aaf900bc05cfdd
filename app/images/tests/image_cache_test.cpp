/*
 * Tests sharedImageFetch, which lets requests for one attachment key share a single fetch through
 * an ImageCache. It returns stored bytes for finished or seeded entries. A failure removes the
 * failed entry but leaves an entry that replaced it, and leaves the cache untouched once the alive
 * check returns false. SlowFetch stands in for the download: it finishes after a 10 ms timer and
 * counts its calls.
 */
#include "image_cache.h"

#include "run_task.h"

#include <QCoro/QCoroTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <stdexcept>

namespace velmarth {
namespace {

using testing::runTask;

// A fetch that completes on the next turns of the event loop, counting calls.
struct SlowFetch {
    int calls = 0;
    bool fail = false;
    std::function<QCoro::Task<QByteArray>()> fn()
    {
        return [this]() -> QCoro::Task<QByteArray> {
            ++calls;
            // The flag is read when the fetch starts, so changing fail afterwards affects only
            // later fetches.
            const bool failing = fail;
            QTimer timer;
            timer.setSingleShot(true);
            timer.start(10);
            co_await timer;
            if (failing) throw std::runtime_error("download failed");
            co_return QByteArray("jpeg bytes");
        };
    }
};

// Awaits the two tasks one after the other, so a single runTask drives both.
QCoro::Task<std::pair<QByteArray, QByteArray>> both(QCoro::Task<QByteArray> a, QCoro::Task<QByteArray> b)
{
    QByteArray first = co_await a;
    QByteArray second = co_await b;
    co_return std::make_pair(first, second);
}

TEST(ImageCache, RequestsForOneAttachmentShareOneFetch)
{
    ImageCache cache;
    SlowFetch fetch;
    QCoro::Task<QByteArray> a = sharedImageFetch(cache, QStringLiteral("att-1"), fetch.fn());
    QCoro::Task<QByteArray> b = sharedImageFetch(cache, QStringLiteral("att-1"), fetch.fn());
    const auto [first, second] = runTask(both(std::move(a), std::move(b)));
    EXPECT_EQ(first, "jpeg bytes");
    EXPECT_EQ(second, "jpeg bytes");
    // A single call means the second request was served by the first one's fetch.
    EXPECT_EQ(fetch.calls, 1);

    EXPECT_EQ(runTask(sharedImageFetch(cache, QStringLiteral("att-1"), fetch.fn())), "jpeg bytes");
    // The third request comes after both finished and still does not call the fetch.
    EXPECT_EQ(fetch.calls, 1);  // a finished entry is never fetched again
}

TEST(ImageCache, AFailedFetchReachesEveryWaiterAndLeavesNoEntry)
{
    ImageCache cache;
    SlowFetch fetch;
    fetch.fail = true;
    QCoro::Task<QByteArray> a = sharedImageFetch(cache, QStringLiteral("att-1"), fetch.fn());
    QCoro::Task<QByteArray> b = sharedImageFetch(cache, QStringLiteral("att-1"), fetch.fn());
    EXPECT_THROW(runTask(std::move(a)), std::runtime_error);
    EXPECT_THROW(runTask(std::move(b)), std::runtime_error);
    // The one failure reached both waiters.
    EXPECT_EQ(fetch.calls, 1);
    // The failed entry is gone, so a later request can retry.
    EXPECT_TRUE(cache.empty());

    fetch.fail = false;
    EXPECT_EQ(runTask(sharedImageFetch(cache, QStringLiteral("att-1"), fetch.fn())), "jpeg bytes");
    // The retry ran a second fetch, so nothing of the failure was kept.
    EXPECT_EQ(fetch.calls, 2);
}

TEST(ImageCache, ASeededImageIsNeverDownloaded)
{
    ImageCache cache;
    cache[QStringLiteral("mine")] = finishedImage(QByteArray("sent bytes"));
    SlowFetch fetch;
    EXPECT_EQ(runTask(sharedImageFetch(cache, QStringLiteral("mine"), fetch.fn())), "sent bytes");
    // A seeded entry is returned as is, and the fetch is never called.
    EXPECT_EQ(fetch.calls, 0);
}

TEST(ImageCache, AFailureAfterTheCacheWasRefilledKeepsTheNewEntry)
{
    ImageCache cache;
    SlowFetch fetch;
    fetch.fail = true;
    QCoro::Task<QByteArray> failing = sharedImageFetch(cache, QStringLiteral("att-1"), fetch.fn());
    // The cache is emptied and refilled before the failing task is run to completion.
    cache.clear();  // signed out and in again meanwhile
    cache[QStringLiteral("att-1")] = finishedImage(QByteArray("fresh"));
    EXPECT_THROW(runTask(std::move(failing)), std::runtime_error);
    // The failing fetch must not erase the entry that replaced its own.
    ASSERT_EQ(cache.count(QStringLiteral("att-1")), 1u);
    EXPECT_EQ(runTask(sharedImageFetch(cache, QStringLiteral("att-1"), fetch.fn())), "fresh");
}

TEST(ImageCache, AFetchThatFailsAfterItsCacheWentLeavesItAlone)
{
    ImageCache cache;
    SlowFetch fetch;
    fetch.fail = true;
    bool alive = true;
    QCoro::Task<QByteArray> failing =
        sharedImageFetch(cache, QStringLiteral("att-1"), fetch.fn(), [&alive] { return alive; });
    // Flipped before the task runs, so the failure sees an owner that is gone.
    alive = false;  // the owner is gone; its cache must not be touched
    EXPECT_THROW(runTask(std::move(failing)), std::runtime_error);
    // A count of one shows the failed entry was left in place rather than removed.
    EXPECT_EQ(cache.count(QStringLiteral("att-1")), 1u);
}

}  // namespace
}  // namespace velmarth
