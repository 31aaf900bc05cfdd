#pragma once
// The secret tree of RFC 9420 §9: per-leaf handshake and application hash
// ratchets grown from the epoch's encryption_secret. Secrets are derived on
// demand and deleted once consumed (§9.2). A receiving ratchet keeps the keys
// of up to kOutOfOrderTolerance generations below the newest one it has
// reached, and accepts at most kMaxForwardDistance generations beyond its
// next one.
#include "mls/bytes.h"
#include "mls/tree_math.h"

#include <array>
#include <cstdint>
#include <map>

namespace mls {

enum class RatchetType : uint8_t { handshake = 0, application = 1 };

struct RatchetKey {
    uint32_t generation = 0;
    Bytes key;    // AEAD.Nk bytes
    Bytes nonce;  // AEAD.Nn bytes, before the reuse guard is applied
};

class SecretTree {
public:
    static constexpr uint32_t kOutOfOrderTolerance = 20;
    static constexpr uint32_t kMaxForwardDistance = 1000;

    SecretTree(ByteView encryption_secret, uint32_t leaf_count);

    uint32_t leaf_count() const { return leaf_count_; }

    // The key for this member's next message; the ratchet moves past it.
    RatchetKey next_key(LeafIndex sender, RatchetType type);

    // The key of a received message. It is deleted as it is handed out, so a
    // second request for the same generation fails: a caller that can still
    // fail afterwards (bad tag, bad signature) works on a copy of the tree
    // and keeps the copy only on success.
    RatchetKey key_for(LeafIndex sender, RatchetType type, uint32_t generation);

    // Versioned encoding of the whole state, for the store.
    Bytes encode() const;
    static SecretTree decode(ByteView data);

private:
    struct Ratchet {
        uint32_t next_generation = 0;
        Bytes secret;  // ratchet_secret_[next_generation]
        std::map<uint32_t, RatchetKey> retained;
    };
    using LeafRatchets = std::array<Ratchet, 2>;

    SecretTree() = default;
    Ratchet& ratchet(LeafIndex sender, RatchetType type);
    static RatchetKey advance(Ratchet& r);

    uint32_t leaf_count_ = 0;
    std::map<uint32_t, Bytes> nodes_;  // node index -> tree_node secret not yet consumed
    std::map<uint32_t, LeafRatchets> leaves_;
};

}  // namespace mls
