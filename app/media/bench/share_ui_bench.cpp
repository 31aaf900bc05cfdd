// The UI thread of a client in a call where a 1280 × 720 screen is shared:
// how long it stalls at worst while the user types, with the share shown in
// a video surface and with nobody watching it.  On a loaded machine the
// clock also counts time the thread was not given: the event's own CPU time
// is the figure that belongs to the code.  Sender, relay and receiver
// share this process, as two clients on one machine would share its cores.
#include "bench_room.h"
#include "network_media.h"
#include "test_relay.h"
#include "stream/video_surface.h"

#include "run_task.h"
#include "wait_until.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QThread>
#include <QVBoxLayout>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <deque>

namespace velmarth::media {
namespace {

using Clock = std::chrono::steady_clock;

double threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Times each event the UI thread handles.  Its own CPU time is what the
// code costs; the wall time also holds what the machine's other load took.
class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override
    {
        // Worker threads deliver their events through here too.
        if (QThread::currentThread() != thread()) return QApplication::notify(receiver, event);
        if (depth_++ > 0 || !timing) {
            const bool handled = QApplication::notify(receiver, event);
            --depth_;
            return handled;
        }
        const double cpu = threadCpuMs();
        const auto wall = Clock::now();
        const bool handled = QApplication::notify(receiver, event);
        longestCpuMs = std::max(longestCpuMs, threadCpuMs() - cpu);
        longestWallMs = std::max(longestWallMs, std::chrono::duration<double, std::milli>(Clock::now() - wall).count());
        --depth_;
        return handled;
    }
    bool timing = false;
    double longestCpuMs = 0;
    double longestWallMs = 0;

private:
    int depth_ = 0;
};

// A busy desktop: lines of text over a gradient that moves with every grab.
class BusyScreen : public ScreenCapture {
public:
    std::vector<CaptureSource> sources(QSize) override
    {
        return {{QStringLiteral("screen:0"), QStringLiteral("Busy screen"), {}, CaptureSourceType::screen}};
    }
    QImage grab(const std::optional<QString>&) override
    {
        const int n = grabs_++;
        QImage picture(1280, 720, QImage::Format_RGB32);
        QPainter p(&picture);
        QLinearGradient gradient(0, 0, 1280, 720);
        gradient.setColorAt(0, QColor::fromHsv((n * 3) % 360, 120, 200));
        gradient.setColorAt(1, QColor::fromHsv((n * 3 + 180) % 360, 120, 90));
        p.fillRect(picture.rect(), gradient);
        p.setPen(Qt::white);
        for (int line = 0; line < 36; ++line)
            p.drawText(20 + (n % 40), 20 + line * 20,
                       QStringLiteral("%1  the quick brown fox jumps over the lazy dog %2").arg(line).arg(n));
        return picture;
    }

private:
    std::atomic<int> grabs_ = 0;
};

struct Peer {
    std::shared_ptr<TestAudioDevices> devices = std::make_shared<TestAudioDevices>(440);
    NetworkMediaClient client;
    std::shared_ptr<NetworkRoom> room;

    Peer(const QString& identity, const QStringList& everyone, const QString& url)
        : client(devices, std::make_shared<BusyScreen>())
    {
        room = bench::joinRoom(client, identity, everyone, url);
    }
};

// Argument: 1 when the share is shown, 0 when nobody watches it.
void BM_UiThreadWhileAShareIsReceived(benchmark::State& state)
{
    const bool watched = state.range(0) != 0;
    for (auto _ : state) {
        testing::TestRelay relay;
        const QStringList everyone{QStringLiteral("a/1"), QStringLiteral("b/1")};
        Peer sharer(everyone[0], everyone, relay.url());
        Peer viewer(everyone[1], everyone, relay.url());
        ScreenShareCaptureOptions options;
        options.params = VideoParameters{1280, 720, 30, 2'500'000};
        options.sourceId = QStringLiteral("screen:0");
        velmarth::testing::runTask(sharer.room->localParticipant()->setScreenShareEnabled(true, options));
        std::shared_ptr<NetworkVideoTrack> video;
        if (!velmarth::testing::waitUntil([&] {
                auto remote = viewer.room->remote(everyone[0]);
                auto publications = remote ? remote->trackPublications() : decltype(remote->trackPublications()){};
                if (!publications.empty())
                    video = std::dynamic_pointer_cast<NetworkVideoTrack>(publications[0]->track());
                return video != nullptr;
            })) {
            state.SkipWithError("the share never arrived");
            return;
        }

        // The viewer's window: a text field being typed into, the share below.
        QWidget window;
        auto* column = new QVBoxLayout(&window);
        auto* field = new QLineEdit(&window);
        auto* surface = new screens::VideoSurface(&window);
        column->addWidget(field);
        column->addWidget(surface, 1);
        window.resize(1000, 700);
        window.show();
        if (watched) surface->setTrack(video);
        velmarth::testing::settle();

        // A probe that should run every millisecond, and a key every 30 ms;
        // the longest gap between probes is the UI thread's longest stall.
        double longestMs = 0;
        double keyLatencyMs = 0;
        std::vector<double> gaps;
        auto last = Clock::now();
        QTimer probe;
        probe.setTimerType(Qt::PreciseTimer);
        QObject::connect(&probe, &QTimer::timeout, [&] {
            const auto now = Clock::now();
            gaps.push_back(std::chrono::duration<double, std::milli>(now - last).count());
            last = now;
        });
        struct KeyClock : QObject {
            std::deque<Clock::time_point> sent;
            double* worst = nullptr;
            bool eventFilter(QObject*, QEvent* event) override
            {
                if (event->type() == QEvent::KeyPress && !sent.empty()) {
                    *worst = std::max(*worst,
                                      std::chrono::duration<double, std::milli>(Clock::now() - sent.front()).count());
                    sent.pop_front();
                }
                return false;
            }
        } keys;
        keys.worst = &keyLatencyMs;
        field->installEventFilter(&keys);
        field->setFocus();
        QTimer typing;
        QObject::connect(&typing, &QTimer::timeout, [&] {
            keys.sent.push_back(Clock::now());
            QCoreApplication::postEvent(field, new QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a"));
            QCoreApplication::postEvent(field, new QKeyEvent(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, "a"));
        });
        const int decodedBefore = video->framesDecoded();
        const double cpuStart = double(std::clock()) / CLOCKS_PER_SEC;
        auto* app = static_cast<TimedApplication*>(QCoreApplication::instance());
        app->longestCpuMs = app->longestWallMs = 0;
        app->timing = true;
        last = Clock::now();
        probe.start(1);
        typing.start(30);
        QEventLoop loop;
        QTimer::singleShot(10'000, &loop, &QEventLoop::quit);
        loop.exec();
        probe.stop();
        typing.stop();
        app->timing = false;
        const double cpu = double(std::clock()) / CLOCKS_PER_SEC - cpuStart;

        std::sort(gaps.begin(), gaps.end());
        longestMs = gaps.empty() ? 0 : gaps.back();
        // The longest single piece of UI-thread work, by its own CPU time and
        // by the clock; then the gaps between probes, preemption included.
        state.counters["longest_event_cpu_ms"] = app->longestCpuMs;
        state.counters["longest_event_wall_ms"] = app->longestWallMs;
        state.counters["longest_gap_ms"] = longestMs;
        state.counters["p99_gap_ms"] = gaps.empty() ? 0 : gaps[gaps.size() * 99 / 100];
        state.counters["worst_key_ms"] = keyLatencyMs;
        state.counters["frames_decoded"] = video->framesDecoded() - decodedBefore;
        state.counters["frames_sent"] = sharer.room->local()->videoFramesSent();
        state.counters["cpu_s"] = cpu;
        velmarth::testing::runTask(sharer.room->localParticipant()->setScreenShareEnabled(false, std::nullopt));
    }
}

}  // namespace
}  // namespace velmarth::media

BENCHMARK(velmarth::media::BM_UiThreadWhileAShareIsReceived)
    ->ArgName("watched")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

int main(int argc, char** argv)
{
    velmarth::media::TimedApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
