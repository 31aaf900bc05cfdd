#pragma once
// Runs a task to completion inside a test, with a bounded wait.

#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace velmarth::testing {

namespace detail {
template <typename T>
struct RunState {
    QEventLoop loop;
    bool done = false;
    std::exception_ptr failure;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
};

// Holds the state by shared pointer: after a time-out the task may still
// finish later, when runTask's frame is long gone.
template <typename T>
QCoro::Task<> drive(QCoro::Task<T> task, std::shared_ptr<RunState<T>> state)
{
    try {
        if constexpr (std::is_void_v<T>)
            co_await task;
        else
            state->value.emplace(co_await task);
    } catch (...) {
        state->failure = std::current_exception();
    }
    state->done = true;
    state->loop.quit();
}
}  // namespace detail

// Spins the event loop until `task` finishes; returns its value or rethrows
// its failure. Throws std::runtime_error when it takes longer than `limit`,
// which only guards against a hang: a loaded machine running the sanitizer
// build takes many seconds for what is quick elsewhere.
template <typename T>
T runTask(QCoro::Task<T>&& task, std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    auto state = std::make_shared<detail::RunState<T>>();
    detail::drive(std::move(task), state);
    if (!state->done) {
        QTimer::singleShot(limit, &state->loop, &QEventLoop::quit);
        state->loop.exec();
    }
    if (!state->done) throw std::runtime_error("task did not finish within " + std::to_string(limit.count()) + " ms");
    if (state->failure) std::rethrow_exception(state->failure);
    if constexpr (!std::is_void_v<T>) return std::move(*state->value);
}

}  // namespace velmarth::testing
