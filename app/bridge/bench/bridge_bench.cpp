// Cost of a call through the binding against the real library: the bare
// round trip, the vault cipher by state size, and one message each way.
#include "crypto_lib.h"

#include <benchmark/benchmark.h>

using namespace velmarth;

namespace {

// initFrom throws when called twice, so the library is loaded only if no earlier benchmark did;
// the path comes from a build-time macro.
void ensureLoaded()
{
    if (!CryptoLib::initialised()) CryptoLib::initFrom(QStringLiteral(VELMARTH_CORE_LIBRARY_FILE));
}

void BM_NewVaultKey(benchmark::State& state)
{
    ensureLoaded();
    // One call through the bridge with no arguments: the bare round trip.
    for (auto _ : state) benchmark::DoNotOptimize(CryptoLib::api().newVaultKey());
}
BENCHMARK(BM_NewVaultKey);

void BM_SealOpen(benchmark::State& state)
{
    ensureLoaded();
    CryptoLibApi& api = CryptoLib::api();
    const QByteArray key = api.newVaultKey();
    const QByteArray plain(state.range(0), 'v');
    for (auto _ : state) benchmark::DoNotOptimize(api.open(key, api.seal(key, plain)));
    // Counts the plaintext size once per iteration, though each iteration both seals and opens it.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
// Plaintext sizes from 1 KiB to 8 MiB.
BENCHMARK(BM_SealOpen)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20)->Arg(8 << 20);

// Two devices in one group of `size` members: `a` made it, `b` joined.
struct Pair {
    QString group = QStringLiteral("bench");
    CryptoDevice a = CryptoDevice::create(QStringLiteral("a"));
    CryptoDevice b = CryptoDevice::create(QStringLiteral("b"));
    std::vector<CryptoDevice> others;

    explicit Pair(int size)
    {
        // b's key package goes first, then one from each extra device, so the group ends with size
        // members, a included.
        std::vector<QByteArray> packages = b.newKeyPackages(1);
        for (int i = 2; i < size; ++i) {
            others.push_back(CryptoDevice::create(QStringLiteral("member-%1").arg(i)));
            packages.push_back(others.back().newKeyPackages(1).front());
        }
        a.createGroup(group);
        const CommitOut add = a.addMembers(group, packages);
        // a merges its own pending commit before b joins through the welcome from that same
        // commit.
        a.confirmCommit(group);
        b.join(*add.welcome);
    }
};

void BM_EncryptProcess(benchmark::State& state)
{
    ensureLoaded();
    Pair pair(2);
    const QByteArray plain(state.range(0), 'm');
    // Both the sending and the receiving side are timed.
    for (auto _ : state) benchmark::DoNotOptimize(pair.b.process(pair.group, pair.a.encrypt(pair.group, plain)));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncryptProcess)->Arg(1 << 10)->Arg(1 << 16);

// One 1 KiB message each way in a group of `range(0)` members.
void BM_EncryptProcessInGroup(benchmark::State& state)
{
    ensureLoaded();
    Pair pair(static_cast<int>(state.range(0)));
    const QByteArray plain(1 << 10, 'm');
    for (auto _ : state) benchmark::DoNotOptimize(pair.b.process(pair.group, pair.a.encrypt(pair.group, plain)));
}
BENCHMARK(BM_EncryptProcessInGroup)->ArgName("members")->Arg(100);

// A new group and one commit adding `range(0)` members, key packages ready.
void BM_CreateGroupAndAdd(benchmark::State& state)
{
    ensureLoaded();
    std::vector<CryptoDevice> joiners;
    std::vector<QByteArray> packages;
    for (int i = 0; i < state.range(0); ++i) {
        joiners.push_back(CryptoDevice::create(QStringLiteral("joiner-%1").arg(i)));
        packages.push_back(joiners.back().newKeyPackages(1).front());
    }
    CryptoDevice a = CryptoDevice::create(QStringLiteral("a"));
    // Gives each iteration a group id of its own.
    int round = 0;
    for (auto _ : state) {
        const QString group = QStringLiteral("g%1").arg(round++);
        a.createGroup(group);
        // The same key packages are added in every round.
        benchmark::DoNotOptimize(a.addMembers(group, packages));
        a.confirmCommit(group);
        // Deleting the group is kept out of the measured time.
        state.PauseTiming();
        a.deleteGroup(group);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CreateGroupAndAdd)->ArgName("members")->Arg(100)->Unit(benchmark::kMillisecond);

void BM_NewKeyPackages(benchmark::State& state)
{
    ensureLoaded();
    CryptoDevice a = CryptoDevice::create(QStringLiteral("a"));
    for (auto _ : state) benchmark::DoNotOptimize(a.newKeyPackages(static_cast<uint32_t>(state.range(0))));
}
BENCHMARK(BM_NewKeyPackages)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_ExportState(benchmark::State& state)
{
    ensureLoaded();
    CryptoDevice a = CryptoDevice::create(QStringLiteral("a"));
    // The exported state grows with the number of groups the device holds.
    for (int i = 0; i < state.range(0); ++i) a.createGroup(QStringLiteral("g%1").arg(i));
    for (auto _ : state) benchmark::DoNotOptimize(a.exportState());
}
BENCHMARK(BM_ExportState)->Arg(1)->Arg(20);

}  // namespace
