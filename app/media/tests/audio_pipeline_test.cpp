// The jitter buffer of one received track against patterns of arrival: a
// steady tone is encoded as the sender would, its packets are handed over at
// the playback tick the pattern gives, and one frame is pulled per tick.
#include "audio_pipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <numbers>
#include <optional>

namespace velmarth::media {
namespace {

constexpr double kTone = 440;
constexpr int kPackets = 600;  // 12 s
constexpr int kStallAt = 300;

struct Pattern {
    const char* name;
    // The tick before whose pull packet k arrives; none: lost on the way.
    std::function<std::optional<int>(int k)> arrival;
    // Where the pattern's trouble ends (a stall's backlog or a calm after
    // jitter); 0 for none.
    int troubleEnds = 0;
    // Ticks after the trouble within which the delay is back near the target.
    int drainTicks = 0;
    // The longest run of silent frames allowed once playback started.
    int maxSilence = 3;
    // Packets that come after their time has passed.
    int late = 0;
};

struct Playback {
    std::vector<std::int16_t> heard;
    std::vector<double> delay;
    std::vector<int> target;
    int longestSilence = 0;
    int received = 0;
};

std::vector<QByteArray> tonePackets()
{
    AudioEncoder encoder;
    std::vector<QByteArray> packets;
    std::vector<std::int16_t> frame(kFrameSamples);
    double phase = 0;
    for (int k = 0; k < kPackets; ++k) {
        for (auto& s : frame) {
            s = std::int16_t(std::lround(8000 * std::sin(phase)));
            phase = std::fmod(phase + 2 * std::numbers::pi * kTone / kSampleRate, 2 * std::numbers::pi);
        }
        packets.push_back(encoder.encode(frame));
    }
    return packets;
}

Playback play(AudioReceiver& receiver, const Pattern& pattern)
{
    static const std::vector<QByteArray> packets = tonePackets();
    std::map<int, std::vector<int>> byTick;
    int lastTick = 0;
    Playback run;
    for (int k = 0; k < kPackets; ++k) {
        if (const auto tick = pattern.arrival(k)) {
            byTick[*tick].push_back(k);
            lastTick = std::max(lastTick, *tick);
            ++run.received;
        }
    }
    bool started = false;
    int silence = 0;
    std::vector<std::int16_t> frame(kFrameSamples);
    for (int tick = 0; tick <= lastTick + 60; ++tick) {
        for (const int k : byTick[tick]) receiver.push(packets[std::size_t(k)]);
        const bool sound = receiver.pull(frame);
        started = started || sound;
        if (started && tick <= lastTick) {
            silence = sound ? 0 : silence + 1;
            run.longestSilence = std::max(run.longestSilence, silence);
        }
        if (sound && tick <= lastTick) run.heard.insert(run.heard.end(), frame.begin(), frame.end());
        run.delay.push_back(receiver.delayFrames());
        run.target.push_back(receiver.targetFrames());
    }
    return run;
}

TEST(JitterBuffer, PlaysEverythingThatCameInTimeAndComesBackToItsTarget)
{
    const std::vector<Pattern> patterns = {
        {"clean", [](int k) { return k; }},
        {"sender stall of 300 ms, then its backlog at once",
         [](int k) { return k >= kStallAt && k < kStallAt + 15 ? kStallAt + 15 : k; }, kStallAt + 15, 100, 15},
        {"machine stall: 300 ms never captured", [](int k) { return k < kStallAt ? k : k + 15; }, kStallAt + 15, 100,
         15},
        {"spread out just after an underrun",
         [](int k) { return k >= kStallAt && k < kStallAt + 10 ? kStallAt + 10 + (k - kStallAt) / 3 : k; },
         kStallAt + 14, 100, 10},
        {"stall of two seconds", [](int k) { return k >= kStallAt && k < kStallAt + 100 ? kStallAt + 100 : k; },
         kStallAt + 100, 250, 100},
        {"5 % lost", [](int k) -> std::optional<int> { return k % 20 == 7 ? std::nullopt : std::optional(k); }},
        {"every other packet a frame late", [](int k) { return k + k % 2; }},
        {"pairs swapped now and then", [](int k) { return k % 10 == 4 ? k + 1 : k; }},
        {"one packet far too late", [](int k) { return k == 200 ? 210 : k; }, 0, 0, 3, 1},
        {"heavy jitter, then calm", [](int k) { return k < kStallAt ? k + (k * 7) % 4 : k; }, kStallAt, 150},
    };
    for (const Pattern& pattern : patterns) {
        SCOPED_TRACE(pattern.name);
        AudioReceiver receiver;
        const Playback run = play(receiver, pattern);

        // What came in time was played, none of it thrown away.
        EXPECT_EQ(receiver.late(), pattern.late);
        EXPECT_EQ(receiver.overflowed(), 0);
        EXPECT_EQ(receiver.played(), run.received - pattern.late);
        EXPECT_LE(run.longestSilence, pattern.maxSilence);
        // Sped up without jumps: the tone stays itself in every stretch of
        // 50 ms but one (where a gap or a loss joins two pieces).
        int broken = 0;
        for (std::size_t at = 0; at + 2400 <= run.heard.size(); at += 2400)
            if (toneStrength(std::span(run.heard).subspan(at, 2400), kTone) < 0.8) ++broken;
        EXPECT_LE(broken, 1);

        // Back near the target within the time given, and it stays there.
        if (pattern.troubleEnds > 0) {
            int back = pattern.troubleEnds;
            while (back < int(run.delay.size()) && run.delay[std::size_t(back)] > run.target[std::size_t(back)] + 1)
                ++back;
            EXPECT_LE(back - pattern.troubleEnds, pattern.drainTicks);
        }
        const int end = kPackets - 1;
        EXPECT_LE(run.delay[std::size_t(end)], run.target[std::size_t(end)] + 1);
        EXPECT_LE(run.target[std::size_t(end)], 2);
    }
}

TEST(JitterBuffer, AGapThatIsNeverFilledIsMadeUpAndLeftBehind)
{
    // A run of lost packets longer than concealment covers: playback goes on
    // with what comes after it, at the same delay.
    AudioReceiver receiver;
    const Playback run =
        play(receiver, {"lost run", [](int k) -> std::optional<int> {
                            return k >= kStallAt && k < kStallAt + 20 ? std::nullopt : std::optional(k);
                        }});
    EXPECT_EQ(receiver.late(), 0);
    EXPECT_EQ(receiver.played(), run.received);
    EXPECT_LE(run.delay[kPackets - 1], run.target[kPackets - 1] + 1);
}

TEST(JitterBuffer, ASenderThatStartsOverIsFollowed)
{
    AudioReceiver receiver;
    AudioEncoder first;
    AudioEncoder second;
    std::vector<std::int16_t> frame(kFrameSamples, 1000);
    std::vector<std::int16_t> out(kFrameSamples);
    for (int k = 0; k < 400; ++k) {
        receiver.push(first.encode(frame));
        receiver.pull(out);
    }
    for (int k = 0; k < 50; ++k) {
        receiver.push(second.encode(frame));
        receiver.pull(out);
    }
    EXPECT_EQ(receiver.late(), 0);
    EXPECT_GT(receiver.played(), 440);
}

}  // namespace
}  // namespace velmarth::media
