// The platform seams: the manual clock that tests step through, the
// in-memory and real secure stores, and the settings-backed preferences.

#include "platform/clock.h"
#include "platform/preferences.h"
#include "platform/secure_store.h"
#include "testing/run_task.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace velmarth {
namespace {

using namespace std::chrono_literals;
using testing::runTask;

TEST(ManualClock, FiresDueTimersInTimeOrderAtTheirOwnInstant)
{
    ManualClock clock;
    const int64_t start = clock.now().micros();
    std::vector<std::pair<QString, int64_t>> fired;
    auto record = [&](QString what) {
        return [&, what] { fired.emplace_back(what, (clock.now().micros() - start) / 1000); };
    };
    auto late = clock.singleShot(5s, record("five"));
    auto every = clock.periodic(2s, record("tick"));
    auto early = clock.singleShot(3s, record("three"));

    clock.advance(6s);
    std::vector<std::pair<QString, int64_t>> expected{
        {"tick", 2000}, {"three", 3000}, {"tick", 4000}, {"five", 5000}, {"tick", 6000}};
    EXPECT_EQ(fired, expected);
    EXPECT_EQ(clock.now().micros() - start, 6'000'000);
    EXPECT_FALSE(late->isActive());
    EXPECT_TRUE(every->isActive());
}

TEST(ManualClock, CancelledAndDroppedTimersNeverFire)
{
    ManualClock clock;
    int fired = 0;
    auto cancelled = clock.singleShot(1s, [&] { ++fired; });
    cancelled->cancel();
    clock.singleShot(1s, [&] { ++fired; });  // handle dropped at once
    std::shared_ptr<TimerHandle> self;
    self = clock.periodic(1s, [&] {
        ++fired;
        self->cancel();  // a timer may stop itself from its own callback
    });
    clock.advance(10s);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST(ManualClock, SleepEndsOnlyWhenTimeIsAdvanced)
{
    ManualClock clock;
    bool done = false;
    auto sleeper = [](ManualClock& c, bool& flag) -> QCoro::Task<void> {
        co_await c.sleep(5s);
        flag = true;
    };
    auto task = sleeper(clock, done);
    QCoreApplication::processEvents();
    clock.advance(4999ms);
    QCoreApplication::processEvents();
    EXPECT_FALSE(done);
    clock.advance(1ms);
    runTask(std::move(task), 1s);
    EXPECT_TRUE(done);
}

TEST(SystemClock, SleepWaitsOnTheEventLoop)
{
    SystemClock clock;
    const auto before = clock.now();
    runTask(clock.sleep(20ms), 2s);
    EXPECT_GE(clock.now().micros() - before.micros(), 15'000);
}

TEST(MemorySecureStore, RefusesToWriteWhenUnavailable)
{
    MemorySecureStore store;
    runTask(store.write("k", "v"));
    EXPECT_EQ(runTask(store.read("k")), std::optional<QString>("v"));
    runTask(store.remove("k"));
    runTask(store.remove("k"));
    EXPECT_EQ(runTask(store.read("k")), std::nullopt);

    store.setAvailable(false);
    EXPECT_THROW(runTask(store.write("k", "v")), SecureStoreUnavailable);
    EXPECT_TRUE(store.entries().empty());
}

TEST(MemorySecureStore, AnUnavailableStoreFailsToReadRatherThanFindingNothing)
{
    MemorySecureStore store;
    runTask(store.write("k", "v"));
    store.setAvailable(false);
    EXPECT_THROW(runTask(store.read("k")), SecureStoreUnavailable);
    EXPECT_THROW(runTask(store.read("missing")), SecureStoreUnavailable);
    store.setAvailable(true);
    EXPECT_EQ(runTask(store.read("k")), std::optional<QString>("v"));
}

TEST(MemorySecureStore, ReadingLeavesTheValueInPlace)
{
    MemorySecureStore store;
    runTask(store.write("k", "v"));
    EXPECT_EQ(runTask(store.read("k")), std::optional<QString>("v"));
    EXPECT_EQ(runTask(store.read("k")), std::optional<QString>("v"));
    EXPECT_EQ(store.entries().at("k"), "v");
}

// This machine has no session keyring: the real store must refuse rather
// than fall back to a plain file, and reads fail rather than find nothing.
TEST(KeychainSecureStore, WithoutAKeystoreNothingIsWritten)
{
    QTemporaryDir home;
    KeychainSecureStore store(QStringLiteral("Velmarth Chat test"));
    bool wrote = false;
    try {
        runTask(store.write("probe", "secret-value"), 30s);
        wrote = true;
    } catch (const SecureStoreUnavailable&) {
    }
    if (wrote) {
        // A real keystore is present after all: the value must come back and go.
        EXPECT_EQ(runTask(store.read("probe"), 30s), std::optional<QString>("secret-value"));
        runTask(store.remove("probe"), 30s);
        EXPECT_EQ(runTask(store.read("probe"), 30s), std::nullopt);
    } else {
        EXPECT_THROW(runTask(store.read("probe"), 30s), SecureStoreUnavailable);
    }
}

TEST(SettingsPreferences, KeepsValuesInTheSettingsFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("prefs.ini");
    {
        SettingsPreferences prefs(std::make_unique<QSettings>(path, QSettings::IniFormat));
        EXPECT_FALSE(prefs.contains("session_token"));
        EXPECT_FALSE(prefs.value("session_token").isValid());
        prefs.setValue("music_volume", 0.5);
        prefs.setValue("session_token", "old");
        prefs.remove("session_token");
    }
    SettingsPreferences again(std::make_unique<QSettings>(path, QSettings::IniFormat));
    EXPECT_EQ(again.value("music_volume").toDouble(), 0.5);
    EXPECT_FALSE(again.contains("session_token"));
}

} // namespace
} // namespace velmarth
