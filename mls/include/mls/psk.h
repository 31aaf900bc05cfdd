#pragma once
// Pre-shared keys (RFC 9420 §8.4): the psk_secret that chains the PSKs of a
// commit or a Welcome into the key schedule, and the external PSKs that the
// engine's user hands over.
#include "mls/bytes.h"
#include "mls/proposal.h"
#include "mls/store.h"

#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace mls {

// A PreSharedKeyID with a fresh nonce, for a PSK injected into a group.
PreSharedKeyID external_psk_id(ByteView psk_id);
PreSharedKeyID resumption_psk_id(ByteView group_id, uint64_t epoch);

// The rules every PreSharedKeyID of a commit or a Welcome must follow: a
// nonce of hash length, and no resumption PSK for reinitialisation or
// branching, which this engine does not do. Throws Error.
void check_psk_id(const PreSharedKeyID& id);
// The same for a list, which may not name one PSK twice.
void check_psk_ids(std::span<const PreSharedKeyID> ids);

// psk_secret over the PSKs in order; `psks[i]` is the secret of `ids[i]`.
// No PSKs: the all-zero secret.
Bytes psk_secret(std::span<const PreSharedKeyID> ids, std::span<const Bytes> psks);

// Finds the secret of a PSK; nullopt when this member does not hold it.
using PskLookup = std::function<std::optional<Bytes>(const PreSharedKeyID&)>;
// Checks the ids, looks every one up and derives psk_secret; a PSK that
// cannot be found is errors::kPskUnknown.
Bytes psk_secret(std::span<const PreSharedKeyID> ids, const PskLookup& lookup);

// External PSKs live in the store under their id until erased.
void store_external_psk(MemoryStore& store, ByteView psk_id, ByteView psk);
void erase_external_psk(MemoryStore& store, ByteView psk_id);
std::optional<Bytes> find_external_psk(const MemoryStore& store, ByteView psk_id);

}  // namespace mls
