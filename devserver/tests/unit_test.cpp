// Small pieces: the MLS framing reader, options, versions, times and the
// music queue.
#include "clock.h"
#include "mls_frame.h"
#include "model.h"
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
    // Each byte of this epoch differs, so reading the eight bytes in any wrong order would give a
    // different value.
    auto priv = readMlsFrame(mlsMessage(2, longId, 0x0102030405060708ull));
    ASSERT_TRUE(priv);
    EXPECT_EQ(priv->groupId, longId);
    EXPECT_EQ(priv->epoch, 0x0102030405060708ull);
}

// Every case must be refused; the streamed name tells which one failed.
TEST(MlsFrameTest, RefusesOtherMessagesAndTruncation)
{
    std::string ok = mlsMessage(1, "g", 1);
    std::string badVersion = ok;
    // Byte 1 is changed from 1 to 2, the change the case list labels as the version.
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
    // Each argument list must throw invalid_argument: a flag with no value, a port above 65535, a
    // number with trailing letters, an unknown policy word or flag, and zero or negative limits.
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

// Major and minor parts compare as integers, not as text: "1.04" equals "1.4", and "1.10" is above
// "1.05" even though "1.10" sorts lower as a string.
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
    // Seven extra microseconds are enough to make six fraction digits appear instead of three.
    EXPECT_EQ(isoTime(t + microseconds(7)), "2026-12-14T15:04:05.123007Z");
}

TEST(MusicQueueTest, MovesOnOnceASongsLengthHasPassed)
{
    constexpr int64_t kSecond = 1'000'000;
    constexpr int64_t kStart = 1'700'000'000 * kSecond;
    // Lengths are in seconds while the times are in microseconds, the scale kSecond gives.
    auto song = [](const std::string& title, int64_t seconds) { return SongRec{title, "", "bob", seconds}; };
    auto playing = [&](std::vector<SongRec> songs) {
        MusicRec m;
        // The first song starts at kStart and the rest wait in the queue in order.
        for (auto& s : songs) playOrQueue(m, std::move(s), kStart);
        return m;
    };
    struct Case {
        const char* name;
        MusicRec music;
        int64_t at;  // after kStart
        bool changed;
        std::string nowPlaying;  // "" for none
        size_t queued;
        int64_t startedAt;  // after kStart, of what plays then
    };
    MusicRec unstarted = playing({song("old", 60)});
    unstarted.startedAtMicros = 0;
    const Case cases[] = {
        {"before the end", playing({song("a", 180), song("b", 60)}), 180 * kSecond - 1, false, "a", 1, 0},
        {"at the end", playing({song("a", 180), song("b", 60)}), 180 * kSecond, true, "b", 0, 180 * kSecond},
        {"two songs over at once", playing({song("a", 180), song("b", 60), song("c", 60)}), 250 * kSecond, true, "c", 0,
         240 * kSecond},
        {"the last song over", playing({song("a", 180)}), 181 * kSecond, true, "", 0, 0},
        {"unknown length plays on", playing({song("a", 0), song("b", 60)}), 86400 * kSecond, false, "a", 1, 0},
        {"no start time starts now", unstarted, 3600 * kSecond, true, "old", 0, 3600 * kSecond},
        {"nothing playing", MusicRec{}, 3600 * kSecond, false, "", 0, 0},
    };
    for (const auto& c : cases) {
        MusicRec m = c.music;
        const int64_t now = kStart + c.at;
        // musicDue is checked on the untouched record and must agree with what advanceMusic then
        // does to the copy.
        EXPECT_EQ(musicDue(c.music, now), c.changed) << c.name;
        EXPECT_EQ(advanceMusic(m, now), c.changed) << c.name;
        EXPECT_EQ(m.nowPlaying ? m.nowPlaying->title : "", c.nowPlaying) << c.name;
        EXPECT_EQ(m.queue.size(), c.queued) << c.name;
        // The expected start time is kStart plus the offset while something plays, and 0 when
        // nothing does.
        EXPECT_EQ(m.startedAtMicros, m.nowPlaying ? kStart + c.startedAt : 0) << c.name;
    }
}

}  // namespace
}  // namespace velmarth::devserver::test
