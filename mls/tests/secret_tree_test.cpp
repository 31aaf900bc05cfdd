/*
 * Exercises SecretTree's per-leaf key ratchets: a sender hands out keys in order with next_key,
 * and a receiver derives any generation with key_for. The fixture holds a four-leaf receiving tree
 * built from a fixed secret, and each sender is a separate tree built from the same secret, so
 * matching keys show both sides derive alike. The tests pin the backward window, the forward
 * limit, single use of keys, the removal of consumed secrets from encode(), and a state encoding
 * that decode must read back exactly.
 */
#include "mls/secret_tree.h"
#include "expect_error.h"

#include "mls/crypto.h"
#include "mls/tls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace mls {
namespace {

using test::expect_error;

// Searches the encoded state for a byte run, to show whether a secret has been dropped or kept.
bool contains(ByteView haystack, ByteView needle)
{
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

constexpr auto kApp = RatchetType::application;
constexpr auto kHs = RatchetType::handshake;

class SecretTreeTest : public ::testing::Test {
protected:
    Bytes secret = Bytes(crypto::kHashLen, 0x42);
    SecretTree tree{secret, 4};
    const LeafIndex alice{0};
    const LeafIndex bob{1};
};

TEST_F(SecretTreeTest, ReceiverKeysMatchSenderKeysInAnyOrder)
{
    SecretTree sender(secret, 4);
    std::vector<RatchetKey> sent;
    for (int i = 0; i < 30; ++i) sent.push_back(sender.next_key(bob, kApp));
    EXPECT_EQ(sent[29].generation, 29u);

    // Generations jump forward and back. Taking 9 after 29 works because 9 is exactly 20 behind,
    // and each key must equal the sender's key for the same generation.
    const uint32_t order[] = {5, 0, 29, 9, 28, 10, 12, 11};
    for (uint32_t g : order) {
        const RatchetKey got = tree.key_for(bob, kApp, g);
        EXPECT_EQ(got.generation, g);
        EXPECT_EQ(got.key, sent[g].key) << g;
        EXPECT_EQ(got.nonce, sent[g].nonce) << g;
    }
    // The two ratchets of a leaf and the leaves themselves are independent.
    EXPECT_NE(tree.key_for(bob, kHs, 0).key, sent[0].key);
    EXPECT_NE(tree.key_for(alice, kApp, 0).key, sent[0].key);
}

TEST_F(SecretTreeTest, OutOfOrderWindowEdges)
{
    // Literal edges: a window of 20 generations behind the newest one.
    tree.key_for(bob, kApp, 30);
    EXPECT_EQ(tree.key_for(bob, kApp, 10).generation, 10u);  // 20 back: kept
    // Generation 9 is 21 behind 30, one past the window, and everything older is refused too.
    expect_error([&] { tree.key_for(bob, kApp, 9); }, "ratchet generation too old");
    expect_error([&] { tree.key_for(bob, kApp, 0); }, "ratchet generation too old");
    // The window follows the newest generation.
    tree.key_for(bob, kApp, 31);
    // Once the newest generation is 31, generation 10 is 21 behind and refused, while 11 is 20
    // behind and kept.
    expect_error([&] { tree.key_for(bob, kApp, 10); }, "ratchet generation too old");
    EXPECT_EQ(tree.key_for(bob, kApp, 11).generation, 11u);
}

TEST_F(SecretTreeTest, ForwardDistanceEdges)
{
    EXPECT_EQ(tree.key_for(bob, kApp, 1000).generation, 1000u);  // fresh ratchet: 1000 ahead is accepted
    // Alice's application ratchet is still fresh, so its next generation is 0 and 1001 is one past
    // the limit.
    expect_error([&] { tree.key_for(alice, kApp, 1001); }, "ratchet generation too far ahead");
    // Measured from the ratchet's next generation (6), not from zero.
    tree.key_for(alice, kHs, 5);
    // Generation 1007 is 1001 past the next generation 6, while 1006 is exactly 1000 past it.
    expect_error([&] { tree.key_for(alice, kHs, 1007); }, "ratchet generation too far ahead");
    EXPECT_EQ(tree.key_for(alice, kHs, 1006).generation, 1006u);
    // A refused generation leaves the ratchet usable.
    EXPECT_EQ(tree.key_for(alice, kApp, 0).generation, 0u);
}

TEST_F(SecretTreeTest, ConsumedKeysAreRefused)
{
    // Jumping to 3 keeps generations 0 to 2 for late messages, and generation 1 can then be used
    // once.
    tree.key_for(bob, kApp, 3);
    expect_error([&] { tree.key_for(bob, kApp, 3); }, "ratchet key already used");
    tree.key_for(bob, kApp, 1);
    expect_error([&] { tree.key_for(bob, kApp, 1); }, "ratchet key already used");
    // The sender's own keys are used up as they are handed out.
    const RatchetKey mine = tree.next_key(alice, kHs);
    EXPECT_EQ(mine.generation, 0u);
    EXPECT_EQ(tree.next_key(alice, kHs).generation, 1u);
    expect_error([&] { tree.key_for(alice, kHs, 0); }, "ratchet key already used");
}

TEST_F(SecretTreeTest, ConsumedSecretsLeaveTheState)
{
    SecretTree sender(secret, 4);
    const RatchetKey first = sender.next_key(bob, kApp);
    const RatchetKey second = sender.next_key(bob, kApp);
    // Before any derivation, the root secret is present in the encoded state.
    const Bytes before = tree.encode();
    EXPECT_TRUE(contains(before, secret));
    tree.key_for(bob, kApp, 0);
    const Bytes after = tree.encode();
    // After one key is derived, the root secret and the consumed generation-0 key are both gone
    // from the state.
    EXPECT_FALSE(contains(after, secret)) << "the root secret outlived its derivation";
    EXPECT_FALSE(contains(after, first.key)) << "a used key stayed in the state";
    tree.key_for(bob, kApp, 2);
    // Jumping to 2 skips generation 1, whose key must stay in the state.
    EXPECT_TRUE(contains(tree.encode(), second.key)) << "a skipped key must stay for a late message";
}

TEST_F(SecretTreeTest, LeafOutsideTheTree)
{
    // A four-leaf tree holds leaves 0 to 3. A size of zero and a 16-byte secret are both refused
    // at construction.
    expect_error([&] { tree.key_for(LeafIndex(4), kApp, 0); }, "leaf index outside the secret tree");
    expect_error([&] { tree.next_key(LeafIndex(4), kApp); }, "leaf index outside the secret tree");
    expect_error([&] { SecretTree(secret, 0); }, "invalid secret tree size");
    expect_error([&] { SecretTree(Bytes(16, 1), 2); }, "invalid encryption secret");
}

TEST_F(SecretTreeTest, SingleLeafTreeUsesTheRootAsLeaf)
{
    // RFC 9420 §9: with one leaf the encryption secret is the leaf secret.
    SecretTree one(secret, 1);
    // The handshake secret is expanded straight from the encryption secret with no tree descent,
    // and key generation 0 derives from it.
    const Bytes handshake_secret = crypto::expand_with_label(secret, "handshake", {}, crypto::kHashLen);
    EXPECT_EQ(one.key_for(alice, kHs, 0).key, crypto::derive_tree_secret(handshake_secret, "key", 0, 16));
    EXPECT_EQ(SecretTree(secret, 1).next_key(alice, kApp).nonce, one.key_for(alice, kApp, 0).nonce);
}

TEST_F(SecretTreeTest, EncodeDecodeRoundTripKeepsEveryState)
{
    // Receiving 25 first keeps generations 5 to 24, since the window reaches 20 back. Generation 7
    // is then consumed, so the state has a gap that must survive encoding.
    tree.key_for(bob, kApp, 25);  // retains 5..24
    tree.key_for(bob, kApp, 7);   // uses one retained key
    tree.next_key(alice, kHs);    // own ratchet moves
    const Bytes encoded = tree.encode();
    SecretTree copy = SecretTree::decode(encoded);
    EXPECT_EQ(copy.encode(), encoded);
    EXPECT_EQ(copy.leaf_count(), 4u);

    // Both copies behave the same from here on.
    for (SecretTree* t : {&tree, &copy}) {
        // In both trees 7 is still consumed, 4 still lies outside the window, and alice's
        // handshake ratchet continues at 1.
        expect_error([&] { t->key_for(bob, kApp, 7); }, "ratchet key already used");
        expect_error([&] { t->key_for(bob, kApp, 4); }, "ratchet generation too old");
        EXPECT_EQ(t->next_key(alice, kHs).generation, 1u);
    }
    // Generation 6 is still retained in both trees, and leaf 3, never touched before, derives the
    // same key on first use.
    EXPECT_EQ(copy.key_for(bob, kApp, 6).key, tree.key_for(bob, kApp, 6).key);
    EXPECT_EQ(copy.key_for(LeafIndex(3), kHs, 0).key, tree.key_for(LeafIndex(3), kHs, 0).key);
}

TEST_F(SecretTreeTest, DecodeRefusesMalformedState)
{
    tree.key_for(bob, kApp, 3);
    const Bytes good = tree.encode();
    Bytes wrong_version = good;
    wrong_version[0] = 2;
    Bytes trailing = good;
    trailing.push_back(0);
    const Bytes truncated(good.begin(), good.end() - 1);

    // Layout: version byte 1, a u32 leaf count, a vector of node index and secret pairs, then an
    // empty second vector.
    auto encode_nodes = [](uint32_t leaves, std::vector<std::pair<uint32_t, size_t>> nodes) {
        tls::Writer w;
        w.u8(1);
        w.u32(leaves);
        w.vector([&](tls::Writer& v) {
            for (auto [index, len] : nodes) {
                v.u32(index);
                v.opaque(Bytes(len, 1));
            }
        });
        w.vector([](tls::Writer&) {});
        return w.take();
    };

    struct Case {
        const char* name;
        Bytes data;
        const char* what;
    };
    // A four-leaf tree has nodes 0 to 6, so node 7 is outside. Node 3 is the root and covers node
    // 1, so the two overlap. A 31-byte secret is refused.
    const Case cases[] = {
        {"version", wrong_version, "unsupported secret tree version"},
        {"trailing", trailing, "trailing bytes"},
        {"truncated", truncated, "truncated input"},
        {"no leaves", encode_nodes(0, {}), "invalid secret tree encoding"},
        {"node outside", encode_nodes(4, {{7, 32}}), "invalid secret tree encoding"},
        {"short secret", encode_nodes(4, {{3, 31}}), "invalid secret tree encoding"},
        {"overlapping", encode_nodes(4, {{1, 32}, {3, 32}}), "invalid secret tree encoding"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_error([&] { SecretTree::decode(c.data); }, c.what);
    }
    // Nodes 1 and 5 root separate halves of the four-leaf tree, so they are accepted.
    EXPECT_NO_THROW(SecretTree::decode(encode_nodes(4, {{1, 32}, {5, 32}})));
}

}  // namespace
}  // namespace mls
