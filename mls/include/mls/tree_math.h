#pragma once
// Array representation of a complete binary tree (RFC 9420 Appendix C):
// leaf n sits at node 2n, parents at odd indices. Trees are full, so leaf
// counts are powers of two.
#include <compare>
#include <cstdint>
#include <vector>

namespace mls {

struct NodeIndex;

struct LeafIndex {
    uint32_t value = 0;
    constexpr LeafIndex() = default;
    constexpr explicit LeafIndex(uint32_t v) : value(v) {}
    NodeIndex node() const;
    auto operator<=>(const LeafIndex&) const = default;
};

struct NodeIndex {
    uint32_t value = 0;
    constexpr NodeIndex() = default;
    constexpr explicit NodeIndex(uint32_t v) : value(v) {}
    constexpr bool is_leaf() const { return (value & 1) == 0; }
    // Throws Error for a parent node.
    LeafIndex leaf() const;
    auto operator<=>(const NodeIndex&) const = default;
};

inline constexpr uint32_t kMaxLeaves = uint32_t{1} << 31;

namespace tree_math {

// Node count of a tree with n_leaves leaves (0 for none); at most kMaxLeaves leaves.
uint32_t node_width(uint32_t n_leaves);
NodeIndex root(uint32_t n_leaves);
// Leaves are level 0, their parents level 1, and so on.
uint32_t level(NodeIndex x);
// Children of a parent node; a leaf has none (Error).
NodeIndex left(NodeIndex x);
NodeIndex right(NodeIndex x);
// Errors for the root and for nodes outside the tree.
NodeIndex parent(NodeIndex x, uint32_t n_leaves);
NodeIndex sibling(NodeIndex x, uint32_t n_leaves);
// Ordered from the node's parent up to the root; empty for the root.
std::vector<NodeIndex> direct_path(NodeIndex x, uint32_t n_leaves);
// Siblings of the node and of its direct path without the root, leaf first.
std::vector<NodeIndex> copath(NodeIndex x, uint32_t n_leaves);
// The lowest node whose subtree holds both nodes.
NodeIndex common_ancestor(NodeIndex x, NodeIndex y);
// True when `descendant` lies in the subtree of `ancestor` (itself included).
bool in_subtree(NodeIndex ancestor, NodeIndex descendant);

}  // namespace tree_math
}  // namespace mls
