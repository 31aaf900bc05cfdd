/*
 * Computes positions in a tree laid out in one array, where leaf i sits at node 2i and each parent
 * sits between its children. A node's level is its count of trailing one bits, and children come
 * from flipping bits at that level, with no tree size needed. Parent, sibling and path functions
 * take the leaf count, which fixes the width and the root. direct_path climbs through parent to
 * the root, copath maps that chain to siblings, and common_ancestor falls back to comparing index
 * prefixes.
 */
#include "mls/tree_math.h"

#include "mls/bytes.h"

namespace mls {

NodeIndex LeafIndex::node() const
{
    if (value >= kMaxLeaves) throw Error("leaf index too large");
    return NodeIndex(2 * value);
}

LeafIndex NodeIndex::leaf() const
{
    if (!is_leaf()) throw Error("node is not a leaf");
    return LeafIndex(value / 2);
}

namespace tree_math {

namespace {

// Exponent of the largest power of two not above x; 0 for x == 0.
uint32_t log2(uint32_t x)
{
    // 64-bit shifts: shifting a uint32_t by 32 is undefined.
    const uint64_t v = x;
    uint32_t k = 0;
    while (v >> (k + 1) != 0) ++k;
    return k;
}

void check_in_tree(NodeIndex x, uint32_t n_leaves)
{
    if (x.value >= node_width(n_leaves)) throw Error("node index outside the tree");
}

}  // namespace

uint32_t node_width(uint32_t n_leaves)
{
    if (n_leaves > kMaxLeaves) throw Error("tree too large");
    return n_leaves == 0 ? 0 : 2 * (n_leaves - 1) + 1;
}

NodeIndex root(uint32_t n_leaves)
{
    if (n_leaves == 0) throw Error("empty tree has no root");
    // Example: 5 leaves give a width of 9; the largest power of two not above 9 is 8, so the root
    // is 7.
    return NodeIndex((uint32_t{1} << log2(node_width(n_leaves))) - 1);
}

uint32_t level(NodeIndex x)
{
    uint32_t k = 0;
    while (k < 32 && ((x.value >> k) & 1) == 1) ++k;
    return k;
}

NodeIndex left(NodeIndex x)
{
    const uint32_t k = level(x);
    if (k == 0) throw Error("leaf node has no children");
    return NodeIndex(x.value ^ (uint32_t{1} << (k - 1)));
}

NodeIndex right(NodeIndex x)
{
    const uint32_t k = level(x);
    if (k == 0) throw Error("leaf node has no children");
    // Example: for 7 (level 3), left is 7^4 = 3 and right is 7^12 = 11. Neither takes a leaf
    // count, so the result is not checked against the tree width.
    return NodeIndex(x.value ^ (uint32_t{3} << (k - 1)));
}

NodeIndex parent(NodeIndex x, uint32_t n_leaves)
{
    check_in_tree(x, n_leaves);
    if (x == root(n_leaves)) throw Error("root node has no parent");
    const uint32_t k = level(x);
    const uint32_t b = (x.value >> (k + 1)) & 1;
    // Bit k+1 is set only for a right child. Setting bit k and then clearing bit k+1 moves up one
    // level from either side. Example: 1 (bit 2 clear) gives 3, and 5 (bit 2 set) gives 7^4 = 3.
    return NodeIndex((x.value | (uint32_t{1} << k)) ^ (b << (k + 1)));
}

NodeIndex sibling(NodeIndex x, uint32_t n_leaves)
{
    const NodeIndex p = parent(x, n_leaves);
    return x < p ? right(p) : left(p);
}

std::vector<NodeIndex> direct_path(NodeIndex x, uint32_t n_leaves)
{
    check_in_tree(x, n_leaves);
    const NodeIndex r = root(n_leaves);
    std::vector<NodeIndex> path;
    while (x != r) {
        x = parent(x, n_leaves);
        path.push_back(x);
    }
    return path;
}

std::vector<NodeIndex> copath(NodeIndex x, uint32_t n_leaves)
{
    std::vector<NodeIndex> path = direct_path(x, n_leaves);
    // The root has an empty direct path, so its copath is empty too.
    if (path.empty()) return path;
    path.insert(path.begin(), x);
    path.pop_back();
    // The chain is x plus every ancestor except the root, and each is replaced by its sibling.
    // Example with 4 leaves: x=0 has direct path [1,3], so [0,1] becomes [2,5].
    for (NodeIndex& n : path) n = sibling(n, n_leaves);
    return path;
}

bool in_subtree(NodeIndex ancestor, NodeIndex descendant)
{
    // A node at level k spans the 2^k - 1 indices on each side of it.
    const uint64_t span = (uint64_t{1} << level(ancestor)) - 1;
    const uint64_t a = ancestor.value;
    const uint64_t d = descendant.value;
    // The test is written as d + span >= a in 64 bits, rather than d >= a - span, so neither side
    // can wrap. Example: ancestor 3 (level 2) has span 3 and covers 0..6.
    return d + span >= a && d <= a + span;
}

NodeIndex common_ancestor(NodeIndex x, NodeIndex y)
{
    if (in_subtree(x, y)) return x;
    if (in_subtree(y, x)) return y;
    // Neither holds the other: shift off the low bits until the prefixes
    // agree, then the ancestor is that prefix followed by 01...1.
    uint32_t xn = x.value;
    uint32_t yn = y.value;
    uint32_t k = 0;
    while (xn != yn) {
        xn >>= 1;
        yn >>= 1;
        ++k;
    }
    // Example: 0 and 4 agree after three shifts, giving (0<<3) + 4 - 1 = 3. k is at least 1 here,
    // because equal inputs return early through in_subtree.
    return NodeIndex((xn << k) + (uint32_t{1} << (k - 1)) - 1);
}

}  // namespace tree_math
}  // namespace mls
