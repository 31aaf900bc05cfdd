#pragma once
// The vault cipher: AES-256-GCM with a random 96-bit nonce and a 128-bit
// tag, no associated data. Blob = nonce || ciphertext || tag.
#include "mls/bytes.h"

#include <string>
#include <variant>

namespace velmarth::native::vault {

inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kNonceLen = 12;
inline constexpr size_t kTagLen = 16;

inline constexpr char kTruncated[] = "vault is truncated";
inline constexpr char kBadKey[] = "vault key must be 32 bytes";
inline constexpr char kCannotOpen[] = "vault can't be opened (wrong key or damaged)";
inline constexpr char kEncryptionFailed[] = "encryption failed";

// Room a caller may ask for in front of the output: a result envelope's
// action byte and length.
inline constexpr size_t kEnvelopeHeader = 5;

// A byte string, or the vault's error text.
using Outcome = std::variant<mls::Bytes, std::string>;

// Throws crypto::RandomSourceFailure when the OS random source fails.
mls::Bytes new_vault_key();
// The output starts after `headroom` bytes left for the caller.
Outcome seal(mls::ByteView key, mls::ByteView plaintext, size_t headroom = 0);
Outcome open(mls::ByteView key, mls::ByteView sealed, size_t headroom = 0);

}  // namespace velmarth::native::vault
