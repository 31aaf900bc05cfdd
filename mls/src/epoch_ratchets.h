#pragma once
// The secret tree of one epoch with each member's handshake and
// application ratchets (RFC 9420 §9), kept as what is still unconsumed:
// derived node secrets are deleted as soon as their children exist, used
// generations are deleted, so a replayed message finds no key.
#include "mls/bytes.h"
#include "mls/message_protection.h"
#include "mls/tls.h"

#include <cstdint>
#include <map>
#include <utility>

namespace mls::detail {

class EpochRatchets {
public:
    struct Limits {
        uint32_t out_of_order_tolerance = 20; // earlier generations kept per ratchet
        uint32_t max_forward_distance = 1000; // generations a message may skip ahead
    };

    EpochRatchets() = default;
    EpochRatchets(ByteView encryption_secret, uint32_t leaf_count, Limits limits);

    // Next key of our own ratchet; returns its generation.
    std::pair<uint32_t, AeadKey> next(uint32_t leaf, bool handshake);
    // Key of a received generation; consumed on return.
    AeadKey take(uint32_t leaf, bool handshake, uint32_t generation);

    void encode(tls::Writer& w) const;
    static EpochRatchets decode(tls::Reader& r);

private:
    struct Ratchet {
        uint32_t next_generation = 0;
        Bytes secret;
        std::map<uint32_t, AeadKey> skipped;
    };
    Ratchet& ratchet(uint32_t leaf, bool handshake);
    Bytes leaf_secret(uint32_t leaf);

    uint32_t leaf_count_ = 0;
    Limits limits_;
    std::map<uint32_t, Bytes> frontier_; // node index -> secret not yet split
    std::map<uint32_t, Ratchet> handshake_;
    std::map<uint32_t, Ratchet> application_;
};

} // namespace mls::detail
