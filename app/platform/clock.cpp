/*
 * Implements the clock's timers in two ways: SystemClock wraps heap-allocated QTimers in handles
 * that stop and delete them, and ManualClock keeps a time-ordered multimap of entries that only
 * advance() drains. A ManualClock handle shares its Entry with the queue, so cancelling only marks
 * the entry inactive, and advance() skips it when it comes up. sleep() works on either clock by
 * awaiting a local signal that the timer callback emits.
 */
#include "clock.h"

#include <QCoro/QCoroSignal>
#include <QObject>
#include <QPointer>
#include <QTimer>

namespace velmarth {

namespace {

class Waker : public QObject {
    Q_OBJECT
signals:
    void fired();
};

class QtTimerHandle final : public TimerHandle {
public:
    explicit QtTimerHandle(QTimer* timer) : timer_(timer) {}
    ~QtTimerHandle() override { cancel(); }
    void cancel() override
    {
        if (timer_) {
            timer_->stop();
            // deleteLater rather than delete, since cancel can run inside the timer's own timeout
            // slot.
            timer_->deleteLater();
            timer_ = nullptr;
        }
    }
    bool isActive() const override { return timer_ && timer_->isActive(); }

private:
    // QPointer becomes null if the timer is deleted elsewhere, so cancel and isActive never touch
    // a freed object.
    QPointer<QTimer> timer_;
};

}  // namespace

QCoro::Task<void> Clock::sleep(Duration duration)
{
    Waker waker;
    auto fired = qCoro(&waker, &Waker::fired);
    // The handle must outlive the await: dropping it cancels the timer, and the signal would never
    // fire.
    auto timer = singleShot(duration, [&waker] { emit waker.fired(); });
    co_await std::move(fired);
}

UtcTime SystemClock::now() const { return UtcTime::now(); }

std::shared_ptr<TimerHandle> SystemClock::singleShot(Duration after, std::function<void()> fire)
{
    auto* timer = new QTimer;
    timer->setSingleShot(true);
    // With the timer as context, the slot and the captured callable are released together with the
    // timer.
    QObject::connect(timer, &QTimer::timeout, timer, [fire = std::move(fire)] { fire(); });
    timer->start(after);
    return std::make_shared<QtTimerHandle>(timer);
}

std::shared_ptr<TimerHandle> SystemClock::periodic(Duration every, std::function<void()> fire)
{
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, timer, [fire = std::move(fire)] { fire(); });
    timer->start(every);
    return std::make_shared<QtTimerHandle>(timer);
}

struct ManualClock::Entry {
    Duration every{0};
    std::function<void()> fire;
    bool active = true;
};

class ManualClock::Handle final : public TimerHandle {
public:
    explicit Handle(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    ~Handle() override { cancel(); }
    void cancel() override { entry_->active = false; }
    bool isActive() const override { return entry_->active; }

private:
    std::shared_ptr<Entry> entry_;
};

ManualClock::ManualClock(UtcTime start) : now_(start.micros()) {}
ManualClock::~ManualClock() = default;

std::shared_ptr<TimerHandle> ManualClock::singleShot(Duration after, std::function<void()> fire)
{
    return add(after, Duration(0), std::move(fire));
}

std::shared_ptr<TimerHandle> ManualClock::periodic(Duration every, std::function<void()> fire)
{
    return add(every, every, std::move(fire));
}

std::shared_ptr<TimerHandle> ManualClock::add(Duration after, Duration every, std::function<void()> fire)
{
    auto entry = std::make_shared<Entry>();
    entry->every = every;
    entry->fire = std::move(fire);
    // Example: now_ at 1000 µs and after = 5 ms gives due = 6000 µs. Equal due times are kept in
    // insertion order.
    queue_.emplace(now_ + std::chrono::duration_cast<Micros>(after), entry);
    return std::make_shared<Handle>(entry);
}

void ManualClock::advance(Duration by)
{
    const Micros end = now_ + std::chrono::duration_cast<Micros>(by);
    // Due times equal to end fire too. A periodic 30 s timer under advance(90s) fires at 30, 60
    // and 90 s, because each firing re-queues it inside this loop.
    while (!queue_.empty() && queue_.begin()->first <= end) {
        auto it = queue_.begin();
        const Micros due = it->first;
        auto entry = it->second;
        queue_.erase(it);
        if (!entry->active) continue;
        // Callbacks see the clock at their own due instant, not at end.
        now_ = due;
        if (entry->every.count() > 0)
            queue_.emplace(due + entry->every, entry);
        else
            entry->active = false;
        // Keep the callable alive across the call: it may cancel its own timer.
        auto fire = entry->fire;
        fire();
    }
    // With nothing left due, time still moves to the full end.
    now_ = end;
}

int ManualClock::pendingTimers() const
{
    int n = 0;
    // Cancelled entries stay queued until advance reaches them, so only active ones are counted.
    for (const auto& [due, entry] : queue_) n += entry->active ? 1 : 0;
    return n;
}

}  // namespace velmarth

#include "clock.moc"
