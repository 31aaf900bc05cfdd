#pragma once
// The public ratchet tree of a group (RFC 9420 §4, §7): nodes in array
// order (leaf L at node 2L), Add/Remove/Update, resolution, filtered direct
// path, tree hash, parent hash and the validation a joiner runs.
#include "mls/bytes.h"
#include "mls/tree_nodes.h"

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace mls {

// Orders byte strings for sets of keys (memcmp, then length).
struct BytesLess {
    bool operator()(const Bytes& a, const Bytes& b) const;
};
using ByteSet = std::set<Bytes, BytesLess>;

// LeafNodeTBS signatures (§7.2); group id and leaf index bind only for the
// update and commit sources.
void sign_leaf(LeafNode& leaf, ByteView group_id, uint32_t leaf_index, ByteView signature_private_key);
bool verify_leaf(const LeafNode& leaf, ByteView group_id, uint32_t leaf_index);

class RatchetTree {
public:
    RatchetTree() = default;
    // A tree holding one leaf.
    explicit RatchetTree(LeafNode leaf);

    // The ratchet_tree extension body: optional<Node> ratchet_tree<V>.
    // Refuses an empty tree, a trailing blank, a leaf at a parent position
    // and the reverse.
    static RatchetTree decode(ByteView data);
    Bytes encode() const;

    uint32_t leaf_count() const;
    uint32_t node_count() const { return static_cast<uint32_t>(nodes_.size()); }

    bool blank(uint32_t node) const;
    const LeafNode* leaf(uint32_t leaf_index) const;
    const ParentNode* parent(uint32_t node) const;
    LeafNode* leaf_mut(uint32_t leaf_index);
    ParentNode* parent_mut(uint32_t node);

    // Leftmost blank leaf, extending the tree when none is left; the leaf
    // joins the unmerged list of every non-blank ancestor (§12.1.1).
    uint32_t add_leaf(LeafNode leaf);
    // Blanks the leaf and its direct path, then truncates (§12.1.3).
    void remove_leaf(uint32_t leaf_index);
    // Replaces the leaf and blanks its direct path (§12.1.2).
    void update_leaf(uint32_t leaf_index, LeafNode leaf);
    // Index the next add_leaf would use.
    uint32_t next_free_leaf() const;

    void blank_direct_path(uint32_t leaf_index);
    void set_leaf(uint32_t leaf_index, LeafNode leaf);
    void set_parent(uint32_t node, ParentNode parent);

    // §4.1.1: non-blank nodes covering the subtree; leaves in `excluded`
    // are left out (new members of the commit being built).
    std::vector<uint32_t> resolution(uint32_t node, const std::set<uint32_t>& excluded_leaves = {}) const;
    // §4.1.2: direct path minus the nodes whose copath child has an empty resolution.
    std::vector<uint32_t> filtered_direct_path(uint32_t leaf_index) const;
    // The copath child of each node of the filtered direct path, same order.
    std::vector<uint32_t> filtered_copath(uint32_t leaf_index) const;

    // §7.8.
    Bytes tree_hash() const;
    Bytes node_hash(uint32_t node) const;
    std::vector<Bytes> all_node_hashes() const;

    // §7.9: parent hash of `parent` when reached from the child that is not
    // `sibling`, with `parent_hash_field` as the parent's own parent_hash.
    Bytes parent_hash(uint32_t parent_node, uint32_t sibling_node) const;

    // Fills in the parent_hash fields along the filtered direct path of the
    // leaf (top down) and returns the value the leaf must carry.
    Bytes set_path_parent_hashes(uint32_t leaf_index);

    // §7.9.2: every non-blank parent node is parent-hash valid.
    bool parent_hashes_valid() const;

    // Joiner's checks (§12.4.3.1): parent hashes, leaf signatures, unique keys,
    // unmerged leaves, credential types. Lifetimes are not checked here.
    void validate(ByteView group_id) const;

    // Leaf index whose leaf equals `leaf`, if any.
    std::optional<uint32_t> find_leaf(const LeafNode& leaf) const;
    bool has_encryption_key(ByteView key) const;
    bool has_signature_key(ByteView key) const;

    bool operator==(const RatchetTree&) const = default;
    const std::vector<std::optional<Node>>& nodes() const { return nodes_; }

private:
    void truncate();
    void extend();
    Bytes hash_excluding(uint32_t node, const std::set<uint32_t>& excluded_leaves) const;
    std::vector<std::optional<Node>> nodes_;
};

}  // namespace mls
