#pragma once

#include "utc_time.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <map>
#include <memory>

namespace velmarth {

// A started timer. Dropping the handle cancels it.
class TimerHandle {
public:
    virtual ~TimerHandle() = default;
    virtual void cancel() = 0;
    virtual bool isActive() const = 0;
};

// Time and timers of the client. The real one runs on the Qt event loop; the
// manual one lets tests step through 3 s, 5 s, 30 s and 180 s without waiting.
class Clock {
public:
    using Duration = std::chrono::milliseconds;

    virtual ~Clock() = default;

    virtual UtcTime now() const = 0;
    virtual std::shared_ptr<TimerHandle> singleShot(Duration after, std::function<void()> fire) = 0;
    virtual std::shared_ptr<TimerHandle> periodic(Duration every, std::function<void()> fire) = 0;
    // Completes after the given time has passed.
    QCoro::Task<void> sleep(Duration duration);
};

class SystemClock final : public Clock {
public:
    UtcTime now() const override;
    std::shared_ptr<TimerHandle> singleShot(Duration after, std::function<void()> fire) override;
    std::shared_ptr<TimerHandle> periodic(Duration every, std::function<void()> fire) override;
};

// Time stands still until advance() moves it; timers that fall due fire in
// time order, each at its own instant.
class ManualClock final : public Clock {
public:
    explicit ManualClock(UtcTime start = UtcTime::fromMicros(1'800'000'000'000'000));
    ~ManualClock() override;

    UtcTime now() const override { return UtcTime::fromMicros(now_.count()); }
    std::shared_ptr<TimerHandle> singleShot(Duration after, std::function<void()> fire) override;
    std::shared_ptr<TimerHandle> periodic(Duration every, std::function<void()> fire) override;

    void advance(Duration by);
    // Timers still waiting, for tests that check what a step left running.
    int pendingTimers() const;

private:
    struct Entry;
    class Handle;
    std::shared_ptr<TimerHandle> add(Duration after, Duration every, std::function<void()> fire);

    using Micros = std::chrono::microseconds;
    Micros now_;
    std::multimap<Micros, std::shared_ptr<Entry>> queue_;
};

}  // namespace velmarth
