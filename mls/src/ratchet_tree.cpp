/*
 * Holds a group's ratchet tree as a flat array of optional nodes, with leaves at even indices and
 * parents at odd ones. On top of it, it implements membership changes, resolutions, tree hashes,
 * parent-hash chains and whole-tree validation. extend, decode and truncate keep the array length
 * at 2^(d+1)-1, so leaf_count and the tree_index helpers see a complete tree. Blank slots are
 * empty optionals, and encode drops them from the right. Adding a leaf lists it as unmerged in its
 * non-blank ancestors, while updating or removing one blanks its direct path. Hashes recurse down
 * from a node through hash_excluding, and parent_hash reuses that recursion with the parent's
 * unmerged leaves left out.
 */
#include "mls/ratchet_tree.h"

#include "mls/crypto.h"
#include "mls/codec.h"
#include "mls/parallel.h"
#include "mls/tls.h"
#include "tree_index.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <map>

namespace mls {
namespace tm = tree_index;

namespace {

// These kind tags are written in front of each node in the hash input, so a leaf encoding and a
// parent encoding can never produce the same bytes.
constexpr uint8_t kNodeLeaf = 1;
constexpr uint8_t kNodeParent = 2;
// Leaf indices are uint32; keep the node array well inside that.
constexpr uint64_t kMaxTreeNodes = uint64_t{1} << 31;

// In the flat layout, leaf 3 is node 6, and every odd index is a parent.
bool is_leaf_node(uint32_t node) { return node % 2 == 0; }

// Node index → leaf index.
uint32_t leaf_of(uint32_t node) { return node / 2; }
uint32_t node_of(uint32_t leaf) { return 2 * leaf; }

// For example, if top is 7 at level 2, half is 3 and nodes 4 through 10 count as inside.
bool in_subtree(uint32_t node, uint32_t top)
{
    const uint32_t lvl = tm::level(top);
    // Subtree of `top` covers [top - (2^lvl - 1), top + (2^lvl - 1)].
    const uint64_t half = (uint64_t{1} << lvl) - 1;
    // Both sides are written as additions so nothing is subtracted from an unsigned value. Because
    // half is 64-bit, top + half cannot wrap.
    return node + half >= top && node <= top + half;
}

}  // namespace

// Orders byte strings lexicographically: the common prefix is compared bytewise, and if it is
// equal the shorter string comes first, so {1} sorts before {1,0}. memcmp is skipped when the
// common length is 0, because data() may be null for an empty vector.
bool BytesLess::operator()(const Bytes& a, const Bytes& b) const
{
    const size_t n = std::min(a.size(), b.size());
    const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    return c != 0 ? c < 0 : a.size() < b.size();
}

// verify_leaf must use the same label and the same to-be-signed bytes. It checks the signature
// against the leaf's own signature_key.
void sign_leaf(LeafNode& leaf, ByteView group_id, uint32_t leaf_index, ByteView signature_private_key)
{
    leaf.signature =
        crypto::sign_with_label(signature_private_key, "LeafNodeTBS", leaf.to_be_signed(group_id, leaf_index));
}

bool verify_leaf(const LeafNode& leaf, ByteView group_id, uint32_t leaf_index)
{
    return crypto::verify_with_label(leaf.signature_key, "LeafNodeTBS", leaf.to_be_signed(group_id, leaf_index),
                                     leaf.signature);
}

RatchetTree::RatchetTree(LeafNode leaf) { nodes_.emplace_back(Node{std::move(leaf)}); }

// With 2n-1 nodes this gives n leaves: 7 nodes give 4 leaves, and 1 node gives 1 leaf.
uint32_t RatchetTree::leaf_count() const { return static_cast<uint32_t>((nodes_.size() + 1) / 2); }

RatchetTree RatchetTree::decode(ByteView data)
{
    RatchetTree tree;
    tree.nodes_ = mls::decode<RatchetTreeNodes>(data).nodes;
    // encode strips trailing blanks, so a well-formed encoding is never empty and never ends in a
    // blank. Both cases are rejected here.
    if (tree.nodes_.empty()) throw DecodeError("ratchet tree is empty");
    if (!tree.nodes_.back()) throw DecodeError("ratchet tree ends in a blank node");
    for (size_t i = 0; i < tree.nodes_.size(); ++i) {
        if (!tree.nodes_[i]) continue;
        // A non-blank node's kind must match its index parity: leaf nodes at even positions,
        // parent nodes at odd ones.
        if ((tree.nodes_[i]->node_type() == NodeType::leaf) != is_leaf_node(static_cast<uint32_t>(i)))
            throw DecodeError("ratchet tree node at the wrong position");
    }
    // Pad to 2^(d+1) - 1 nodes.
    uint64_t width = 1;
    while (width < tree.nodes_.size()) width = 2 * width + 1;
    // The check comes after padding because the padded width can be almost twice the decoded
    // length. For example, 5 decoded nodes pad out to 7.
    if (width > kMaxTreeNodes) throw DecodeError("ratchet tree is too large");
    tree.nodes_.resize(width);
    return tree;
}

Bytes RatchetTree::encode() const
{
    // Trailing blanks are stripped so the output mirrors what decode expects. The internal padding
    // never appears on the wire.
    size_t end = nodes_.size();
    while (end > 0 && !nodes_[end - 1]) --end;
    RatchetTreeNodes out;
    out.nodes.assign(nodes_.begin(), nodes_.begin() + static_cast<std::ptrdiff_t>(end));
    return mls::encode(out);
}

// Indices past the array count as blank, so leaf and parent can be asked about any index without a
// bounds check first.
bool RatchetTree::blank(uint32_t node) const { return node >= nodes_.size() || !nodes_[node]; }

const LeafNode* RatchetTree::leaf(uint32_t leaf_index) const
{
    const uint32_t n = node_of(leaf_index);
    if (blank(n)) return nullptr;
    return nodes_[n]->leaf();
}

const ParentNode* RatchetTree::parent(uint32_t node) const
{
    if (blank(node)) return nullptr;
    return nodes_[node]->parent();
}

// Delegates to the const lookup so the blank and node-kind checks live in one place.
LeafNode* RatchetTree::leaf_mut(uint32_t leaf_index)
{
    return const_cast<LeafNode*>(static_cast<const RatchetTree*>(this)->leaf(leaf_index));
}

ParentNode* RatchetTree::parent_mut(uint32_t node)
{
    return const_cast<ParentNode*>(static_cast<const RatchetTree*>(this)->parent(node));
}

void RatchetTree::extend()
{
    if (nodes_.empty()) {
        nodes_.resize(1);
        return;
    }
    // Doubling plus one keeps the complete-tree shape, for example 3 nodes become 7. The old nodes
    // keep their indices, and the new right half starts out blank.
    if (nodes_.size() * 2 + 1 > kMaxTreeNodes) throw Error("group is full");
    nodes_.resize(nodes_.size() * 2 + 1);
}

void RatchetTree::truncate()
{
    // Drop the right half while it holds no leaf.
    while (nodes_.size() > 1) {
        // Only the leaves of the right half are checked, stepping by 2 from the first index past
        // the root. With 7 nodes, those are indices 4 and 6.
        const size_t half = nodes_.size() / 2;  // index of the root
        bool right_used = false;
        for (size_t i = half + 1; i < nodes_.size(); i += 2) {
            if (nodes_[i]) {
                right_used = true;
                break;
            }
        }
        if (right_used) break;
        // The left subtree, itself a complete tree, becomes the whole tree. For example, 7 nodes
        // become 3, and then 1 if leaf 1 (node 2) is also blank.
        nodes_.resize(half);
    }
}

uint32_t RatchetTree::next_free_leaf() const
{
    const uint32_t count = leaf_count();
    for (uint32_t l = 0; l < count; ++l)
        if (blank(node_of(l))) return l;
    return count;
}

uint32_t RatchetTree::add_leaf(LeafNode leaf_node)
{
    // The leftmost blank leaf is reused first; the tree grows only when no leaf is free. The loop
    // also covers an empty array, where the first extend creates a single slot.
    const uint32_t index = next_free_leaf();
    while (index >= leaf_count()) extend();
    const uint32_t node = node_of(index);
    // The direct path is computed after any extend, so it reflects the grown leaf count.
    for (uint32_t p : tm::direct_path(node, leaf_count())) {
        if (auto* pn = parent_mut(p)) {
            auto& u = pn->unmerged_leaves;
            // Inserting at upper_bound keeps unmerged_leaves sorted, and validate rejects lists
            // that are not strictly increasing.
            u.insert(std::upper_bound(u.begin(), u.end(), index), index);
        }
    }
    nodes_[node] = Node{std::move(leaf_node)};
    return index;
}

void RatchetTree::blank_direct_path(uint32_t leaf_index)
{
    for (uint32_t p : tm::direct_path(node_of(leaf_index), leaf_count())) nodes_[p].reset();
}

void RatchetTree::remove_leaf(uint32_t leaf_index)
{
    if (!leaf(leaf_index)) throw Error("removed leaf is blank");
    nodes_[node_of(leaf_index)].reset();
    blank_direct_path(leaf_index);
    // The leaf and its path are blanked before truncate runs, so removing the rightmost members
    // shrinks the array.
    truncate();
}

void RatchetTree::update_leaf(uint32_t leaf_index, LeafNode leaf_node)
{
    if (!leaf(leaf_index)) throw Error("updated leaf is blank");
    nodes_[node_of(leaf_index)] = Node{std::move(leaf_node)};
    blank_direct_path(leaf_index);
}

void RatchetTree::set_leaf(uint32_t leaf_index, LeafNode leaf_node)
{
    // at() throws std::out_of_range for an index outside the array. Unlike update_leaf, this does
    // not require an existing leaf and leaves the direct path untouched.
    nodes_.at(node_of(leaf_index)) = Node{std::move(leaf_node)};
}

void RatchetTree::set_parent(uint32_t node, ParentNode parent_node) { nodes_.at(node) = Node{std::move(parent_node)}; }

// A blank leaf or an excluded leaf gives nothing. A non-blank parent gives itself plus its
// unmerged leaves that are not excluded. A blank parent gives its left resolution followed by its
// right one. So a blank node 1 over present leaves 0 and 2 resolves to {0, 2}.
std::vector<uint32_t> RatchetTree::resolution(uint32_t node, const std::set<uint32_t>& excluded_leaves) const
{
    std::vector<uint32_t> out;
    if (node >= nodes_.size()) return out;
    if (is_leaf_node(node)) {
        if (!blank(node) && !excluded_leaves.count(leaf_of(node))) out.push_back(node);
        return out;
    }
    if (const ParentNode* p = parent(node)) {
        out.push_back(node);
        for (uint32_t l : p->unmerged_leaves)
            if (!excluded_leaves.count(l)) out.push_back(node_of(l));
        return out;
    }
    auto left = resolution(tm::left(node), excluded_leaves);
    auto right = resolution(tm::right(node), excluded_leaves);
    out = std::move(left);
    out.insert(out.end(), right.begin(), right.end());
    return out;
}

// A direct-path node is kept only when the sibling of the child below it has a non-empty
// resolution. filtered_copath walks the same way, so the two results pair up by position, and
// set_path_parent_hashes relies on that pairing.
std::vector<uint32_t> RatchetTree::filtered_direct_path(uint32_t leaf_index) const
{
    std::vector<uint32_t> out;
    const uint32_t n = leaf_count();
    uint32_t child = node_of(leaf_index);
    for (uint32_t p : tm::direct_path(child, n)) {
        const uint32_t sib = tm::sibling(child, n);
        if (!resolution(sib).empty()) out.push_back(p);
        child = p;
    }
    return out;
}

std::vector<uint32_t> RatchetTree::filtered_copath(uint32_t leaf_index) const
{
    std::vector<uint32_t> out;
    const uint32_t n = leaf_count();
    uint32_t child = node_of(leaf_index);
    for (uint32_t p : tm::direct_path(child, n)) {
        const uint32_t sib = tm::sibling(child, n);
        if (!resolution(sib).empty()) out.push_back(sib);
        child = p;
    }
    return out;
}

// Excluded leaves are hashed as if blank, and they are also removed from the parents' unmerged
// lists. A leaf's input is its tag, its leaf index and the optional leaf. A parent's input is its
// tag, the optional parent, and the hashes of its left and right children, computed recursively.
Bytes RatchetTree::hash_excluding(uint32_t node, const std::set<uint32_t>& excluded) const
{
    tls::Writer w;
    if (is_leaf_node(node)) {
        w.u8(kNodeLeaf);
        w.u32(leaf_of(node));
        const LeafNode* l = leaf(leaf_of(node));
        const bool present = l && !excluded.count(leaf_of(node));
        w.optional(present, [&](tls::Writer& out) { l->encode(out); });
    } else {
        w.u8(kNodeParent);
        const ParentNode* p = parent(node);
        w.optional(p != nullptr, [&](tls::Writer& out) {
            if (excluded.empty()) {
                p->encode(out);
            } else {
                // A copy is filtered so the tree itself is never modified, and the copy is made
                // only when something is actually excluded.
                ParentNode copy = *p;
                std::erase_if(copy.unmerged_leaves, [&](uint32_t l) { return excluded.count(l) > 0; });
                copy.encode(out);
            }
        });
        w.opaque(hash_excluding(tm::left(node), excluded));
        w.opaque(hash_excluding(tm::right(node), excluded));
    }
    return crypto::hash(w.bytes());
}

Bytes RatchetTree::node_hash(uint32_t node) const { return hash_excluding(node, {}); }

Bytes RatchetTree::tree_hash() const
{
    if (nodes_.empty()) throw Error("ratchet tree is empty");
    return node_hash(tm::root(leaf_count()));
}

// Produces the same values as node_hash with nothing excluded, but iteratively for every node.
// Each level is finished before the next begins, and the whole array is scanned once per level.
std::vector<Bytes> RatchetTree::all_node_hashes() const
{
    std::vector<Bytes> out(nodes_.size());
    // Bottom up by level so each parent reuses its children's hashes.
    const uint32_t top = tm::level(tm::root(leaf_count()));
    for (uint32_t lvl = 0; lvl <= top; ++lvl) {
        for (uint32_t i = 0; i < nodes_.size(); ++i) {
            if (tm::level(i) != lvl) continue;
            tls::Writer w;
            if (lvl == 0) {
                w.u8(kNodeLeaf);
                w.u32(leaf_of(i));
                const LeafNode* l = leaf(leaf_of(i));
                w.optional(l != nullptr, [&](tls::Writer& out) { l->encode(out); });
            } else {
                w.u8(kNodeParent);
                const ParentNode* p = parent(i);
                w.optional(p != nullptr, [&](tls::Writer& out) { p->encode(out); });
                // The children are one level down, so the previous pass has already filled in
                // their hashes.
                w.opaque(out[tm::left(i)]);
                w.opaque(out[tm::right(i)]);
            }
            out[i] = crypto::hash(w.bytes());
        }
    }
    return out;
}

// Hashes the parent's encryption key, its own stored parent_hash, and the sibling subtree's hash.
// The sibling hash is taken with the parent's unmerged leaves treated as absent.
Bytes RatchetTree::parent_hash(uint32_t parent_node, uint32_t sibling_node) const
{
    const ParentNode* p = parent(parent_node);
    if (!p) throw Error("parent hash of a blank node");
    std::set<uint32_t> excluded(p->unmerged_leaves.begin(), p->unmerged_leaves.end());
    tls::Writer w;
    w.opaque(p->encryption_key);
    w.opaque(p->parent_hash);
    w.opaque(hash_excluding(sibling_node, excluded));
    return crypto::hash(w.bytes());
}

Bytes RatchetTree::set_path_parent_hashes(uint32_t leaf_index)
{
    const auto path = filtered_direct_path(leaf_index);
    const auto copath = filtered_copath(leaf_index);
    Bytes above;  // parent hash of the next node up; empty above the top
    // The path is walked from the top down with the unsigned reverse idiom. The order matters
    // because parent_hash(path[i]) reads the parent_hash field that was just set on that node. The
    // topmost node gets an empty value.
    for (size_t i = path.size(); i-- > 0;) {
        ParentNode* p = parent_mut(path[i]);
        if (!p) throw Error("update path node is blank");
        p->parent_hash = above;
        // copath[i] is the sibling paired with path[i], as noted at filtered_direct_path. The
        // value returned after the loop is the one meant for the leaf itself.
        above = parent_hash(path[i], copath[i]);
    }
    return above;
}

bool RatchetTree::parent_hashes_valid() const
{
    const uint32_t n = leaf_count();
    for (uint32_t p = 1; p < nodes_.size(); p += 2) {
        const ParentNode* pn = parent(p);
        if (!pn) continue;
        const uint32_t left = tm::left(p);
        const uint32_t right = tm::right(p);
        // A descendant on the left should carry the hash computed with the right child as the
        // sibling, and the reverse holds for the right side.
        const Bytes hash_from_left = parent_hash(p, right);
        const Bytes hash_from_right = parent_hash(p, left);
        int matches = 0;
        // The scan stops at two matches, since any count above one already fails.
        for (uint32_t d = 0; d < nodes_.size() && matches < 2; ++d) {
            if (d == p || blank(d) || !in_subtree(d, p)) continue;
            const Bytes* field = nullptr;
            if (const LeafNode* l = is_leaf_node(d) ? leaf(leaf_of(d)) : nullptr) {
                // Only leaves whose source is a commit carry a parent hash that takes part in the
                // chain.
                if (l->leaf_node_source != LeafNodeSource::commit) continue;
                field = &l->parent_hash;
            } else if (const ParentNode* dp = parent(d)) {
                field = &dp->parent_hash;
            }
            if (!field) continue;
            // In the flat layout, every node of the left subtree has a lower index than p.
            const bool on_left = d < p;
            const uint32_t c = on_left ? left : right;
            if (*field != (on_left ? hash_from_left : hash_from_right)) continue;
            // D must be in the resolution of C, with P's unmerged leaves
            // under C making up the rest of that resolution.
            auto res = resolution(c);
            auto it = std::find(res.begin(), res.end(), d);
            if (it == res.end()) continue;
            res.erase(it);
            std::set<uint32_t> rest(res.begin(), res.end());
            std::set<uint32_t> unmerged;
            for (uint32_t l : pn->unmerged_leaves)
                if (in_subtree(node_of(l), c)) unmerged.insert(node_of(l));
            // The rest of C's resolution must be exactly P's unmerged leaves that sit under C.
            if (rest != unmerged) continue;
            ++matches;
        }
        (void)n;
        // Each non-blank parent needs exactly one descendant that links to it; zero or two both
        // fail.
        if (matches != 1) return false;
    }
    return true;
}

void RatchetTree::validate(ByteView group_id) const
{
    if (nodes_.empty()) throw Error("ratchet tree is empty");
    if (!parent_hashes_valid()) throw Error("ratchet tree has an invalid parent hash");

    ByteSet encryption_keys;
    ByteSet signature_keys;
    std::set<uint16_t> credential_types;
    const uint32_t count = leaf_count();
    // The leaves' signatures are checked side by side, the rest in order.
    std::vector<uint8_t> signed_well(count, 1);
    std::vector<std::exception_ptr> failed(count);
    detail::parallel_for(count, [&](size_t l) {
        try {
            const LeafNode* ln = leaf(uint32_t(l));
            if (ln && !verify_leaf(*ln, group_id, uint32_t(l))) signed_well[l] = 0;
        } catch (...) {
            failed[l] = std::current_exception();
        }
    });
    for (uint32_t l = 0; l < count; ++l) {
        const LeafNode* ln = leaf(l);
        if (!ln) continue;
        if (failed[l]) std::rethrow_exception(failed[l]);
        if (!signed_well[l]) throw Error("leaf node signature is invalid");
        // Leaves and parents share one encryption key set, because the parent loop below inserts
        // into it too. A key reused across the two kinds is therefore rejected.
        if (!encryption_keys.insert(ln->encryption_key).second) throw Error("encryption key appears twice in the tree");
        if (!signature_keys.insert(ln->signature_key).second) throw Error("signature key appears twice in the tree");
        credential_types.insert(ln->credential.credential_type);
        // Extensions in the leaf must be listed in its capabilities.
        for (const auto& ext : ln->extensions.entries) {
            const auto& listed = ln->capabilities.extensions;
            if (std::find(listed.begin(), listed.end(), ext.extension_type) == listed.end())
                throw Error("leaf node extension is not in its capabilities");
        }
    }
    for (uint32_t l = 0; l < count; ++l) {
        const LeafNode* ln = leaf(l);
        if (!ln) continue;
        const auto& supported = ln->capabilities.credentials;
        // Every credential type in use must be supported by every member.
        for (uint16_t type : credential_types) {
            if (std::find(supported.begin(), supported.end(), type) == supported.end())
                throw Error("credential type is not supported by every member");
        }
    }
    for (uint32_t p = 1; p < nodes_.size(); p += 2) {
        const ParentNode* pn = parent(p);
        if (!pn) continue;
        if (!encryption_keys.insert(pn->encryption_key).second) throw Error("encryption key appears twice in the tree");
        uint32_t previous = 0;
        bool first = true;
        for (uint32_t l : pn->unmerged_leaves) {
            // The strict comparison rejects duplicate unmerged leaves as well as out-of-order
            // ones.
            if (!first && l <= previous) throw Error("unmerged leaves are not sorted");
            first = false;
            previous = l;
            const uint32_t ln = node_of(l);
            if (l >= count || blank(ln) || !in_subtree(ln, p))
                throw Error("unmerged leaf is not a member below its node");
            // Every non-blank node between the leaf and P lists the leaf too.
            for (uint32_t a : tm::direct_path(ln, count)) {
                if (a == p) break;
                if (const ParentNode* an = parent(a)) {
                    if (std::find(an->unmerged_leaves.begin(), an->unmerged_leaves.end(), l)
                        == an->unmerged_leaves.end())
                        throw Error("unmerged leaf is missing below its node");
                }
            }
        }
    }
}

// Returns the lowest leaf index whose leaf compares equal to target.
std::optional<uint32_t> RatchetTree::find_leaf(const LeafNode& target) const
{
    for (uint32_t l = 0; l < leaf_count(); ++l)
        if (const LeafNode* ln = leaf(l); ln && *ln == target) return l;
    return std::nullopt;
}

bool RatchetTree::has_encryption_key(ByteView key) const
{
    // Parents are scanned as well as leaves, so a key held by any node counts.
    for (const auto& n : nodes_) {
        if (!n) continue;
        const Bytes& k = n->encryption_key();
        if (std::equal(k.begin(), k.end(), key.begin(), key.end())) return true;
    }
    return false;
}

bool RatchetTree::has_signature_key(ByteView key) const
{
    for (uint32_t l = 0; l < leaf_count(); ++l)
        if (const LeafNode* ln = leaf(l);
            ln && std::equal(ln->signature_key.begin(), ln->signature_key.end(), key.begin(), key.end()))
            return true;
    return false;
}

}  // namespace mls
