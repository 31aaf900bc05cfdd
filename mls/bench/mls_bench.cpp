// Speed of the engine's primitives. Built with VELMARTH_BENCH, run by hand:
// build/release/mls/mls_bench
#include "mls/crypto.h"
#include "mls/secret_tree.h"

#include <benchmark/benchmark.h>

namespace {

using namespace mls;

// The key pair is made outside the loop, so only sealing 32 bytes with 32 bytes of info and an
// empty AAD is timed.
void HpkeSeal32(benchmark::State& state)
{
    const auto recipient = crypto::HpkeKeyPair::generate();
    const Bytes info(32, 1);
    const Bytes plaintext(32, 2);
    for (auto _ : state) benchmark::DoNotOptimize(crypto::hpke_seal(recipient.public_key, info, {}, plaintext));
}
BENCHMARK(HpkeSeal32);

void HpkeOpen32(benchmark::State& state)
{
    const auto recipient = crypto::HpkeKeyPair::generate();
    const Bytes info(32, 1);
    // Sealed once, so the loop times only opening this same ciphertext.
    const auto sealed = crypto::hpke_seal(recipient.public_key, info, {}, Bytes(32, 2));
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            crypto::hpke_open(recipient.private_key, sealed.kem_output, info, {}, sealed.ciphertext));
    }
}
BENCHMARK(HpkeOpen32);

void ExpandWithLabel(benchmark::State& state)
{
    const Bytes secret(crypto::kHashLen, 3);
    const Bytes context(32, 4);
    // The secret and the output length are both kHashLen.
    for (auto _ : state) benchmark::DoNotOptimize(crypto::expand_with_label(secret, "tree", context, crypto::kHashLen));
}
BENCHMARK(ExpandWithLabel);

// A receiver's first message from a sender already 1000 generations in:
// the whole forward distance is ratcheted, keeping the last 20 keys.
void SecretTreeGeneration1000(benchmark::State& state)
{
    const Bytes encryption_secret(crypto::kHashLen, 5);
    for (auto _ : state) {
        // The tree is rebuilt inside the loop, so every iteration starts with no ratchet advanced
        // and pays the full forward distance; leaf 17 lies inside the 64 leaves.
        SecretTree tree(encryption_secret, 64);
        benchmark::DoNotOptimize(tree.key_for(LeafIndex(17), RatchetType::application, 1000));
    }
}
BENCHMARK(SecretTreeGeneration1000)->Unit(benchmark::kMicrosecond);

void Ed25519Sign1KiB(benchmark::State& state)
{
    const auto signer = crypto::SignatureKeyPair::generate();
    const Bytes content(1024, 6);
    for (auto _ : state) benchmark::DoNotOptimize(crypto::sign_with_label(signer.private_key, "bench", content));
}
BENCHMARK(Ed25519Sign1KiB);

void Ed25519Verify1KiB(benchmark::State& state)
{
    const auto signer = crypto::SignatureKeyPair::generate();
    const Bytes content(1024, 6);
    // Signed once outside the loop, so the loop times only the verification of a valid signature.
    const Bytes signature = crypto::sign_with_label(signer.private_key, "bench", content);
    for (auto _ : state) {
        benchmark::DoNotOptimize(crypto::verify_with_label(signer.public_key, "bench", content, signature));
    }
}
BENCHMARK(Ed25519Verify1KiB);

void AesGcmSeal1KiB(benchmark::State& state)
{
    // The key and nonce are constant across iterations, and their sizes come from the crypto
    // constants.
    const Bytes key(crypto::kAeadKeyLen, 7);
    const Bytes nonce(crypto::kAeadNonceLen, 8);
    const Bytes plaintext(1024, 9);
    for (auto _ : state) benchmark::DoNotOptimize(crypto::aead_seal(key, nonce, {}, plaintext));
    // Reports 1024 bytes per iteration, so the output shows throughput as well as time per call.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(AesGcmSeal1KiB);

void AesGcmOpen1KiB(benchmark::State& state)
{
    const Bytes key(crypto::kAeadKeyLen, 7);
    const Bytes nonce(crypto::kAeadNonceLen, 8);
    // The ciphertext, tag included, is made once, so only opening is timed.
    const Bytes ciphertext = crypto::aead_seal(key, nonce, {}, Bytes(1024, 9));
    for (auto _ : state) benchmark::DoNotOptimize(crypto::aead_open(key, nonce, {}, ciphertext));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(AesGcmOpen1KiB);

}  // namespace

// Provides main, which runs every benchmark registered above.
BENCHMARK_MAIN();
