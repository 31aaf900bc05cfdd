// One-way latency of call audio, from the moment a frame is captured to the
// moment the listener's speaker takes it from the mix, through a relay on
// loopback; and the CPU a participant costs.
#include "bench_room.h"
#include "network_media.h"
#include "test_relay.h"

#include "run_task.h"
#include "wait_until.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <deque>
#include <numbers>

namespace velmarth::media {
namespace {

using Clock = std::chrono::steady_clock;

// Each burst is a tone of one of these, in turn, so a listener that misses
// one still pairs the next with its capture time.
constexpr double kBurstTones[] = {500, 700, 900, 1100, 1300, 1500, 1700, 1900};
constexpr int kBurstToneCount = int(std::size(kBurstTones));

struct Burst {
    int index;
    Clock::time_point captured;
};

// Silence with a loud burst every half second; the burst's capture time is kept.
// A stall holds the captured frames back for a while, as a sender whose
// machine froze does, and then hands them on all at once.
class BurstInput : public QObject, public AudioInput {
public:
    BurstInput(std::shared_ptr<std::deque<Burst>> bursts, int stallAtFrame, int stallFrames)
        : bursts_(std::move(bursts)), stallAt_(stallAtFrame), stallFrames_(stallFrames)
    {
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] {
            std::vector<std::int16_t> frame(kFrameSamples, 0);
            if (++count_ % 25 == 0) {
                const int index = count_ / 25;
                const double tone = kBurstTones[index % kBurstToneCount];
                for (int i = 0; i < kFrameSamples; ++i)
                    frame[std::size_t(i)] =
                        std::int16_t(20000 * std::sin(2 * std::numbers::pi * tone * i / kSampleRate));
                bursts_->push_back({index, Clock::now()});
            }
            held_.push_back(std::move(frame));
            if (stallAt_ > 0 && count_ >= stallAt_ && count_ < stallAt_ + stallFrames_) return;
            for (const auto& f : held_) onFrame_(f);
            held_.clear();
        });
    }
    bool start(FrameHandler onFrame) override
    {
        onFrame_ = std::move(onFrame);
        timer_.start(20);
        return true;
    }
    void stop() override { timer_.stop(); }

private:
    std::shared_ptr<std::deque<Burst>> bursts_;
    int stallAt_;
    int stallFrames_;
    QTimer timer_;
    FrameHandler onFrame_;
    std::vector<std::vector<std::int16_t>> held_;
    int count_ = 0;
};

struct BenchDevices : AudioDevices {
    std::shared_ptr<std::deque<Burst>> bursts = std::make_shared<std::deque<Burst>>();
    std::vector<double> latenciesMs;
    int missed = 0;
    bool quiet = true;
    int stallAtFrame = 0;
    int stallFrames = 0;

    std::unique_ptr<AudioInput> microphone() override
    {
        return std::make_unique<BurstInput>(bursts, stallAtFrame, stallFrames);
    }
    std::unique_ptr<AudioOutput> speaker() override
    {
        auto output = std::make_unique<RecordingOutput>();
        output->onPlayed = [this](std::span<const std::int16_t> frame) {
            double energy = 0;
            for (const auto s : frame) energy += double(s) * s;
            const bool loud = energy / double(frame.size()) > 1000.0 * 1000.0;
            if (loud && quiet) {
                int tone = 0;
                for (int k = 1; k < kBurstToneCount; ++k)
                    if (toneStrength(frame, kBurstTones[k]) > toneStrength(frame, kBurstTones[tone])) tone = k;
                // Bursts before the oldest of this tone were never heard.
                while (!bursts->empty() && bursts->front().index % kBurstToneCount != tone) {
                    bursts->pop_front();
                    ++missed;
                }
                if (!bursts->empty()) {
                    latenciesMs.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - bursts->front().captured).count());
                    bursts->pop_front();
                }
            }
            quiet = !loud;
        };
        return output;
    }
};

double processCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct Participant {
    std::shared_ptr<BenchDevices> devices = std::make_shared<BenchDevices>();
    NetworkMediaClient client{devices};
    std::shared_ptr<NetworkRoom> room;

    Participant(const QString& identity, const QStringList& everyone, const QString& url)
    {
        room = bench::joinRoom(client, identity, everyone, url);
    }
};

// Arguments: the call's length in seconds, and the length in milliseconds of
// one stall of the sender in its middle (0: a clean call).
void BM_OneWayLatency(benchmark::State& state)
{
    const int seconds = int(state.range(0));
    const int stallMs = int(state.range(1));
    for (auto _ : state) {
        media::testing::TestRelay relay;
        const QStringList everyone{QStringLiteral("a/1"), QStringLiteral("b/1")};
        Participant speaker(everyone[0], everyone, relay.url());
        Participant listener(everyone[1], everyone, relay.url());
        listener.devices->bursts = speaker.devices->bursts;
        speaker.devices->stallAtFrame = seconds * 50 / 2;
        speaker.devices->stallFrames = stallMs / 20;
        velmarth::testing::runTask(speaker.room->localParticipant()->setMicrophoneEnabled(true));
        const double cpuBefore = processCpuSeconds();
        const auto wallBefore = Clock::now();
        // An idle event loop, so the CPU figure is the call's own.
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (Clock::now() - wallBefore > std::chrono::seconds(seconds)) loop.quit();
        });
        poll.start(100);
        loop.exec();
        const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
        const double cpu = processCpuSeconds() - cpuBefore;
        auto latencies = listener.devices->latenciesMs;
        if (latencies.empty()) {
            state.SkipWithError("no burst arrived");
            return;
        }
        std::sort(latencies.begin(), latencies.end());
        state.counters["median_ms"] = latencies[latencies.size() / 2];
        state.counters["p90_ms"] = latencies[latencies.size() * 9 / 10];
        state.counters["p95_ms"] = latencies[latencies.size() * 95 / 100];
        state.counters["max_ms"] = latencies.back();
        // Bursts the listener never heard.
        state.counters["lost"] = listener.devices->missed;
        state.counters["bursts"] = double(latencies.size());
        // Both participants and the relay share this process.
        state.counters["cpu_pct_per_participant"] = 100.0 * cpu / wall / 2;
    }
}

}  // namespace
}  // namespace velmarth::media

BENCHMARK(velmarth::media::BM_OneWayLatency)
    ->ArgNames({"seconds", "stall_ms"})
    ->Args({20, 0})
    ->Args({60, 300})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
