// The platform seams: the manual clock that tests step through, the
// in-memory and real secure stores, and the settings-backed preferences.

#include "clock.h"
#include "preferences.h"
#include "secure_store.h"
#include "run_task.h"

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

namespace {

// A keystore that fails every call the way a machine does: with no keystore
// at all, or with one that is locked for now.
// Until `failing` is cleared; then it keeps values like a working one.
class FailingKeystore final : public SecureStore {
public:
    explicit FailingKeystore(bool noKeystore) : noKeystore_(noKeystore) {}
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        fail();
        co_return co_await kept.read(key);
    }
    QCoro::Task<void> write(QString key, QString value) override
    {
        fail();
        co_await kept.write(key, value);
    }
    QCoro::Task<void> remove(QString key) override
    {
        fail();
        co_await kept.remove(key);
    }
    int calls = 0;
    bool failing = true;
    MemorySecureStore kept;

private:
    void fail()
    {
        ++calls;
        if (failing) throw SecureStoreUnavailable(QStringLiteral("refused"), noKeystore_);
    }
    bool noKeystore_;
};

}  // namespace

TEST(SessionFallbackSecureStore, WithNoKeystoreAtAllKeepsValuesForThisRunOnly)
{
    auto keystore = std::make_shared<FailingKeystore>(true);
    SessionFallbackSecureStore store(keystore);
    EXPECT_EQ(runTask(store.read("k")), std::nullopt);
    EXPECT_TRUE(store.sessionOnly());
    runTask(store.write("k", "v"));
    const int asked = keystore->calls;
    // What this run keeps is answered from memory, without asking again.
    EXPECT_EQ(runTask(store.read("k")), std::optional<QString>("v"));
    EXPECT_EQ(keystore->calls, asked);
}

// A keystore that starts late in the run is used for all that the run does
// not keep itself; a sign-out removes a value from both.
TEST(SessionFallbackSecureStore, AKeystoreThatAppearsLaterIsUsedForWhatTheRunDoesNotKeep)
{
    auto keystore = std::make_shared<FailingKeystore>(true);
    SessionFallbackSecureStore store(keystore);
    runTask(store.write("k", "this run's"));
    ASSERT_TRUE(store.sessionOnly());

    keystore->failing = false;
    runTask(keystore->kept.write("k", "an earlier run's"));
    runTask(keystore->kept.write("other", "kept"));
    EXPECT_EQ(runTask(store.read("k")), std::optional<QString>("this run's"));
    EXPECT_EQ(runTask(store.read("other")), std::optional<QString>("kept"));
    EXPECT_FALSE(store.sessionOnly());

    runTask(store.remove("k"));
    EXPECT_EQ(runTask(store.read("k")), std::nullopt);
    EXPECT_FALSE(keystore->kept.entries().count("k"));

    // A removal the keystore refuses reaches the caller.
    keystore->failing = true;
    EXPECT_THROW(runTask(store.remove("other")), SecureStoreUnavailable);
}

TEST(SessionFallbackSecureStore, ALockedKeystoreStillFailsAndNothingIsKeptInstead)
{
    auto keystore = std::make_shared<FailingKeystore>(false);
    SessionFallbackSecureStore store(keystore);
    EXPECT_THROW(runTask(store.read("k")), SecureStoreUnavailable);
    EXPECT_THROW(runTask(store.write("k", "v")), SecureStoreUnavailable);
    EXPECT_FALSE(store.sessionOnly());
}

TEST(SessionFallbackSecureStore, AWorkingKeystoreKeepsEverything)
{
    auto keystore = std::make_shared<MemorySecureStore>();
    SessionFallbackSecureStore store(keystore);
    runTask(store.write("k", "v"));
    EXPECT_EQ(keystore->entries().at("k"), "v");
    EXPECT_EQ(runTask(store.read("k")), std::optional<QString>("v"));
    runTask(store.remove("k"));
    EXPECT_TRUE(keystore->entries().empty());
    EXPECT_FALSE(store.sessionOnly());
}

TEST(MemorySecureStore, ReadingLeavesTheValueInPlace)
{
    MemorySecureStore store;
    runTask(store.write("k", "v"));
    EXPECT_EQ(runTask(store.read("k")), std::optional<QString>("v"));
    EXPECT_EQ(runTask(store.read("k")), std::optional<QString>("v"));
    EXPECT_EQ(store.entries().at("k"), "v");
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

}  // namespace
}  // namespace velmarth
