/*
 * Tests node-index arithmetic on the left-balanced tree, where leaves sit at even indices and
 * parents at odd ones. The root of an eight-leaf tree is node 7. Cases cover direct paths,
 * copaths, common ancestors, leaf and node conversion, and level, plus errors for missing
 * relations and oversized trees.
 */
#include "mls/tree_math.h"
#include "expect_error.h"

#include "mls/bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace mls::tree_math {
namespace {

// Unwraps NodeIndex values into plain numbers so the results compare with literal lists.
std::vector<uint32_t> values(const std::vector<NodeIndex>& nodes)
{
    std::vector<uint32_t> out;
    for (NodeIndex n : nodes) out.push_back(n.value);
    return out;
}

using test::expect_error;

TEST(TreeMath, PathsInTheEightLeafTree)
{
    // The eight-member tree drawn in RFC 9420 Appendix C, root 7.
    struct Case {
        uint32_t node;
        std::vector<uint32_t> direct_path;
        std::vector<uint32_t> copath;
    };
    // Leaf 0 climbs through 1, 3 and 7, and its copath is the sibling at each step: 2, 5, 11. The
    // root has an empty path and copath.
    const Case cases[] = {
        {0, {1, 3, 7}, {2, 5, 11}},
        {6, {5, 3, 7}, {4, 1, 11}},
        {14, {13, 11, 7}, {12, 9, 3}},
        {5, {3, 7}, {1, 11}},
        {7, {}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(values(direct_path(NodeIndex(c.node), 8)), c.direct_path) << c.node;
        EXPECT_EQ(values(copath(NodeIndex(c.node), 8)), c.copath) << c.node;
    }
}

TEST(TreeMath, CommonAncestor)
{
    struct Case {
        uint32_t x, y, ancestor;
    };
    // Each pair is checked both ways. A node with itself gives itself, and an ancestor paired with
    // its descendant, such as 3 and 0, gives the ancestor.
    const Case cases[] = {
        {0, 2, 1}, {0, 4, 3}, {2, 12, 7}, {8, 10, 9}, {4, 6, 5},
        {0, 0, 0}, {1, 2, 1}, {3, 0, 3},  {1, 4, 3},  {9, 14, 11},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(common_ancestor(NodeIndex(c.x), NodeIndex(c.y)).value, c.ancestor) << c.x << "," << c.y;
        EXPECT_EQ(common_ancestor(NodeIndex(c.y), NodeIndex(c.x)).value, c.ancestor) << c.y << "," << c.x;
    }
}

TEST(TreeMath, LeafAndNodeIndices)
{
    // Leaf 5 is node 10, twice its index. Node 3 covers nodes 0 to 6, so 6 is inside and 8 is not.
    EXPECT_EQ(LeafIndex(5).node(), NodeIndex(10));
    EXPECT_EQ(NodeIndex(10).leaf(), LeafIndex(5));
    EXPECT_TRUE(in_subtree(NodeIndex(3), NodeIndex(6)));
    EXPECT_FALSE(in_subtree(NodeIndex(3), NodeIndex(8)));
    EXPECT_EQ(level(NodeIndex(7)), 3u);
    expect_error([] { NodeIndex(3).leaf(); }, "node is not a leaf");
}

TEST(TreeMath, RefusesNodesWithoutTheRelation)
{
    expect_error([] { left(NodeIndex(4)); }, "leaf node has no children");
    expect_error([] { right(NodeIndex(4)); }, "leaf node has no children");
    expect_error([] { parent(NodeIndex(7), 8); }, "root node has no parent");
    expect_error([] { sibling(NodeIndex(7), 8); }, "root node has no parent");
    expect_error([] { parent(NodeIndex(15), 8); }, "node index outside the tree");
    expect_error([] { direct_path(NodeIndex(16), 8); }, "node index outside the tree");
    expect_error([] { root(0); }, "empty tree has no root");
    expect_error([] { node_width(kMaxLeaves + 1); }, "tree too large");
    // With n leaves the width is 2n-1, so 0xffffffff gives kMaxLeaves as 2^31 and one more leaf no
    // longer fits. The root is then 2^31-1, and a leaf path has 31 steps.
    EXPECT_EQ(node_width(kMaxLeaves), 0xffffffffu);
    // The largest tree still has a consistent root and leaf paths.
    EXPECT_EQ(root(kMaxLeaves).value, 0x7fffffffu);
    EXPECT_EQ(direct_path(LeafIndex(kMaxLeaves - 1).node(), kMaxLeaves).size(), 31u);
}

}  // namespace
}  // namespace mls::tree_math
