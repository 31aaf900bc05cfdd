// Start-up without and with the native library. Loading happens once per
// process, so the whole road is one test.

#include "mls_e2ee.h"
#include "clock.h"
#include "secure_store.h"
#include "run_task.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace velmarth {
namespace {

using testing::runTask;

TEST(LoadEncryption, NoLibraryMeansNoFactoryAndTheFirstGoodLoadStays)
{
    auto secureStore = std::make_shared<MemorySecureStore>();
    auto clock = std::make_shared<ManualClock>();
    QTemporaryDir empty;

    qputenv(CryptoLib::kFolderVariable, empty.path().toUtf8());
    EXPECT_FALSE(runTask(loadEncryption(secureStore, clock)));
    EXPECT_FALSE(CryptoLib::initialised());

    qputenv(CryptoLib::kFolderVariable, VELMARTH_CORE_TEST_DIR);
    const E2eeFactory factory = runTask(loadEncryption(secureStore, clock));
    ASSERT_TRUE(factory);
    EXPECT_TRUE(CryptoLib::initialised());
    EXPECT_EQ(CryptoLib::api().newVaultKey().size(), 32);

    // A second start-up in the same process is refused; the first load stays.
    EXPECT_FALSE(runTask(loadEncryption(secureStore, clock)));
    EXPECT_TRUE(CryptoLib::initialised());
}

}  // namespace
}  // namespace velmarth
