// One-way latency of call audio, from the moment a frame is captured to the
// moment the listener's speaker takes it from the mix, through a relay on
// loopback; and the CPU a participant costs.
#include "media/network_media.h"
#include "media/tests/test_relay.h"

#include "testing/run_task.h"
#include "testing/wait_until.h"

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
const QString kKey = QStringLiteral("YmVuY2ggY2FsbCBrZXksIHRoaXJ0eS10d28gYnl0ZXMh");

// Silence with a loud burst every half second; the burst's capture time is kept.
class BurstInput : public QObject, public AudioInput {
public:
    explicit BurstInput(std::shared_ptr<std::deque<Clock::time_point>> bursts) : bursts_(std::move(bursts))
    {
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] {
            std::vector<std::int16_t> frame(kFrameSamples, 0);
            if (++count_ % 25 == 0) {
                for (int i = 0; i < kFrameSamples; ++i)
                    frame[std::size_t(i)] =
                        std::int16_t(20000 * std::sin(2 * std::numbers::pi * 1000 * i / kSampleRate));
                bursts_->push_back(Clock::now());
            }
            onFrame_(frame);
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
    std::shared_ptr<std::deque<Clock::time_point>> bursts_;
    QTimer timer_;
    FrameHandler onFrame_;
    int count_ = 0;
};

struct BenchDevices : AudioDevices {
    std::shared_ptr<std::deque<Clock::time_point>> bursts = std::make_shared<std::deque<Clock::time_point>>();
    std::vector<double> latenciesMs;
    bool quiet = true;

    std::unique_ptr<AudioInput> microphone() override { return std::make_unique<BurstInput>(bursts); }
    std::unique_ptr<AudioOutput> speaker() override
    {
        auto output = std::make_unique<RecordingOutput>();
        output->onPlayed = [this](std::span<const std::int16_t> frame) {
            double energy = 0;
            for (const auto s : frame) energy += double(s) * s;
            const bool loud = energy / double(frame.size()) > 1000.0 * 1000.0;
            if (loud && quiet && !bursts->empty()) {
                latenciesMs.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - bursts->front()).count());
                bursts->pop_front();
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
        auto keys = velmarth::testing::runTask(client.createKeyProvider({}));
        for (const auto& who : everyone) velmarth::testing::runTask(keys->setKey(who, kKey, 0));
        velmarth::testing::runTask(keys->setKeyIndex(identity, 0));
        RoomOptions options;
        options.encryption = EncryptionType::gcm;
        options.keyProvider = keys;
        room = std::dynamic_pointer_cast<NetworkRoom>(client.createRoom(options));
        velmarth::testing::runTask(room->connect(url, identity + "|" + identity));
    }
};

void BM_OneWayLatency(benchmark::State& state)
{
    for (auto _ : state) {
        media::testing::TestRelay relay;
        const QStringList everyone{QStringLiteral("a/1"), QStringLiteral("b/1")};
        Participant speaker(everyone[0], everyone, relay.url());
        Participant listener(everyone[1], everyone, relay.url());
        listener.devices->bursts = speaker.devices->bursts;
        velmarth::testing::runTask(speaker.room->localParticipant()->setMicrophoneEnabled(true));
        const double cpuBefore = processCpuSeconds();
        const auto wallBefore = Clock::now();
        // An idle event loop, so the CPU figure is the call's own.
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (listener.devices->latenciesMs.size() >= 40 || Clock::now() - wallBefore > std::chrono::seconds(40))
                loop.quit();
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
        state.counters["bursts"] = double(latencies.size());
        // Both participants and the relay share this process.
        state.counters["cpu_pct_per_participant"] = 100.0 * cpu / wall / 2;
    }
}

}  // namespace
}  // namespace velmarth::media

BENCHMARK(velmarth::media::BM_OneWayLatency)->Iterations(1)->Unit(benchmark::kSecond);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
