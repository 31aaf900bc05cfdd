// Loading: what init refuses and what stays in force. The tests run in the
// order written, so that the ones that must not initialise come first.
#include "crypto_lib.h"
#include "stand_in.h"
#include "run_task.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace velmarth;
using velmarth::testing::runTask;

namespace {

// The content hash the binding accepts; a refusal has to name it next to the hash it was given.
constexpr int32_t kExpected = int32_t(0x897B3F38);

// Runs fn and returns the what() text of an E it throws. When fn throws nothing, it records a
// non-fatal failure and returns an empty string, so the text checks that follow fail as well.
// Exceptions of other types pass through.
template <typename E, typename Fn>
std::string failureOf(Fn fn)
{
    try {
        fn();
    } catch (const E& e) {
        return e.what();
    }
    ADD_FAILURE() << "no failure";
    return {};
}

}  // namespace

TEST(Load, OperationsBeforeInitMakeNoCall)
{
    ASSERT_FALSE(CryptoLib::initialised());
    stand_in::reset();
    EXPECT_THROW(CryptoLib::api(), std::logic_error);
    EXPECT_THROW(CryptoDevice::create(QStringLiteral("me")), std::logic_error);
    EXPECT_THROW(CryptoDevice::importState("state"), std::logic_error);
    EXPECT_TRUE(stand_in::calls().empty());
}

TEST(Load, ContentHashDifferingInAnyBitIsRefused)
{
    // Flips each of the 32 bits of the expected hash in turn (bit 0 changes only the lowest bit).
    // This shows that every one-bit difference is refused and leaves the binding uninitialised.
    for (int bit = 0; bit < 32; ++bit) {
        SCOPED_TRACE(bit);
        const int32_t wrong = int32_t(uint32_t(kExpected) ^ (1u << bit));
        stand_in::reset();
        stand_in::setContentHash(wrong);
        const std::string what =
            failureOf<std::logic_error>([] { CryptoLib::initFrom(QStringLiteral(STAND_IN_FILE)); });
        EXPECT_NE(what.find(std::to_string(wrong)), std::string::npos) << what;
        EXPECT_NE(what.find(std::to_string(kExpected)), std::string::npos) << what;
        EXPECT_NE(what.find("out of step"), std::string::npos) << what;
        EXPECT_FALSE(CryptoLib::initialised());
        // Refused before any operation was offered.
        for (const auto& c : stand_in::calls()) EXPECT_EQ(c.event, stand_in::Event::ContentHash);
    }
}

TEST(Load, MissingExportNamesTheLoaderErrorAndThePlace)
{
    const std::string what =
        failureOf<std::runtime_error>([] { CryptoLib::initFrom(QStringLiteral(STAND_IN_WITHOUT_RETAIN_FILE)); });
    EXPECT_NE(what.find("crypto_device_retain"), std::string::npos) << what;
    EXPECT_NE(what.find("may not have been loaded correctly"), std::string::npos) << what;
    EXPECT_NE(what.find(STAND_IN_WITHOUT_RETAIN_FILE), std::string::npos) << what;
    EXPECT_FALSE(CryptoLib::initialised());
}

// A path that does not exist fails, and the message repeats that path.
TEST(Load, MissingFileFails)
{
    const std::string what = failureOf<std::runtime_error>(
        [] { CryptoLib::initFrom(QStringLiteral("/nonexistent-folder/libvelmarth_core.so")); });
    EXPECT_NE(what.find("/nonexistent-folder/libvelmarth_core.so"), std::string::npos) << what;
    EXPECT_FALSE(CryptoLib::initialised());
}

// The folder variable points at an empty temporary folder. Loading still fails because nothing of
// that name is on the search path, and the message names the file. The variable is unset at the
// end so later tests are not steered.
TEST(Load, NamedFolderWithoutTheLibraryFallsBackToTheSystemSearch)
{
    QTemporaryDir empty;
    qputenv(CryptoLib::kFolderVariable, QFile::encodeName(empty.path()));
    // Nothing on this machine's search path has the name either.
    const std::string what = failureOf<std::runtime_error>([] { runTask(CryptoLib::init()); });
    EXPECT_NE(what.find("could not load libvelmarth_core.so"), std::string::npos) << what;
    EXPECT_FALSE(CryptoLib::initialised());
    qunsetenv(CryptoLib::kFolderVariable);
}

TEST(Load, FirstInitStaysInForce)
{
    // init() finds the library by its file name in the named folder.
    QTemporaryDir folder;
    ASSERT_TRUE(QFile::link(QStringLiteral(STAND_IN_FILE), folder.filePath("libvelmarth_core.so")));
    qputenv(CryptoLib::kFolderVariable, QFile::encodeName(folder.path()));
    stand_in::reset();
    runTask(CryptoLib::init());
    qunsetenv(CryptoLib::kFolderVariable);
    ASSERT_TRUE(CryptoLib::initialised());
    EXPECT_EQ(stand_in::calls().size(), 1u);  // the content hash, from the stand-in
    EXPECT_THROW(runTask(CryptoLib::init()), std::logic_error);
    EXPECT_THROW(CryptoLib::initFrom(QStringLiteral(STAND_IN_WITHOUT_RETAIN_FILE)), std::logic_error);
    EXPECT_THROW(CryptoLib::initFrom(QStringLiteral(STAND_IN_FILE)), std::logic_error);

    // Still the first library: its calls are recorded here.
    stand_in::reset();
    stand_in::queueResult({0, 4, 0, 0, 0, 1, 2, 3, 4});
    EXPECT_EQ(CryptoLib::api().newVaultKey(), QByteArray("\x01\x02\x03\x04"));
    EXPECT_EQ(stand_in::calls().size(), 3u);  // new buffer, dispatch, free
}
