/*
 * Builds the byte keys and record values that hold MLS client state in a MemoryStore: signature
 * keys, key packages, external PSKs and per-group records. Each key starts with a one-byte kind
 * tag. Group keys then carry a 32-bit length and the group id, a record byte and, for past epochs,
 * a 64-bit epoch, so a prefix scan for one group cannot match a longer id that starts with the
 * same bytes. Values begin with kRecordVersion and are read back through open_record, which checks
 * that byte before fields are parsed in the order they were written.
 */
#include "mls/group_state_store.h"

namespace mls::state {
namespace {

// Distinct kind tags keep the key families apart: a public key and a key package ref with equal
// bytes still map to different keys.
constexpr uint8_t kSignatureKey = 0x01;
constexpr uint8_t kKeyPackage = 0x02;
constexpr uint8_t kGroup = 0x03;
constexpr uint8_t kExternalPsk = 0x04;

// For example, prefixed(0x02, {0xAA, 0xBB}) gives {0x02, 0xAA, 0xBB}; the rest is appended with no
// length.
Bytes prefixed(uint8_t kind, ByteView rest)
{
    Bytes key{kind};
    key.insert(key.end(), rest.begin(), rest.end());
    return key;
}

}  // namespace

Bytes signature_key_key(ByteView public_key) { return prefixed(kSignatureKey, public_key); }

Bytes key_package_key(ByteView key_package_ref) { return prefixed(kKeyPackage, key_package_ref); }

Bytes external_psk_key(ByteView psk_id) { return prefixed(kExternalPsk, psk_id); }

Bytes group_prefix(ByteView group_id)
{
    tls::Writer w;
    w.u8(kGroup);
    // The length sits before the id, so the prefix for id {0x01} cannot be a prefix of the one for
    // id {0x01, 0x02}.
    w.u32(static_cast<uint32_t>(group_id.size()));
    w.raw(group_id);
    return w.take();
}

Bytes group_key(ByteView group_id, GroupRecord record)
{
    Bytes key = group_prefix(group_id);
    key.push_back(static_cast<uint8_t>(record));
    return key;
}

// The epoch follows the record byte, so every past epoch of a group shares the group_key prefix
// for past_epoch.
Bytes past_epoch_key(ByteView group_id, uint64_t epoch)
{
    tls::Writer w;
    w.raw(group_key(group_id, GroupRecord::past_epoch));
    w.u64(epoch);
    return w.take();
}

// Linear scan of every store entry: a key is kept when its first prefix.size() bytes equal the
// group prefix, so the cost grows with the whole store.
std::vector<Bytes> group_keys(const MemoryStore& store, ByteView group_id)
{
    const Bytes prefix = group_prefix(group_id);
    std::vector<Bytes> keys;
    for (const auto& [key, value] : store.entries()) {
        if (key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin())) keys.push_back(key);
    }
    return keys;
}

void put_signature_key(MemoryStore::Batch& batch, ByteView public_key, ByteView private_key)
{
    tls::Writer w;
    w.u8(kRecordVersion);
    w.opaque(private_key);
    batch.put(signature_key_key(public_key), w.bytes());
}

std::optional<Bytes> get_signature_private_key(const MemoryStore& store, ByteView public_key)
{
    auto value = store.get(signature_key_key(public_key));
    if (!value) return std::nullopt;
    // Throws on an empty value or a wrong version byte before any field is read.
    tls::Reader r = open_record(*value);
    Bytes key = r.opaque();
    r.finish();
    return key;
}

void put_key_package(MemoryStore::Batch& batch, ByteView ref, const KeyPackageSecrets& secrets)
{
    tls::Writer w;
    w.u8(kRecordVersion);
    w.opaque(secrets.key_package);
    w.opaque(secrets.init_private_key);
    w.opaque(secrets.encryption_private_key);
    batch.put(key_package_key(ref), w.bytes());
}

std::optional<KeyPackageSecrets> get_key_package(const MemoryStore& store, ByteView ref)
{
    auto value = store.get(key_package_key(ref));
    if (!value) return std::nullopt;
    // Fields are read in the same order put_key_package writes them, so the two must change
    // together.
    tls::Reader r = open_record(*value);
    KeyPackageSecrets out;
    out.key_package = r.opaque();
    out.init_private_key = r.opaque();
    out.encryption_private_key = r.opaque();
    r.finish();
    return out;
}

// The returned Reader starts just past the version byte.
tls::Reader open_record(ByteView value)
{
    if (value.empty() || value[0] != kRecordVersion) throw Error("stored record has an unknown version");
    return tls::Reader(value.subspan(1));
}

}  // namespace mls::state
