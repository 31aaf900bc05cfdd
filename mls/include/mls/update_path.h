/*
 * Wire types of the path a committer sends: its new leaf, and for each path node the new public
 * key with that node's path secret HPKE-encrypted to several recipients.
 */
#pragma once
// RFC 9420 §7.6 UpdatePath.
#include "mls/hpke_ciphertext.h"
#include "mls/leaf_node.h"

#include <vector>

namespace mls {

struct UpdatePathNode {
    Bytes encryption_key;
    std::vector<HPKECiphertext> encrypted_path_secret;

    void encode(tls::Writer& w) const;
    static UpdatePathNode decode(tls::Reader& r);
    bool operator==(const UpdatePathNode&) const = default;
};

struct UpdatePath {
    LeafNode leaf_node;
    std::vector<UpdatePathNode> nodes;

    void encode(tls::Writer& w) const;
    static UpdatePath decode(tls::Reader& r);
    bool operator==(const UpdatePath&) const = default;
};

}  // namespace mls
