// Small pieces: the MLS framing reader, options, versions and times.
#include "clock.h"
#include "mls_frame.h"
#include "options.h"
#include "test_client.h"

namespace velmarth::devserver::test {
namespace {

TEST(MlsFrameTest, ReadsGroupAndEpochOfPublicAndPrivateMessages)
{
    auto pub = readMlsFrame(mlsMessage(1, "group-1", 7));
    ASSERT_TRUE(pub);
    EXPECT_EQ(pub->wireFormat, 1);
    EXPECT_EQ(pub->groupId, "group-1");
    EXPECT_EQ(pub->epoch, 7u);
    std::string longId(100, 'g');  // two-byte length header
    auto priv = readMlsFrame(mlsMessage(2, longId, 0x0102030405060708ull));
    ASSERT_TRUE(priv);
    EXPECT_EQ(priv->groupId, longId);
    EXPECT_EQ(priv->epoch, 0x0102030405060708ull);
}

TEST(MlsFrameTest, RefusesOtherMessagesAndTruncation)
{
    std::string ok = mlsMessage(1, "g", 1);
    std::string badVersion = ok;
    badVersion[1] = 2;
    const std::pair<const char*, std::string> cases[] = {
        {"welcome", mlsMessage(3, "g", 1)},
        {"version", badVersion},
        {"empty", ""},
        {"truncated epoch", ok.substr(0, 8)},
        {"length past the end", std::string("\x00\x01\x00\x01\x3f", 5)},
    };
    for (const auto& [name, bytes] : cases) EXPECT_FALSE(readMlsFrame(bytes)) << name;
}

TEST(OptionsTest, ParsesAndRefuses)
{
    Options o = parseOptions({"--host", "127.0.0.2", "--port", "8471", "--state", "/tmp/s.json", "--test-hooks",
                              "--image-policy", "block", "--max-body", "2048"});
    EXPECT_EQ(o.host, "127.0.0.2");
    EXPECT_EQ(o.port, 8471);
    EXPECT_EQ(o.stateFile, "/tmp/s.json");
    EXPECT_TRUE(o.testHooks);
    EXPECT_EQ(o.imagePolicy, ImagePolicy::Block);
    EXPECT_EQ(o.maxBodyBytes, 2048);
    Options limits = parseOptions({"--header-timeout-ms", "500", "--max-connections", "20", "--max-socket-message",
                                   "2048", "--sign-in-failures", "5", "--bootstrap-invite-minutes", "60"});
    EXPECT_EQ(limits.headerTimeoutMs, 500);
    EXPECT_EQ(limits.maxConnections, 20);
    EXPECT_EQ(limits.maxSocketMessageBytes, 2048);
    EXPECT_EQ(limits.signInFailuresPerWindow, 5);
    EXPECT_EQ(limits.bootstrapInviteMinutes, 60);
    const std::vector<std::vector<std::string>> bad = {
        {"--port"},
        {"--port", "70000"},
        {"--port", "8x"},
        {"--image-policy", "maybe"},
        {"--min-version", "new"},
        {"--what"},
        {"--max-connections", "0"},
        {"--header-timeout-ms", "-1"},
        {"--hash-workers", "0"},
    };
    for (const auto& args : bad) EXPECT_THROW(parseOptions(args), std::invalid_argument) << args[0];
}

TEST(OptionsTest, VersionsCompareAsMajorAndMinorNumbers)
{
    struct Case {
        const char* version;
        const char* minimum;
        bool below;
    };
    const Case cases[] = {
        {"1.04", "1.05", true}, {"1.04", "1.4", false},  {"1.10", "1.05", false}, {"0.99", "1.0", true},
        {"2", "1.99", false},   {"1.04", "1.04", false}, {"junk", "1.05", false},
    };
    for (const auto& c : cases) EXPECT_EQ(versionBelow(c.version, c.minimum), c.below) << c.version << " " << c.minimum;
}

TEST(ClockTest, IsoTimesAreUtcWithMillisecondsAndOptionalMicroseconds)
{
    using namespace std::chrono;
    TimePoint t{sys_days{2026y / 12 / 14}.time_since_epoch() + hours(15) + minutes(4) + seconds(5) + milliseconds(123)};
    EXPECT_EQ(isoTime(t), "2026-12-14T15:04:05.123Z");
    EXPECT_EQ(isoTime(t + microseconds(7)), "2026-12-14T15:04:05.123007Z");
}

}  // namespace
}  // namespace velmarth::devserver::test
