/*
 * Runs a body over indices 0 to n-1, on a shared pool of detached worker threads when possible and
 * on the calling thread otherwise. The pool is built on first use with width minus one workers,
 * and the caller also takes indices. Only one caller holds the pool at a time; a concurrent or
 * nested call runs its loop serially instead. Each index's exception is caught, every index still
 * runs, and the failure with the lowest index is rethrown.
 */
#include "mls/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace mls::detail {
namespace {

size_t usable_cpus()
{
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the CPUs in this process's affinity mask, so a restricted process sizes itself to
    // what it may use.
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
    // hardware_concurrency may return 0, hence the floor of 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

// Set on any thread that is running a body. A parallel_for from such a thread goes serial rather
// than waiting on the pool it belongs to.
thread_local bool t_inside = false;

// One job at a time; indices are handed out one by one, so a slow item does
// not hold up a whole share of the others.
class Pool {
public:
    explicit Pool(size_t workers)
    {
        for (size_t i = 0; i < workers; ++i) std::thread([this] { work(); }).detach();
    }

    // False when another caller holds the pool.
    bool run(size_t n, const std::function<void(size_t)>& body)
    {
        // try_to_lock makes a second caller fall back to serial work instead of blocking.
        std::unique_lock turn(turn_, std::try_to_lock);
        if (!turn) return false;
        // One slot per index, each written only by the thread that ran that index.
        std::vector<std::exception_ptr> failures(n);
        {
            std::lock_guard lock(mutex_);
            body_ = &body;
            failures_ = &failures;
            size_ = n;
            next_.store(0);
            left_ = n;
            // Bumping the generation is what wakes the workers. Each worker remembers the last
            // generation it served, so it joins a job at most once.
            ++generation_;
        }
        wake_.notify_all();
        drain();
        {
            std::unique_lock lock(mutex_);
            // Waits until every index is done and no worker is still inside drain. Workers read
            // body_, which points at the caller's function, so returning earlier would leave them
            // using it after it is gone.
            done_.wait(lock, [this] { return left_ == 0 && busy_ == 0; });
            body_ = nullptr;
        }
        for (auto& f : failures)
            if (f) std::rethrow_exception(f);
        return true;
    }

private:
    void work()
    {
        t_inside = true;
        uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return generation_ != seen && body_ != nullptr; });
                seen = generation_;
                ++busy_;
            }
            drain();
            std::lock_guard lock(mutex_);
            if (--busy_ == 0 && left_ == 0) done_.notify_all();
        }
    }

    // Takes indices until none are left.
    void drain()
    {
        const bool was_inside = t_inside;
        t_inside = true;
        size_t ran = 0;
        // fetch_add hands each index to exactly one thread, and any value at or past size_ ends
        // the loop.
        for (size_t i; (i = next_.fetch_add(1)) < size_;) {
            try {
                (*body_)(i);
            } catch (...) {
                (*failures_)[i] = std::current_exception();
            }
            ++ran;
        }
        t_inside = was_inside;
        // A thread that got no index leaves the shared counters alone.
        if (ran == 0) return;
        std::lock_guard lock(mutex_);
        left_ -= ran;
        if (left_ == 0 && busy_ == 0) done_.notify_all();
    }

    std::mutex turn_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    uint64_t generation_ = 0;
    const std::function<void(size_t)>* body_ = nullptr;
    std::vector<std::exception_ptr>* failures_ = nullptr;
    size_t size_ = 0;
    std::atomic<size_t> next_{0};
    size_t left_ = 0;
    size_t busy_ = 0;
};

Pool* pool()
{
    // Never destroyed: its threads may still be parked when the process ends.
    static Pool* const instance = parallel_width() > 1 ? new Pool(parallel_width() - 1) : nullptr;
    return instance;
}

}  // namespace

size_t parallel_width()
{
    static const size_t width = usable_cpus();
    return width;
}

void parallel_for(size_t n, const std::function<void(size_t)>& body)
{
    if (n == 0) return;
    // A single index skips the pool, and so does a call from inside a body.
    if (n > 1 && !t_inside) {
        if (Pool* p = pool(); p && p->run(n, body)) return;
    }
    std::exception_ptr first;
    for (size_t i = 0; i < n; ++i) {
        try {
            body(i);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

}  // namespace mls::detail
