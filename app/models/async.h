#pragma once
// Starting a task without waiting for it. QCoro tasks start eagerly; a task
// nobody awaits would drop its failure silently at best, so every "not
// awaited" task goes through unawaited(), which catches and logs at debug
// level. No exception can leave it for the event loop.

#include <QCoro/QCoroTask>

#include <exception>

namespace velmarth {

namespace detail {
void logSwallowed(const char* what, std::exception_ptr failure) noexcept;

template <typename T>
QCoro::Task<> swallow(QCoro::Task<T> task, const char* what)
{
    try {
        co_await task;
    } catch (...) {
        logSwallowed(what, std::current_exception());
    }
}
}  // namespace detail

// `what` (a string literal, or null for no log line) names the work in the
// debug log.
template <typename T>
void unawaited(QCoro::Task<T>&& task, const char* what = nullptr)
{
    detail::swallow(std::move(task), what);
}

}  // namespace velmarth
