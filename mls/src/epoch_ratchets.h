#pragma once
// The secret tree of one epoch as the group records hold it: a SecretTree
// that may be absent (an inactive group keeps none) and is stored as an
// opaque field of the group's records.
#include "mls/bytes.h"
#include "mls/message_protection.h"
#include "mls/secret_tree.h"
#include "mls/tls.h"

#include <cstdint>
#include <optional>
#include <utility>

namespace mls::detail {

class EpochRatchets {
public:
    EpochRatchets() = default;
    EpochRatchets(ByteView encryption_secret, uint32_t leaf_count) : tree_(SecretTree(encryption_secret, leaf_count)) {}

    // Next key of our own ratchet; returns its generation.
    std::pair<uint32_t, AeadKey> next(uint32_t leaf, bool handshake);
    // Key of a received generation; consumed on return, so a replay fails.
    AeadKey take(uint32_t leaf, bool handshake, uint32_t generation);

    void encode(tls::Writer& w) const;
    static EpochRatchets decode(tls::Reader& r);

private:
    SecretTree& tree();
    std::optional<SecretTree> tree_;
};

}  // namespace mls::detail
