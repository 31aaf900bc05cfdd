#pragma once
// TreeKEM (RFC 9420 §7.4–§7.6): making an UpdatePath for our own leaf and
// taking in another member's, with the private node keys this member holds.
#include "mls/bytes.h"
#include "mls/ratchet_tree.h"
#include "mls/crypto.h"
#include "mls/tree_nodes.h"
#include "mls/update_path.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>

namespace mls {

// HPKE private keys this member holds: its own leaf and the parent nodes on
// its direct path whose path secrets it learnt.
struct TreePrivateKeys {
    std::map<uint32_t, Bytes> keys;  // node index -> private key

    // Drops every key whose node is blank or carries another public key.
    void prune(const RatchetTree& tree);
    void encode(tls::Writer& w) const;
    static TreePrivateKeys decode(tls::Reader& r);
    // Derives the keys of the path from `node` up along the non-blank
    // ancestors, starting with `path_secret`; each must match the tree.
    void implant(const RatchetTree& tree, uint32_t node, Bytes path_secret);
};

// Provisional GroupContext bytes for a tree (the new tree hash is the only
// part that depends on the path being built).
using ContextForTree = std::function<Bytes(const RatchetTree&)>;

struct CreatedPath {
    UpdatePath path;
    std::map<uint32_t, Bytes> path_secrets;  // node index -> path secret
    Bytes commit_secret;
    Bytes leaf_private_key;
    Bytes context;  // the provisional GroupContext used for encryption
};

// Replaces our leaf with `new_leaf` (source commit, fresh encryption key,
// parent hash, signature) and new keys along its filtered direct path, then
// encrypts each path secret to the copath resolution without `excluded`
// leaves. `tree` comes out as the new tree; `keys` gets the new private keys.
CreatedPath create_update_path(RatchetTree& tree, uint32_t leaf, LeafNode new_leaf, ByteView group_id,
                               ByteView signature_private_key, const std::set<uint32_t>& excluded,
                               const ContextForTree& context, TreePrivateKeys& keys);

// Merges a received path into `tree` (blank, set keys, parent hashes) and
// checks the committer's leaf against the recomputed parent hash.
void merge_update_path(RatchetTree& tree, uint32_t sender, const UpdatePath& path);

struct DecryptedPath {
    Bytes first_path_secret;  // the one that was decrypted
    Bytes commit_secret;
};

// Decrypts the path secret meant for `own_leaf` from a merged path and
// derives the rest; `keys` must still hold the keys of the old tree.
DecryptedPath decrypt_update_path(const RatchetTree& merged_tree, uint32_t sender, uint32_t own_leaf,
                                  const UpdatePath& path, ByteView context, const std::set<uint32_t>& excluded,
                                  TreePrivateKeys& keys);

// node_secret/key pair of a path secret (§7.4).
crypto::HpkeKeyPair node_key_pair(ByteView path_secret);

}  // namespace mls
