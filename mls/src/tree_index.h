#pragma once
// Array-based tree index arithmetic (RFC 9420 Appendix C) for the trees of
// this engine: node x of a tree with n leaves; leaves at even indices.
#include <cstdint>
#include <vector>

namespace mls::tree_index {

inline uint32_t level(uint32_t x)
{
    uint32_t k = 0;
    while ((x >> k) & 1u) ++k;
    return k;
}

inline uint32_t node_width(uint32_t n) { return n == 0 ? 0 : 2 * (n - 1) + 1; }

inline uint32_t root(uint32_t n)
{
    const uint32_t w = node_width(n);
    uint32_t p = 1;
    while (p * 2 <= w) p *= 2; // largest power of two <= w
    return p - 1;
}

inline uint32_t left(uint32_t x) { return x ^ (1u << (level(x) - 1)); }
inline uint32_t right(uint32_t x) { return x ^ (3u << (level(x) - 1)); }

inline uint32_t parent(uint32_t x)
{
    const uint32_t k = level(x);
    const uint32_t b = (x >> (k + 1)) & 1u;
    return (x | (1u << k)) ^ (b << (k + 1));
}

inline uint32_t sibling(uint32_t x)
{
    const uint32_t p = parent(x);
    return x < p ? right(p) : left(p);
}

// Leaf to root, excluding the node itself, in a tree of n leaves.
inline std::vector<uint32_t> direct_path(uint32_t x, uint32_t n)
{
    std::vector<uint32_t> out;
    const uint32_t r = root(n);
    if (x == r) return out;
    while (x != r) {
        x = parent(x);
        out.push_back(x);
    }
    return out;
}

// Lowest common ancestor of two distinct leaves.
inline uint32_t common_ancestor(uint32_t x, uint32_t y)
{
    if (x == y) return x;
    uint32_t k = 0;
    while (x != y) {
        x >>= 1;
        y >>= 1;
        ++k;
    }
    return (x << k) + (1u << (k - 1)) - 1;
}

} // namespace mls::tree_index
