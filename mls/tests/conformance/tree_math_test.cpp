/*
 * Checks the tree-math functions against the tree-math vectors: node width and root, and for every
 * node index its left child, right child, parent and sibling. maybe turns an Error thrown for a
 * node that has no such relative into nullopt, which matches the vectors' null entries.
 * expect_column then compares one entry in either form.
 */
#include "mls/tree_math.h"
#include "vectors.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace mls::conformance {
namespace {

using namespace mls::tree_math;

// Runs `f` and maps "no such node" errors to nullopt, as the vectors do.
std::optional<uint32_t> maybe(const std::function<NodeIndex()>& f)
{
    try {
        return f().value;
    } catch (const Error&) {
        return std::nullopt;
    }
}

void expect_column(const Json& c, const char* key, uint32_t i, std::optional<uint32_t> got)
{
    const Json& want = c.at(key).at(i);
    if (want.is_null()) {
        EXPECT_FALSE(got.has_value()) << key << "[" << i << "]";
    } else {
        // ASSERT_TRUE returns from this helper only, so a missing value skips the comparison and
        // the test goes on with the next column.
        ASSERT_TRUE(got.has_value()) << key << "[" << i << "]";
        EXPECT_EQ(*got, want.get<uint32_t>()) << key << "[" << i << "]";
    }
}

TEST(Conformance, TreeMath)
{
    const Json cases = load("tree-math.json");
    size_t ran = 0;
    for (const Json& c : cases) {
        const uint32_t n = c.at("n_leaves").get<uint32_t>();
        SCOPED_TRACE("n_leaves " + std::to_string(n));
        EXPECT_EQ(node_width(n), c.at("n_nodes").get<uint32_t>());
        EXPECT_EQ(root(n).value, c.at("root").get<uint32_t>());
        // The left column's length is asserted to equal the node width, which keeps the loop's
        // index inside that column.
        ASSERT_EQ(c.at("left").size(), node_width(n));
        for (uint32_t i = 0; i < node_width(n); ++i) {
            const NodeIndex x(i);
            expect_column(c, "left", i, maybe([&] { return left(x); }));
            expect_column(c, "right", i, maybe([&] { return right(x); }));
            expect_column(c, "parent", i, maybe([&] { return parent(x, n); }));
            expect_column(c, "sibling", i, maybe([&] { return sibling(x, n); }));
        }
        ++ran;
    }
    report("tree-math.json", ran, cases.size());
}

}  // namespace
}  // namespace mls::conformance
