/*
 * Wraps the optional secret tree of one epoch so callers can get sender keys by leaf and content
 * kind, and so the tree can be written into and read back from the group's records. Every key
 * operation goes through tree(), which throws when the epoch holds no tree.
 */
#include "epoch_ratchets.h"

namespace mls::detail {

SecretTree& EpochRatchets::tree()
{
    if (!tree_) throw Error("no message keys for this epoch");
    return *tree_;
}

std::pair<uint32_t, AeadKey> EpochRatchets::next(uint32_t leaf, bool handshake)
{
    // A true handshake flag selects the handshake ratchet and false selects the application
    // ratchet. The sender data must carry the returned generation so the receiver can find the
    // same key.
    RatchetKey k = tree().next_key(LeafIndex(leaf), handshake ? RatchetType::handshake : RatchetType::application);
    return {k.generation, AeadKey{std::move(k.key), std::move(k.nonce)}};
}

AeadKey EpochRatchets::take(uint32_t leaf, bool handshake, uint32_t generation)
{
    // The leaf index comes from received sender data, so it is checked against the tree's leaf
    // count before any key lookup.
    if (leaf >= tree().leaf_count()) throw Error("sender is outside the tree");
    RatchetKey k =
        tree().key_for(LeafIndex(leaf), handshake ? RatchetType::handshake : RatchetType::application, generation);
    return AeadKey{std::move(k.key), std::move(k.nonce)};
}

void EpochRatchets::encode(tls::Writer& w) const
{
    // A presence flag is written first. The tree's own encoding follows as one length-prefixed
    // field only when the tree is present, and decode reads the same shape.
    w.optional(tree_.has_value(), [&](tls::Writer& out) { out.opaque(tree_->encode()); });
}

EpochRatchets EpochRatchets::decode(tls::Reader& r)
{
    EpochRatchets out;
    if (r.present()) out.tree_ = SecretTree::decode(r.opaque());
    return out;
}

}  // namespace mls::detail
