#pragma once
// This device's Ed25519 signature key pair (MLS signature scheme 0x0807) and
// its record in the device's store, the engine's signature-key entry.
#include "mls/bytes.h"
#include "mls/store.h"

#include <cstdint>
#include <optional>

namespace velmarth::crypto {

inline constexpr uint16_t kEd25519Scheme = 0x0807;

struct Signer {
    mls::Bytes private_key;  // 32-byte seed
    mls::Bytes public_key;
    uint16_t scheme = kEd25519Scheme;

    // Throws mls::Error when the back end fails.
    static Signer generate();
    // The key pair whose seed is private_key, or none when it is unusable.
    static std::optional<Signer> from_private(mls::ByteView private_key);
};

void store_signer(mls::MemoryStore& store, const Signer& signer);
// None when absent, malformed, or when the stored seed does not give the
// public key it is filed under.
std::optional<Signer> load_signer(const mls::MemoryStore& store, mls::ByteView public_key);

}  // namespace velmarth::crypto
