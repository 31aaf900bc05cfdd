/*
 * Runs the tree-based key exchange over a ratchet tree. A committer blanks its direct path, fills
 * the filtered direct path with keys from a chain of path secrets, and encrypts each level's
 * secret to the resolution of the matching copath node. A receiver first merges the new public
 * keys and checks the parent hash. It then decrypts the one secret addressed to its subtree and
 * derives the rest of the chain, checking each key against the path. TreePrivateKeys maps node
 * indices to private keys and is rewritten by these steps; prune drops entries that no longer
 * match the tree.
 */
#include "mls/treekem.h"

#include "mls/crypto.h"
#include "mls/tls.h"
#include "tree_index.h"

#include <algorithm>

namespace mls {
namespace tm = tree_index;

namespace {

const Bytes& node_public_key(const RatchetTree& tree, uint32_t node)
{
    // Even indices are leaves stored by leaf number, so node 6 reads leaf 3; odd indices are
    // parents.
    if (node % 2 == 0) return tree.leaf(node / 2)->encryption_key;
    return tree.parent(node)->encryption_key;
}

bool in_subtree(uint32_t node, uint32_t top)
{
    // This is the same span test as tree_math::in_subtree on plain integers: a top at level k
    // covers 2^k - 1 indices on each side.
    const uint64_t half = (uint64_t{1} << tm::level(top)) - 1;
    return node + half >= top && node <= top + half;
}

}  // namespace

crypto::HpkeKeyPair node_key_pair(ByteView path_secret)
{
    return crypto::HpkeKeyPair::derive(crypto::derive_secret(path_secret, "node"));
}

void TreePrivateKeys::prune(const RatchetTree& tree)
{
    std::erase_if(keys, [&](const auto& entry) {
        const uint32_t node = entry.first;
        if (node >= tree.node_count() || tree.blank(node)) return true;
        // A key is kept only if its node is in range and not blank, and hpke_public_key of the
        // stored key still equals the tree's public key.
        return node_public_key(tree, node) != crypto::hpke_public_key(entry.second);
    });
}

void TreePrivateKeys::encode(tls::Writer& w) const
{
    w.vector([&](tls::Writer& body) {
        for (const auto& [node, key] : keys) {
            body.u32(node);
            body.opaque(key);
        }
    });
}

TreePrivateKeys TreePrivateKeys::decode(tls::Reader& r)
{
    TreePrivateKeys out;
    r.each([&](tls::Reader& body) {
        const uint32_t node = body.u32();
        // If a node index repeats, the last key read wins.
        out.keys[node] = body.opaque();
    });
    return out;
}

void TreePrivateKeys::implant(const RatchetTree& tree, uint32_t node, Bytes path_secret)
{
    const uint32_t n = tree.leaf_count();
    std::vector<uint32_t> chain{node};
    for (uint32_t a : tm::direct_path(node, n)) chain.push_back(a);
    bool first = true;
    // The secret advances only at non-blank ancestors, so blank nodes use no derivation step.
    // Example: for node 0 with direct path [1,3] and node 1 blank, the given secret keys 0 and its
    // single successor keys 3.
    for (uint32_t a : chain) {
        if (tree.blank(a)) {
            if (first) throw Error("path secret is for a blank node");
            continue;
        }
        if (!first) path_secret = crypto::derive_secret(path_secret, "path");
        first = false;
        auto kp = node_key_pair(path_secret);
        // A mismatch throws, but keys already stored for lower nodes in the chain stay in the map.
        if (kp.public_key != node_public_key(tree, a)) throw Error("path secret does not match the tree");
        keys[a] = std::move(kp.private_key);
    }
}

CreatedPath create_update_path(RatchetTree& tree, uint32_t leaf, LeafNode new_leaf, ByteView group_id,
                               ByteView signature_private_key, const std::set<uint32_t>& excluded,
                               const ContextForTree& context, TreePrivateKeys& keys)
{
    CreatedPath out;
    const auto path = tree.filtered_direct_path(leaf);
    // Both lists are taken before the tree is changed. Entry i of the copath is paired with entry
    // i of the path below.
    const auto copath = tree.filtered_copath(leaf);

    tree.blank_direct_path(leaf);
    auto leaf_keys = crypto::HpkeKeyPair::generate();
    out.leaf_private_key = leaf_keys.private_key;

    Bytes secret = crypto::random_bytes(crypto::kHashLen);
    std::vector<Bytes> secrets;
    std::map<uint32_t, Bytes> new_keys;
    // Example with two path nodes: random s0 keys the first node and s1 = derive(s0, "path") keys
    // the second. derive(s1, "path") is then the commit secret. With an empty path, the random
    // secret itself is the commit secret.
    for (uint32_t node : path) {
        auto kp = node_key_pair(secret);
        ParentNode p;
        p.encryption_key = kp.public_key;
        tree.set_parent(node, std::move(p));
        new_keys[node] = std::move(kp.private_key);
        out.path_secrets[node] = secret;
        secrets.push_back(secret);
        secret = crypto::derive_secret(secret, "path");
    }
    out.commit_secret = secret;

    new_leaf.encryption_key = leaf_keys.public_key;
    new_leaf.leaf_node_source = LeafNodeSource::commit;
    // Parent hashes are computed only after every new parent key is set. The leaf is then signed
    // over the result and stored.
    new_leaf.parent_hash = tree.set_path_parent_hashes(leaf);
    sign_leaf(new_leaf, group_id, leaf, signature_private_key);
    tree.set_leaf(leaf, new_leaf);

    // The context is taken after the new leaf is in the tree, so the ciphertexts are bound to the
    // final tree state.
    out.context = context(tree);
    out.path.leaf_node = std::move(new_leaf);
    for (size_t i = 0; i < path.size(); ++i) {
        UpdatePathNode node;
        node.encryption_key = tree.parent(path[i])->encryption_key;
        // Each secret is encrypted once per resolution node not in excluded. Ciphertexts follow
        // resolution order, which decrypt_update_path relies on to pair index j with res[j].
        for (uint32_t r : tree.resolution(copath[i], excluded)) {
            auto ct = crypto::encrypt_with_label(node_public_key(tree, r), "UpdatePathNode", out.context, secrets[i]);
            node.encrypted_path_secret.push_back(HPKECiphertext{std::move(ct.kem_output), std::move(ct.ciphertext)});
        }
        out.path.nodes.push_back(std::move(node));
    }

    // All earlier private keys are discarded; only the new leaf key at node 2*leaf and the new
    // path keys remain.
    keys.keys.clear();
    keys.keys[2 * leaf] = out.leaf_private_key;
    for (auto& [node, key] : new_keys) keys.keys[node] = std::move(key);
    return out;
}

void merge_update_path(RatchetTree& tree, uint32_t sender, const UpdatePath& path)
{
    const auto fdp = tree.filtered_direct_path(sender);
    // A wrong length is rejected before the tree is touched.
    if (path.nodes.size() != fdp.size()) throw Error("update path has the wrong length");
    tree.blank_direct_path(sender);
    for (size_t i = 0; i < fdp.size(); ++i) {
        ParentNode p;
        p.encryption_key = path.nodes[i].encryption_key;
        tree.set_parent(fdp[i], std::move(p));
    }
    const Bytes expected = tree.set_path_parent_hashes(sender);
    // The parent hash recomputed from the merged keys must equal the one in the committer's leaf.
    // The leaf is stored only if the check passes.
    if (path.leaf_node.parent_hash != expected) throw Error("committer's parent hash is invalid");
    tree.set_leaf(sender, path.leaf_node);
}

DecryptedPath decrypt_update_path(const RatchetTree& tree, uint32_t sender, uint32_t own_leaf, const UpdatePath& path,
                                  ByteView context, const std::set<uint32_t>& excluded, TreePrivateKeys& keys)
{
    const auto fdp = tree.filtered_direct_path(sender);
    const auto copath = tree.filtered_copath(sender);
    const uint32_t own_node = 2 * own_leaf;
    for (size_t i = 0; i < fdp.size(); ++i) {
        // Only a copath node whose subtree holds this member's leaf carries a readable ciphertext.
        // The first such level is the only one tried, since its body always returns or throws.
        if (!in_subtree(own_node, copath[i])) continue;
        const auto res = tree.resolution(copath[i], excluded);
        if (res.size() != path.nodes[i].encrypted_path_secret.size())
            throw Error("update path has the wrong number of ciphertexts");
        for (size_t j = 0; j < res.size(); ++j) {
            auto key = keys.keys.find(res[j]);
            // Resolution nodes without a held private key are skipped, and the first one held is
            // used to decrypt.
            if (key == keys.keys.end()) continue;
            const auto& ct = path.nodes[i].encrypted_path_secret[j];
            Bytes secret = crypto::decrypt_with_label(key->second, "UpdatePathNode", context,
                                                      crypto::HpkeCiphertext{ct.kem_output, ct.ciphertext});
            DecryptedPath out;
            out.first_path_secret = secret;
            // Derive up the rest of the filtered direct path.
            std::map<uint32_t, Bytes> derived;
            // Derivation runs from level i upward, checking each step against the committer's
            // published key. The secret left after the last level is the commit secret.
            for (size_t k = i; k < fdp.size(); ++k) {
                auto kp = node_key_pair(secret);
                if (kp.public_key != path.nodes[k].encryption_key)
                    throw Error("path secret does not match the committer's public key");
                derived[fdp[k]] = std::move(kp.private_key);
                secret = crypto::derive_secret(secret, "path");
            }
            out.commit_secret = std::move(secret);
            for (auto& [node, priv] : derived) keys.keys[node] = std::move(priv);
            // Prune then drops keys for nodes that the merged path blanked or replaced.
            keys.prune(tree);
            return out;
        }
        // Reached when this member holds no key for any node in the resolution that covers it.
        throw Error("no private key to decrypt the update path");
    }
    throw Error("update path does not cover this member");
}

}  // namespace mls
