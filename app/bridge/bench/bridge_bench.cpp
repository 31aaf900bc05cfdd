// Cost of a call through the binding against the real library: the bare
// round trip, the vault cipher by state size, and one message each way.
#include "bridge/crypto_lib.h"

#include <benchmark/benchmark.h>

using namespace velmarth;

namespace {

void ensureLoaded()
{
    if (!CryptoLib::initialised()) CryptoLib::initFrom(QStringLiteral(VELMARTH_CORE_LIBRARY_FILE));
}

void BM_NewVaultKey(benchmark::State& state)
{
    ensureLoaded();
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
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealOpen)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20)->Arg(8 << 20);

void BM_EncryptProcess(benchmark::State& state)
{
    ensureLoaded();
    const QString group = QStringLiteral("bench");
    CryptoDevice a = CryptoDevice::create(QStringLiteral("a"));
    CryptoDevice b = CryptoDevice::create(QStringLiteral("b"));
    a.createGroup(group);
    const CommitOut add = a.addMembers(group, b.newKeyPackages(1));
    a.confirmCommit(group);
    b.join(*add.welcome);
    const QByteArray plain(state.range(0), 'm');
    for (auto _ : state) benchmark::DoNotOptimize(b.process(group, a.encrypt(group, plain)));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncryptProcess)->Arg(1 << 10)->Arg(1 << 16);

void BM_ExportState(benchmark::State& state)
{
    ensureLoaded();
    CryptoDevice a = CryptoDevice::create(QStringLiteral("a"));
    for (int i = 0; i < state.range(0); ++i) a.createGroup(QStringLiteral("g%1").arg(i));
    for (auto _ : state) benchmark::DoNotOptimize(a.exportState());
}
BENCHMARK(BM_ExportState)->Arg(1)->Arg(20);

} // namespace
