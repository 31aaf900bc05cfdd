/*
 * Derives per-member message keys from an epoch's encryption secret. It builds a tree of secrets
 * over the leaves, expanded lazily from the root, and gives each reached leaf two hash ratchets
 * that step forward one generation per key. nodes_ holds the current cut of unexpanded secrets
 * keyed by node index, and leaves_ holds the ratchets of leaves already reached; ratchet moves a
 * leaf from the first to the second. key_for serves out-of-order generations by keeping skipped
 * keys within a tolerance window. encode and decode persist the full state behind a version byte,
 * and decode checks that the cut and the ratchets are consistent.
 */
#include "mls/secret_tree.h"

#include "mls/crypto.h"
#include "mls/tls.h"

#include <iterator>
#include <limits>
#include <string_view>

namespace mls {

namespace {

using namespace tree_math;

constexpr uint8_t kEncodingVersion = 1;

Bytes label_bytes(std::string_view s) { return to_bytes(s); }

// The one place that says how far back a ratchet reaches: with the newest
// generation reached at N, generations N-1 ... N-kOutOfOrderTolerance stay
// available (a tolerance of 20 means 20 earlier generations, not 19).
bool within_tolerance(uint32_t newest, uint32_t generation)
{
    return generation <= newest && newest - generation <= SecretTree::kOutOfOrderTolerance;
}

Bytes read_secret(tls::Reader& r, size_t length)
{
    Bytes s = r.opaque();
    // A wrong length is rejected, so later derivations and AEAD calls always get inputs of the
    // fixed size.
    if (s.size() != length) throw DecodeError("invalid secret tree encoding");
    return s;
}

}  // namespace

SecretTree::SecretTree(ByteView encryption_secret, uint32_t leaf_count)
{
    if (leaf_count == 0 || leaf_count > kMaxLeaves) throw Error("invalid secret tree size");
    if (encryption_secret.size() != crypto::kHashLen) throw Error("invalid encryption secret");
    leaf_count_ = leaf_count;
    // At first only the root holds a secret, and it covers every leaf.
    nodes_.emplace(root(leaf_count).value, to_bytes(encryption_secret));
}

SecretTree::Ratchet& SecretTree::ratchet(LeafIndex sender, RatchetType type)
{
    if (sender.value >= leaf_count_) throw Error("leaf index outside the secret tree");
    auto found = leaves_.find(sender.value);
    if (found == leaves_.end()) {
        // The held secrets form a cut through the tree: exactly one of them
        // lies on the path from the root to a leaf not yet derived.
        const NodeIndex leaf = sender.node();
        // Left-subtree indices are lower than their parent's, so comparing with the leaf picks the
        // child that leads toward it.
        auto toward_leaf = [&](NodeIndex n) { return leaf < n ? left(n) : right(n); };
        NodeIndex n = root(leaf_count_);
        // The descent stops at the one held ancestor. Reaching the leaf without finding any held
        // node means the cut no longer covers it.
        while (!nodes_.contains(n.value)) {
            if (n == leaf) throw Error("secret tree state is inconsistent");
            n = toward_leaf(n);
        }
        // Derive down to the leaf; each parent secret is consumed (deleted)
        // once both children exist (RFC 9420 §9.2).
        while (n != leaf) {
            // extract removes the parent from nodes_ so it cannot be used again. The node handle
            // keeps the secret alive while both children are derived from it.
            auto held = nodes_.extract(n.value);
            const Bytes& secret = held.mapped();
            nodes_.insert_or_assign(left(n).value,
                                    crypto::expand_with_label(secret, "tree", label_bytes("left"), crypto::kHashLen));
            nodes_.insert_or_assign(right(n).value,
                                    crypto::expand_with_label(secret, "tree", label_bytes("right"), crypto::kHashLen));
            // The sibling branch keeps its newly derived secret in nodes_, which preserves the
            // cut. For example, with 4 leaves and root 3 held, reaching leaf 1 (node 2) derives
            // nodes 1 and 5, then 0 and 2. nodes_ then holds 0 and 5.
            n = toward_leaf(n);
        }
        auto held = nodes_.extract(leaf.value);
        LeafRatchets ratchets;
        ratchets[0].secret = crypto::expand_with_label(held.mapped(), "handshake", {}, crypto::kHashLen);
        ratchets[1].secret = crypto::expand_with_label(held.mapped(), "application", {}, crypto::kHashLen);
        found = leaves_.emplace(sender.value, std::move(ratchets)).first;
    }
    // The RatchetType value indexes the pair, so the types must map to 0 for handshake and 1 for
    // application, in the order derived above.
    return found->second[static_cast<size_t>(type)];
}

RatchetKey SecretTree::advance(Ratchet& r)
{
    // The maximum value is never handed out, so next_generation + 1 cannot wrap.
    if (r.next_generation == std::numeric_limits<uint32_t>::max()) throw Error("ratchet exhausted");
    const uint32_t g = r.next_generation;
    RatchetKey out{g, crypto::derive_tree_secret(r.secret, "key", g, crypto::kAeadKeyLen),
                   crypto::derive_tree_secret(r.secret, "nonce", g, crypto::kAeadNonceLen)};
    // The key and nonce come from the old secret before it is overwritten. Once overwritten,
    // earlier generations cannot be derived again.
    r.secret = crypto::derive_tree_secret(r.secret, "secret", g, crypto::kHashLen);
    r.next_generation = g + 1;
    return out;
}

RatchetKey SecretTree::next_key(LeafIndex sender, RatchetType type) { return advance(ratchet(sender, type)); }

RatchetKey SecretTree::key_for(LeafIndex sender, RatchetType type, uint32_t generation)
{
    Ratchet& r = ratchet(sender, type);
    // A past generation can only come from retained, and extracting it means each key is handed
    // out at most once.
    if (generation < r.next_generation) {
        if (!within_tolerance(r.next_generation - 1, generation)) throw Error("ratchet generation too old");
        auto held = r.retained.extract(generation);
        if (held.empty()) throw Error("ratchet key already used");
        return std::move(held.mapped());
    }
    // generation is at least next_generation here, so the subtraction cannot underflow. The limit
    // bounds how many steps one call may advance.
    if (generation - r.next_generation > kMaxForwardDistance) throw Error("ratchet generation too far ahead");
    while (r.next_generation < generation) {
        RatchetKey skipped = advance(r);
        // For example, with next_generation 0, a request for 30 and a tolerance of 20: generations
        // 0 to 9 are dropped, 10 to 29 are retained, and 30 is returned.
        if (within_tolerance(generation, skipped.generation))
            r.retained.emplace(skipped.generation, std::move(skipped));
    }
    RatchetKey key = advance(r);
    // Retained keys are trimmed against the new newest generation, so the window slides forward
    // with the ratchet.
    std::erase_if(r.retained, [&](const auto& e) { return !within_tolerance(generation, e.first); });
    return key;
}

Bytes SecretTree::encode() const
{
    tls::Writer w;
    w.u8(kEncodingVersion);
    w.u32(leaf_count_);
    // Maps iterate in ascending key order. decode depends on this, because it requires increasing
    // node indices, leaves and generations.
    w.vector([&](tls::Writer& v) {
        for (const auto& [index, secret] : nodes_) {
            v.u32(index);
            v.opaque(secret);
        }
    });
    w.vector([&](tls::Writer& v) {
        for (const auto& [leaf, ratchets] : leaves_) {
            v.u32(leaf);
            for (const Ratchet& r : ratchets) {
                v.u32(r.next_generation);
                v.opaque(r.secret);
                v.vector([&](tls::Writer& k) {
                    for (const auto& [generation, key] : r.retained) {
                        k.u32(generation);
                        k.opaque(key.key);
                        k.opaque(key.nonce);
                    }
                });
            }
        }
    });
    return w.take();
}

SecretTree SecretTree::decode(ByteView data)
{
    return tls::decode_all<SecretTree>(data, [](tls::Reader& r) {
        if (r.u8() != kEncodingVersion) throw DecodeError("unsupported secret tree version");
        SecretTree tree;
        tree.leaf_count_ = r.u32();
        if (tree.leaf_count_ == 0 || tree.leaf_count_ > kMaxLeaves) throw DecodeError("invalid secret tree encoding");
        const uint32_t width = node_width(tree.leaf_count_);

        // Held subtrees must be disjoint: each spans [index - s, index + s].
        int64_t covered_up_to = -1;
        r.each([&](tls::Reader& e) {
            const uint32_t index = e.u32();
            const int64_t span = (int64_t{1} << level(NodeIndex(index))) - 1;
            if (index >= width || static_cast<int64_t>(index) - span <= covered_up_to)
                throw DecodeError("invalid secret tree encoding");
            covered_up_to = static_cast<int64_t>(index) + span;
            tree.nodes_.emplace(index, read_secret(e, crypto::kHashLen));
        });

        r.each([&](tls::Reader& e) {
            const uint32_t leaf = e.u32();
            // Leaves must be strictly increasing, which also rules out duplicates.
            if (leaf >= tree.leaf_count_ || (!tree.leaves_.empty() && leaf <= tree.leaves_.rbegin()->first))
                throw DecodeError("invalid secret tree encoding");
            // A derived leaf must not also lie under a held secret. The held
            // subtrees are disjoint, so only the neighbours by index can hold it.
            const NodeIndex node = LeafIndex(leaf).node();
            auto next = tree.nodes_.lower_bound(node.value);
            if ((next != tree.nodes_.end() && in_subtree(NodeIndex(next->first), node))
                || (next != tree.nodes_.begin() && in_subtree(NodeIndex(std::prev(next)->first), node)))
                throw DecodeError("invalid secret tree encoding");
            LeafRatchets ratchets;
            for (Ratchet& ratchet : ratchets) {
                ratchet.next_generation = e.u32();
                ratchet.secret = read_secret(e, crypto::kHashLen);
                e.each([&](tls::Reader& k) {
                    RatchetKey key;
                    key.generation = k.u32();
                    const bool ordered = ratchet.retained.empty() || key.generation > ratchet.retained.rbegin()->first;
                    // A ratchet at generation 0 has produced no keys, so it cannot have retained
                    // any. That test also keeps next_generation - 1 from underflowing.
                    if (ratchet.next_generation == 0 || !ordered
                        || !within_tolerance(ratchet.next_generation - 1, key.generation))
                        throw DecodeError("invalid secret tree encoding");
                    key.key = read_secret(k, crypto::kAeadKeyLen);
                    key.nonce = read_secret(k, crypto::kAeadNonceLen);
                    ratchet.retained.emplace(key.generation, std::move(key));
                });
            }
            tree.leaves_.emplace(leaf, std::move(ratchets));
        });
        return tree;
    });
}

}  // namespace mls
