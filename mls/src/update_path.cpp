/*
 * Encodes and decodes a committer's update path. Each path node carries a public key and a list of
 * HPKE ciphertexts. The whole path is the committer's new leaf followed by the list of path nodes.
 * Decoders read fields in the same order the encoders write them.
 */
#include "mls/update_path.h"

#include "mls/codec.h"

namespace mls {

void HPKECiphertext::encode(tls::Writer& w) const
{
    w.opaque(kem_output);
    w.opaque(ciphertext);
}

HPKECiphertext HPKECiphertext::decode(tls::Reader& r)
{
    HPKECiphertext c;
    c.kem_output = r.opaque();
    c.ciphertext = r.opaque();
    return c;
}

void UpdatePathNode::encode(tls::Writer& w) const
{
    w.opaque(encryption_key);
    codec::write_list(w, encrypted_path_secret);
}

UpdatePathNode UpdatePathNode::decode(tls::Reader& r)
{
    UpdatePathNode n;
    n.encryption_key = r.opaque();
    n.encrypted_path_secret = codec::read_list<HPKECiphertext>(r);
    return n;
}

void UpdatePath::encode(tls::Writer& w) const
{
    leaf_node.encode(w);
    codec::write_list(w, nodes);
}

UpdatePath UpdatePath::decode(tls::Reader& r)
{
    UpdatePath p;
    p.leaf_node = LeafNode::decode(r);
    p.nodes = codec::read_list<UpdatePathNode>(r);
    return p;
}

}  // namespace mls
