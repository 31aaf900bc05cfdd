/*
 * Builds, checks and combines pre-shared key identifiers, and keeps external pre-shared keys in a
 * MemoryStore. Identifiers made here get a fresh random nonce of hash length, which check_psk_id
 * later requires. The lookup form of psk_secret first validates the whole list, then resolves each
 * id to its key through the caller's lookup, then folds all keys into one secret with chained
 * extract steps. The store helpers write and read a record holding a version byte and the key,
 * stored under a key derived from the psk id.
 */
#include "mls/psk.h"

#include "mls/codec.h"
#include "mls/crypto.h"
#include "mls/group.h"
#include "mls/group_state_store.h"

namespace mls {

PreSharedKeyID external_psk_id(ByteView psk_id)
{
    PreSharedKeyID id;
    id.psktype = PSKType::external;
    id.psk_id = to_bytes(psk_id);
    id.psk_nonce = crypto::random_bytes(crypto::kHashLen);
    return id;
}

PreSharedKeyID resumption_psk_id(ByteView group_id, uint64_t epoch)
{
    PreSharedKeyID id;
    id.psktype = PSKType::resumption;
    id.usage = ResumptionPSKUsage::application;
    id.psk_group_id = to_bytes(group_id);
    id.psk_epoch = epoch;
    id.psk_nonce = crypto::random_bytes(crypto::kHashLen);
    return id;
}

void check_psk_id(const PreSharedKeyID& id)
{
    // Identifiers decoded from the wire can carry a nonce of any length, so this check is still
    // needed even though the constructors above always use kHashLen.
    if (id.psk_nonce.size() != crypto::kHashLen) throw Error(errors::kPskNonce);
    if (id.psktype == PSKType::resumption && id.usage != ResumptionPSKUsage::application)
        throw Error(errors::kPskUsage);
}

void check_psk_ids(std::span<const PreSharedKeyID> ids)
{
    for (size_t i = 0; i < ids.size(); ++i) {
        check_psk_id(ids[i]);
        // Each id is compared only with the ones before it, so a repeated id is caught at its
        // second position. The cost grows quadratically with the list length.
        for (size_t j = 0; j < i; ++j)
            if (ids[j] == ids[i]) throw Error(errors::kPskTwice);
    }
}

Bytes psk_secret(std::span<const PreSharedKeyID> ids, std::span<const Bytes> psks)
{
    if (ids.size() != psks.size()) throw Error("every pre-shared key needs its secret");
    if (ids.size() > 0xffff) throw Error("too many pre-shared keys");
    const Bytes zero(crypto::kHashLen, 0);
    Bytes secret = zero;
    // The 0xffff check above makes this narrowing lossless, so both the index and the count fit
    // the u16 fields of the label.
    const auto count = static_cast<uint16_t>(ids.size());
    for (uint16_t i = 0; i < count; ++i) {
        tls::Writer label;  // PSKLabel
        ids[i].encode(label);
        // Writing the index and the count ties each key to its position, so the same keys in a
        // different order give a different secret. For example, with two ids the first label ends
        // in 0,2 and the second in 1,2.
        label.u16(i);
        label.u16(count);
        const Bytes extracted = crypto::hkdf_extract(zero, psks[i]);
        const Bytes input = crypto::expand_with_label(extracted, "derived psk", label.bytes(), crypto::kHashLen);
        // Each round feeds the previous result back in, so the final value depends on every key
        // and on their order. With no ids, the all-zero starting value is returned unchanged.
        secret = crypto::hkdf_extract(input, secret);
    }
    return secret;
}

Bytes psk_secret(std::span<const PreSharedKeyID> ids, const PskLookup& lookup)
{
    check_psk_ids(ids);
    std::vector<Bytes> psks;
    psks.reserve(ids.size());
    for (const auto& id : ids) {
        // An empty lookup function counts as one that finds nothing, so any non-empty id list then
        // fails with kPskUnknown.
        std::optional<Bytes> psk = lookup ? lookup(id) : std::nullopt;
        if (!psk) throw Error(errors::kPskUnknown);
        psks.push_back(std::move(*psk));
    }
    return psk_secret(ids, psks);
}

void store_external_psk(MemoryStore& store, ByteView psk_id, ByteView psk)
{
    if (psk.empty()) throw Error("a pre-shared key cannot be empty");
    tls::Writer w;
    // The record is a version byte followed by the key as opaque bytes. find_external_psk reads
    // the opaque field back after state::open_record.
    w.u8(state::kRecordVersion);
    w.opaque(psk);
    MemoryStore::Batch batch;
    // The write goes through a one-entry batch, so commit applies it under the store's lock in a
    // single step.
    batch.put(state::external_psk_key(psk_id), w.bytes());
    store.commit(std::move(batch));
}

void erase_external_psk(MemoryStore& store, ByteView psk_id) { store.erase(state::external_psk_key(psk_id)); }

std::optional<Bytes> find_external_psk(const MemoryStore& store, ByteView psk_id)
{
    auto value = store.get(state::external_psk_key(psk_id));
    if (!value) return std::nullopt;
    tls::Reader r = state::open_record(*value);
    Bytes psk = r.opaque();
    r.finish();
    return psk;
}

}  // namespace mls
