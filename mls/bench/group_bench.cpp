// Group operations: commits with Adds, processing, messages, external joins.
#include "mls/codec.h"
#include "mls/crypto.h"
#include "mls/group.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace mls {
namespace {

// A fixed value passed as the current time to every key package, commit, process and external join
// call, so each run sees the same time.
constexpr uint64_t kNow = 1'800'000'000;
const Bytes kGroup = to_bytes("bench group");

// Each client has its own store, so group state is never shared between clients; `who` pairs a
// basic credential with the public half of `keys`.
struct Client {
    MemoryStore store;
    crypto::SignatureKeyPair keys = crypto::SignatureKeyPair::generate();
    CredentialWithKey who;
    explicit Client(const std::string& name)
    {
        who.credential = Credential::basic(to_bytes(name));
        who.signature_key = keys.public_key;
    }
    // Loads the group from the store on each call and moves it out, so every call gives a fresh
    // object built from the last stored state; the group must already have been created or joined.
    Group group() { return std::move(*Group::load(store, kGroup)); }
};

// Each key package comes from a temporary Client whose store and private key are dropped at the
// end of the loop body, so only the key packages survive.
std::vector<KeyPackage> key_packages(int count)
{
    std::vector<KeyPackage> out;
    for (int i = 0; i < count; ++i) {
        Client c("joiner-" + std::to_string(i));
        out.push_back(generate_key_package(c.store, c.who, c.keys.private_key, kNow).key_package);
    }
    return out;
}

// A group of `size` members made by its creator; `second` joined from the Welcome.
struct Setup {
    Client creator{"creator"};
    Client second{"second"};
    // Total membership is `size`: for example, Setup(100) adds 98 temporary members plus `second`,
    // and the creator makes 100.
    explicit Setup(int size)
    {
        Group::create(creator.store, kGroup, creator.who, creator.keys.private_key, {}, kNow);
        auto kps = key_packages(size - 2);
        kps.insert(kps.begin(),
                   generate_key_package(second.store, second.who, second.keys.private_key, kNow).key_package);
        auto out = creator.group().commit(kps, {}, creator.keys.private_key, kNow);
        // Commit and confirm_commit run on two separately loaded Group objects, so the pending
        // commit has to be kept in the store between the calls.
        creator.group().confirm_commit();
        Group::join(second.store, *out.welcome, {});
    }
};

void BM_CreateAndAdd(benchmark::State& state)
{
    // The argument is 1, 10 or 100. Key packages are made before the loop and are not timed, but
    // creating the creator's signature keys is timed.
    const int count = static_cast<int>(state.range(0));
    const auto kps = key_packages(count);
    for (auto _ : state) {
        Client creator("creator");
        Group::create(creator.store, kGroup, creator.who, creator.keys.private_key, {}, kNow);
        auto out = creator.group().commit(kps, {}, creator.keys.private_key, kNow);
        creator.group().confirm_commit();
        benchmark::DoNotOptimize(out.welcome);
    }
}
BENCHMARK(BM_CreateAndAdd)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_ProcessAddCommit100(benchmark::State& state)
{
    Setup setup(100);
    const auto kp = key_packages(1);
    // The creator never confirms this commit; only its bytes are used, as input that `second`
    // processes.
    const Bytes commit = setup.creator.group().commit(kp, {}, setup.creator.keys.private_key, kNow).commit;
    // Each iteration restores this copy into a new store with timing paused, so every process call
    // starts from the same state from before the commit.
    const auto snapshot = setup.second.store.entries();
    for (auto _ : state) {
        state.PauseTiming();
        MemoryStore store;
        store.replace_all(snapshot);
        state.ResumeTiming();
        auto p = Group::load(store, kGroup)->process(commit, kNow);
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_ProcessAddCommit100)->Unit(benchmark::kMillisecond);

void BM_EncryptDecrypt1KiB(benchmark::State& state)
{
    Setup setup(2);
    const Bytes text(1024, 0x42);
    for (auto _ : state) {
        // Both groups are reloaded from their stores each iteration, so loading time is part of
        // the measurement.
        const Bytes msg = setup.creator.group().encrypt(text, setup.creator.keys.private_key);
        auto p = setup.second.group().process(msg, kNow);
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_EncryptDecrypt1KiB)->Unit(benchmark::kMicrosecond);

void BM_ExternalJoin100(benchmark::State& state)
{
    Setup setup(100);
    // GroupInfo is made once. Each iteration's join result is never applied to the group, so every
    // joiner joins the same epoch.
    const Bytes info = setup.creator.group().group_info(setup.creator.keys.private_key);
    for (auto _ : state) {
        Client joiner("late joiner");
        auto out = Group::join_external(joiner.store, info, joiner.who, joiner.keys.private_key, {}, kNow);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_ExternalJoin100)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mls
