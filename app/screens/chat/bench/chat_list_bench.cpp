// The chat list with 10,000 held messages (put into the store's map
// directly): opening the channel until the first painted frame, a new
// message's change until painted, and the memory the open channel adds.

#include "chat/tests/local_chat.h"

#include "common/theme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <benchmark/benchmark.h>

#include <unistd.h>

namespace velmarth::screens::testing {
namespace {

// The number of messages each benchmark fills the chat with.
constexpr int kMany = 10000;

// Reads the resident set size in bytes from Linux's /proc/self/statm. Its second field counts
// resident pages, so that is multiplied by the page size. Returns 0 when the file can't be opened
// or has fewer than two fields.
double residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly)) return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    // E.g. 25000 resident pages at 4096 bytes a page give 102,400,000 bytes.
    return fields.size() > 1 ? fields[1].toDouble() * double(sysconf(_SC_PAGESIZE)) : 0;
}

// Paints the window now; returns once the list has painted.
void paintNow(LocalChat& chat) { chat.host->repaint(); }

// A filled chat with its channel closed: putting `channel` back into the store and notifying is
// the "open" that the benchmarks measure.
struct Opened {
    LocalChat chat;
    Channel channel;
    Opened()
    {
        // Copied before the reset, which empties the optional.
        channel = *chat.store->channel;
        chat.store->channel.reset();
        chat.fill(kMany);
        chat.changed();
    }
};

void BM_OpenChannelMemory(benchmark::State& state)
{
    for (auto _ : state) {
        // Built inside the loop so each iteration starts from a fresh closed chat.
        Opened o;
        paintNow(o.chat);
        // Read after the closed chat has painted, so the growth counted is only what opening the
        // channel adds.
        const double before = residentBytes();
        o.chat.store->channel = o.channel;
        o.chat.store->notifyListeners();
        paintNow(o.chat);
        const double after = residentBytes();
        state.counters["added_MB"] = (after - before) / (1024.0 * 1024.0);
    }
}

void BM_OpenChannelToFirstFrame(benchmark::State& state)
{
    for (auto _ : state) {
        // Building and painting the closed chat are left out of the time.
        state.PauseTiming();
        auto o = std::make_unique<Opened>();
        paintNow(o->chat);
        int paints = 0;
        // Connected after the first paint, so `paints` counts only frames drawn after the open.
        QObject::connect(o->chat.list(), &MessageListView::painted, [&] { ++paints; });
        state.ResumeTiming();
        QElapsedTimer timer;
        timer.start();
        o->chat.store->channel = o->channel;
        o->chat.store->notifyListeners();
        paintNow(o->chat);
        // Manual time covers only the open and its paint, from setting the channel through the
        // repaint.
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        if (paints == 0) state.SkipWithError("the list did not paint");
        state.PauseTiming();
        // Destroyed while paused, so the teardown of 10,000 messages stays out of the time.
        o.reset();
        state.ResumeTiming();
    }
}

// One chat serves every iteration, so the list grows by one message each time, from kMany to kMany
// + 199 over the 200 iterations.
void BM_NewMessageToPainted(benchmark::State& state)
{
    LocalChat chat;
    chat.fill(kMany);
    chat.changed();
    paintNow(chat);
    int paints = 0;
    QObject::connect(chat.list(), &MessageListView::painted, [&] { ++paints; });
    int i = kMany;
    for (auto _ : state) {
        // Each new message comes one minute (60,000,000 µs) after the previous index. E.g. i =
        // 10000 lands 10,000 minutes after kStart.
        chat.messages().push_back(heldMessage(i, QStringLiteral("carl"), kStart + int64_t(i) * 60'000'000));
        ++i;
        const int before = paints;
        QElapsedTimer timer;
        timer.start();
        chat.store->notifyListeners();
        paintNow(chat);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        if (paints == before) state.SkipWithError("the list did not paint");
        // An appended message must keep the list scrolled to the bottom.
        if (!chat.list()->atBottom()) state.SkipWithError("left the bottom");
    }
}

}  // namespace
}  // namespace velmarth::screens::testing

using namespace velmarth::screens::testing;
// Memory first, while the process has not yet grown.
BENCHMARK(BM_OpenChannelMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenChannelToFirstFrame)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewMessageToPainted)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    // Offscreen unless the caller chose a platform, so the benchmarks run without a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Fixed to UTC so the time zone used for day and time formatting is the same on every machine.
    qputenv("TZ", "UTC");
    QApplication app(argc, argv);
    velmarth::screens::applyTheme(app, velmarth::screens::buildTheme());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
