/*
 * Creates and restores the device's Ed25519 key pair through the engine's crypto and keeps it in
 * the store as the engine's signature-key record. load_signer reads the seed filed under a public
 * key, rebuilds the pair with from_private and accepts it only when the rebuilt public key equals
 * the key it was filed under.
 */
#include "velmarth/crypto/signer.h"

#include "mls/crypto.h"
#include "mls/group_state_store.h"

#include <algorithm>

namespace velmarth::crypto {
namespace {

constexpr size_t kKeyLen = mls::crypto::kSignatureKeyLen;

}  // namespace

Signer Signer::generate()
{
    auto pair = mls::crypto::SignatureKeyPair::generate();
    return Signer{std::move(pair.private_key), std::move(pair.public_key), kEd25519Scheme};
}

std::optional<Signer> Signer::from_private(mls::ByteView private_key)
{
    // A seed of the wrong length is refused before the back end sees it.
    if (private_key.size() != kKeyLen) return std::nullopt;
    try {
        auto pair = mls::crypto::SignatureKeyPair::from_private(private_key);
        return Signer{std::move(pair.private_key), std::move(pair.public_key), kEd25519Scheme};
    } catch (const mls::Error&) {
        return std::nullopt;
    }
}

// The engine's signature-key record, keyed by the public key.
void store_signer(mls::MemoryStore& store, const Signer& signer)
{
    mls::MemoryStore::Batch batch;
    mls::state::put_signature_key(batch, signer.public_key, signer.private_key);
    store.commit(std::move(batch));
}

std::optional<Signer> load_signer(const mls::MemoryStore& store, mls::ByteView public_key)
{
    std::optional<mls::Bytes> private_key;
    try {
        private_key = mls::state::get_signature_private_key(store, public_key);
    } catch (const mls::Error&) {
        return std::nullopt;
    }
    if (!private_key) return std::nullopt;
    auto signer = Signer::from_private(*private_key);
    // Compares bytes and length, so a seed filed under another public key is rejected.
    if (!signer
        || !std::equal(signer->public_key.begin(), signer->public_key.end(), public_key.begin(), public_key.end()))
        return std::nullopt;
    return signer;
}

}  // namespace velmarth::crypto
