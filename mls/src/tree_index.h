#pragma once
// Plain-integer view of tree_math for the tree code, which indexes its node
// array directly: node x of a full tree with n leaves, leaves at even x.
#include "mls/tree_math.h"

#include <cstdint>
#include <vector>

namespace mls::tree_index {

inline uint32_t level(uint32_t x) { return tree_math::level(NodeIndex(x)); }
inline uint32_t root(uint32_t n) { return tree_math::root(n).value; }
inline uint32_t left(uint32_t x) { return tree_math::left(NodeIndex(x)).value; }
inline uint32_t right(uint32_t x) { return tree_math::right(NodeIndex(x)).value; }

// x is never the root here.
inline uint32_t sibling(uint32_t x, uint32_t n) { return tree_math::sibling(NodeIndex(x), n).value; }

inline std::vector<uint32_t> direct_path(uint32_t x, uint32_t n)
{
    std::vector<uint32_t> out;
    for (NodeIndex p : tree_math::direct_path(NodeIndex(x), n)) out.push_back(p.value);
    return out;
}

inline uint32_t common_ancestor(uint32_t x, uint32_t y)
{
    return tree_math::common_ancestor(NodeIndex(x), NodeIndex(y)).value;
}

}  // namespace mls::tree_index
