/*
 * Tests unawaited and the runTask test helper. Failures are caught through a global Qt message
 * handler. unawaited is checked for never throwing, for logging "name failed: what" only when it
 * is given a name, and for not waiting for the task. runTask is checked for returning the task's
 * value, rethrowing its failure, and giving up after a time limit.
 */
#include "async.h"
#include "run_task.h"
#include "wait_until.h"

#include <QCoro/QCoroTimer>
#include <gtest/gtest.h>

#include <stdexcept>

namespace velmarth {
namespace {

using namespace std::chrono_literals;

// This is global, because a Qt message handler is a plain function. Each LogCapture clears it
// first so that no lines leak in from an earlier test.
QStringList captured;
void capture(QtMsgType, const QMessageLogContext&, const QString& text) { captured << text; }

struct LogCapture {
    LogCapture()
    {
        captured.clear();
        // The previous handler is restored in the destructor, so other tests log normally.
        previous = qInstallMessageHandler(capture);
    }
    ~LogCapture() { qInstallMessageHandler(previous); }
    QtMessageHandler previous;
};

QCoro::Task<int> failLater(bool& reached)
{
    co_await QCoro::sleepFor(0ms);
    reached = true;
    throw std::runtime_error("boom");
}

QCoro::Task<> failAtOnce()
{
    // This throws before the first suspension, while unawaited is still on the stack.
    throw std::logic_error("early");
    co_return;
}

TEST(Unawaited, FailureAfterASuspensionIsSwallowedAndLogged)
{
    LogCapture log;
    bool reached = false;
    unawaited(failLater(reached), "refresh");
    EXPECT_FALSE(reached);  // still suspended: unawaited() did not wait
    ASSERT_TRUE(testing::waitUntil([&] { return reached; }));
    EXPECT_EQ(captured, QStringList{"refresh failed: boom"});
}

TEST(Unawaited, FailureBeforeAnySuspensionIsSwallowed)
{
    LogCapture log;
    EXPECT_NO_THROW(unawaited(failAtOnce(), "start"));
    EXPECT_EQ(captured, QStringList{"start failed: early"});
}

TEST(Unawaited, WithoutANameNothingIsLogged)
{
    LogCapture log;
    bool reached = false;
    unawaited(failLater(reached));
    ASSERT_TRUE(testing::waitUntil([&] { return reached; }));
    EXPECT_TRUE(captured.isEmpty());
}

TEST(RunTask, ReturnsTheValueOrRethrowsTheFailure)
{
    const auto value = []() -> QCoro::Task<int> {
        co_await QCoro::sleepFor(0ms);
        co_return 7;
    };
    EXPECT_EQ(testing::runTask(value()), 7);
    bool reached = false;
    EXPECT_THROW(testing::runTask(failLater(reached)), std::runtime_error);
}

TEST(RunTask, GivesUpAfterTheLimit)
{
    QTimer late;
    late.setSingleShot(true);
    late.start(1h);
    // The timer runs for an hour, so with a limit of 10ms runTask has to throw rather than wait.
    const auto wait = [](QTimer* t) -> QCoro::Task<> { co_await t; };
    EXPECT_THROW(testing::runTask(wait(&late), 10ms), std::runtime_error);

    // The abandoned task finishes later and must not touch runTask's frame.
    late.start(0ms);
    EXPECT_TRUE(testing::waitUntil([&] { return !late.isActive(); }));
}

}  // namespace
}  // namespace velmarth
