// RFC 9420 tree-operations, tree-validation and treekem vectors.
#include "mls/codec.h"
#include "mls/crypto.h"
#include "mls/group_context.h"
#include "mls/proposal.h"
#include "mls/ratchet_tree.h"
#include "mls/treekem.h"

#include "../vectors.h"

#include <gtest/gtest.h>

#include <set>

namespace mls {
namespace {

using test::hex_field;
using test::load_vectors;

// Each tree-operations case decodes a starting tree, checks its hash, applies one Add, Remove or
// Update, then requires the re-encoded tree and its new hash to match. Checking the hash first
// tells a decode or hashing fault apart from a faulty operation.
TEST(TreeOperations, EveryVectorApplies)
{
    const auto vectors = load_vectors("tree-operations.json");
    int index = 0;
    for (const auto& v : vectors) {
        // index is incremented inside the trace, so each failure names its zero-based case, and
        // after the loop it holds the number of cases visited.
        SCOPED_TRACE("case " + std::to_string(index++));
        RatchetTree tree = RatchetTree::decode(hex_field(v, "tree_before"));
        EXPECT_EQ(tree.tree_hash(), hex_field(v, "tree_hash_before"));
        const Proposal proposal = decode<Proposal>(hex_field(v, "proposal"));
        // The sender is read for every case but used only by Update, which replaces the sender's
        // own leaf; Add and Remove carry their target in the proposal.
        const uint32_t sender = v.at("proposal_sender").get<uint32_t>();
        if (const Add* add = proposal.get<Add>()) {
            // Only the leaf node is taken from the key package; add_leaf decides where it lands.
            tree.add_leaf(add->key_package.leaf_node);
        } else if (const Remove* remove = proposal.get<Remove>()) {
            tree.remove_leaf(remove->removed);
        } else if (const Update* update = proposal.get<Update>()) {
            tree.update_leaf(sender, update->leaf_node);
        } else {
            // FAIL returns from the whole test function, so an unknown proposal type skips the
            // remaining cases and report_cases.
            FAIL() << "unexpected proposal type";
        }
        // Hex strings are compared so a mismatch prints readable encodings.
        EXPECT_EQ(to_hex(tree.encode()), to_hex(hex_field(v, "tree_after")));
        EXPECT_EQ(tree.tree_hash(), hex_field(v, "tree_hash_after"));
    }
    test::report_cases("tree-operations.json", static_cast<size_t>(index), vectors.size());
}

// Each tree-validation case checks the resolution and tree hash of every node against the vector.
// The hash goes through both node_hash and the batch all_node_hashes, so the two routes must
// agree; the parent hashes and full validation against the group id must then pass.
TEST(TreeValidation, ResolutionsHashesParentHashesAndSignatures)
{
    const auto vectors = load_vectors("tree-validation.json");
    int index = 0;
    for (const auto& v : vectors) {
        SCOPED_TRACE("case " + std::to_string(index++));
        const RatchetTree tree = RatchetTree::decode(hex_field(v, "tree"));
        const Bytes group_id = hex_field(v, "group_id");
        const auto& resolutions = v.at("resolutions");
        const auto& hashes = v.at("tree_hashes");
        // Stops the test if the vector's resolution list does not have one entry per node, before
        // resolutions[i] is indexed up to node_count.
        ASSERT_EQ(resolutions.size(), tree.node_count());
        // all is computed once outside the loop, and all[i] must equal the single-node hash at the
        // same index.
        const auto all = tree.all_node_hashes();
        for (uint32_t i = 0; i < tree.node_count(); ++i) {
            // Resolutions are compared as ordered lists of node indices, so order matters as well
            // as membership.
            EXPECT_EQ(tree.resolution(i), resolutions[i].get<std::vector<uint32_t>>()) << "node " << i;
            EXPECT_EQ(to_hex(tree.node_hash(i)), hashes[i].get<std::string>()) << "node " << i;
            EXPECT_EQ(to_hex(all[i]), hashes[i].get<std::string>()) << "node " << i;
        }
        EXPECT_TRUE(tree.parent_hashes_valid());
        EXPECT_NO_THROW(tree.validate(group_id));
    }
    test::report_cases("tree-validation.json", static_cast<size_t>(index), vectors.size());
}

// Only the last validation case is used. It starts valid, validate must throw for a group id one
// byte longer, and after one parent's key is replaced both the parent-hash check and validate must
// fail.
TEST(TreeValidation, TamperedTreesAreRefused)
{
    const auto vectors = load_vectors("tree-validation.json");
    const auto& v = vectors.back();
    const Bytes group_id = hex_field(v, "group_id");
    RatchetTree tree = RatchetTree::decode(hex_field(v, "tree"));

    // A leaf signed for another group.
    Bytes other_group = group_id;
    // Appending a byte always gives an id unequal to the original, whatever its length.
    other_group.push_back(0);
    EXPECT_THROW(tree.validate(other_group), Error);

    // A parent key swapped breaks the parent-hash chain.
    for (uint32_t n = 1; n < tree.node_count(); n += 2) {
        if (ParentNode* p = tree.parent_mut(n)) {
            // A freshly generated key is practically certain to differ from the stored one, so the
            // parent really changes.
            p->encryption_key = crypto::HpkeKeyPair::generate().public_key;
            break;
        }
    }
    EXPECT_FALSE(tree.parent_hashes_valid());
    EXPECT_THROW(tree.validate(group_id), Error);
}

// treekem.json: decrypting given paths with every member's private state,
// and a fresh path of our own that every member decrypts.
TEST(TreeKem, PathsDecryptForEveryMember)
{
    const auto vectors = load_vectors("treekem.json");
    int index = 0;
    for (const auto& v : vectors) {
        SCOPED_TRACE("case " + std::to_string(index++));
        const RatchetTree tree = RatchetTree::decode(hex_field(v, "ratchet_tree"));
        // tree_hash is left out here and filled in per update path, because the context used for
        // decryption must carry the hash of the tree after the merge.
        GroupContext ctx;
        ctx.group_id = hex_field(v, "group_id");
        ctx.epoch = v.at("epoch").get<uint64_t>();
        ctx.confirmed_transcript_hash = hex_field(v, "confirmed_transcript_hash");

        // Each member's keys are indexed by node: the leaf key sits at node 2 * leaf and each
        // path-secret key at its parent node, so leaf 3 stores its key at node 6.
        std::map<uint32_t, TreePrivateKeys> privates;
        std::map<uint32_t, Bytes> signature_keys;
        for (const auto& lp : v.at("leaves_private")) {
            const uint32_t leaf = lp.at("index").get<uint32_t>();
            TreePrivateKeys keys;
            keys.keys[2 * leaf] = hex_field(lp, "encryption_priv");
            for (const auto& ps : lp.at("path_secrets")) {
                const uint32_t node = ps.at("node").get<uint32_t>();
                // The public half derived from each path secret must equal the key already at that
                // parent, proving the vector's secret matches the tree before it is used.
                auto kp = node_key_pair(hex_field(ps, "path_secret"));
                // ASSERT stops the test before parent(node) is dereferenced on a blank node.
                ASSERT_FALSE(tree.blank(node));
                EXPECT_EQ(kp.public_key, tree.parent(node)->encryption_key);
                keys.keys[node] = kp.private_key;
            }
            // The leaf's private key must reproduce the public key published in its leaf.
            EXPECT_EQ(crypto::hpke_public_key(keys.keys[2 * leaf]), tree.leaf(leaf)->encryption_key);
            privates[leaf] = std::move(keys);
            signature_keys[leaf] = hex_field(lp, "signature_priv");
        }

        for (const auto& up : v.at("update_paths")) {
            const uint32_t sender = up.at("sender").get<uint32_t>();
            SCOPED_TRACE("sender " + std::to_string(sender));
            const UpdatePath path = decode<UpdatePath>(hex_field(up, "update_path"));
            // Each path is merged into a fresh copy, so paths from different senders all start
            // from the original tree.
            RatchetTree merged = tree;
            merge_update_path(merged, sender, path);
            EXPECT_EQ(merged.tree_hash(), hex_field(up, "tree_hash_after"));
            GroupContext provisional = ctx;
            provisional.tree_hash = merged.tree_hash();
            const Bytes context = encode(provisional);
            const auto& expected_secrets = up.at("path_secrets");
            // Every member except the sender decrypts using a copy of its keys, so whatever
            // decrypt_update_path does with its key-set argument leaves privates unchanged for the
            // next path.
            for (auto& [leaf, keys] : privates) {
                if (leaf == sender) continue;
                TreePrivateKeys copy = keys;
                auto out = decrypt_update_path(merged, sender, leaf, path, context, {}, copy);
                // Receivers recover different first path secrets, taken from the vector by leaf
                // index, yet all must reach the same commit secret.
                EXPECT_EQ(to_hex(out.first_path_secret), expected_secrets[leaf].get<std::string>()) << "leaf " << leaf;
                EXPECT_EQ(out.commit_secret, hex_field(up, "commit_secret"));
            }

            // Our own path from the same sender.
            RatchetTree ours = tree;
            // sender_keys starts empty and gets whatever private keys create_update_path produces.
            TreePrivateKeys sender_keys;
            LeafNode leaf = *tree.leaf(sender);
            // The callback encodes the context from the tree it is handed, so the context follows
            // whatever tree create_update_path passes in; receivers later reuse it as
            // created.context.
            auto created = create_update_path(
                ours, sender, leaf, ctx.group_id, signature_keys[sender], {},
                [&](const RatchetTree& t) {
                    GroupContext c = ctx;
                    c.tree_hash = t.tree_hash();
                    return encode(c);
                },
                sender_keys);
            // The sender's own tree must already have consistent parent hashes once the path is
            // created.
            EXPECT_TRUE(ours.parent_hashes_valid());
            RatchetTree theirs = tree;
            merge_update_path(theirs, sender, created.path);
            // Merging the created path into another copy must reproduce the sender's tree, as
            // measured by tree hash.
            EXPECT_EQ(theirs.tree_hash(), ours.tree_hash());
            for (auto& [l, keys] : privates) {
                if (l == sender) continue;
                TreePrivateKeys copy = keys;
                // Receivers decrypt under created.context rather than a rebuilt context, so it
                // must be the exact context the path was encrypted under.
                auto out = decrypt_update_path(theirs, sender, l, created.path, created.context, {}, copy);
                EXPECT_EQ(out.commit_secret, created.commit_secret) << "leaf " << l;
            }
        }
    }
    test::report_cases("treekem.json", static_cast<size_t>(index), vectors.size());
}

}  // namespace
}  // namespace mls
