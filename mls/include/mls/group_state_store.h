#pragma once
// Where the engine keeps its records inside the MemoryStore.
//
// Key layout (every key starts with a one-byte record kind):
//   0x01 | signature public key            -> signature key pair
//   0x02 | KeyPackageRef                   -> key package with its private init and leaf keys
//   0x04 | psk_id                          -> an external pre-shared key handed in by the user
//   0x03 | u32 len | group id | 0x01       -> group configuration and status
//   0x03 | u32 len | group id | 0x02       -> current epoch (context, tree, own leaf, path keys, secrets)
//   0x03 | u32 len | group id | 0x03       -> secret-tree state of the current epoch
//   0x03 | u32 len | group id | 0x04 | u64 epoch -> a retained past epoch (decryption only)
//   0x03 | u32 len | group id | 0x05       -> this member's pending commit (the staged next epoch)
//   0x03 | u32 len | group id | 0x06       -> proposals of the current epoch kept for commits by reference
//   0x03 | u32 len | group id | 0x07       -> resumption PSKs of past epochs, when the group keeps any
// The group id is length-prefixed (big-endian u32), so one group's keys can
// never be a prefix of another group's. Values begin with a version byte of
// their own record encoding; readers refuse versions they do not know.
#include "mls/bytes.h"
#include "mls/store.h"
#include "mls/tls.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace mls::state {

inline constexpr uint8_t kRecordVersion = 1;

enum class GroupRecord : uint8_t {
    config = 0x01,
    epoch = 0x02,
    secret_tree = 0x03,
    past_epoch = 0x04,
    pending_commit = 0x05,
    proposals = 0x06,
    resumption_psks = 0x07,
};

Bytes signature_key_key(ByteView public_key);
Bytes key_package_key(ByteView key_package_ref);
Bytes external_psk_key(ByteView psk_id);
// Prefix shared by every record of one group.
Bytes group_prefix(ByteView group_id);
Bytes group_key(ByteView group_id, GroupRecord record);
Bytes past_epoch_key(ByteView group_id, uint64_t epoch);

// Every key of the group, for deletion.
std::vector<Bytes> group_keys(const MemoryStore& store, ByteView group_id);

// Signature key pair records.
void put_signature_key(MemoryStore::Batch& batch, ByteView public_key, ByteView private_key);
std::optional<Bytes> get_signature_private_key(const MemoryStore& store, ByteView public_key);

// Key package records: the encoded KeyPackage and its two private keys.
struct KeyPackageSecrets {
    Bytes key_package;  // TLS-encoded KeyPackage
    Bytes init_private_key;
    Bytes encryption_private_key;
};
void put_key_package(MemoryStore::Batch& batch, ByteView ref, const KeyPackageSecrets& secrets);
std::optional<KeyPackageSecrets> get_key_package(const MemoryStore& store, ByteView ref);

// Opens a versioned value; throws Error on an unknown version.
tls::Reader open_record(ByteView value);

}  // namespace mls::state
