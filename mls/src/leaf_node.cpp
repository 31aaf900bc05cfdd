/*
 * Encodes, decodes, signs and verifies a LeafNode with its Capabilities and Lifetime.
 * encode_content writes every field except the signature. Its middle part depends on
 * leaf_node_source: a lifetime for key_package, nothing for update, a parent hash for commit.
 * to_be_signed extends those bytes with the group id and leaf index for non-key-package leaves,
 * and sign and verify_signature both use it. decode mirrors encode field for field.
 */
#include "mls/leaf_node.h"

#include "mls/codec.h"
#include "mls/crypto.h"

namespace mls {

void Capabilities::encode(tls::Writer& w) const
{
    // Five u16 lists in a fixed order; decode must read them back in exactly this order.
    codec::write_u16_list(w, versions);
    codec::write_u16_list(w, cipher_suites);
    codec::write_u16_list(w, extensions);
    codec::write_u16_list(w, proposals);
    codec::write_u16_list(w, credentials);
}

Capabilities Capabilities::decode(tls::Reader& r)
{
    Capabilities c;
    c.versions = codec::read_u16_list(r);
    c.cipher_suites = codec::read_u16_list(r);
    c.extensions = codec::read_u16_list(r);
    c.proposals = codec::read_u16_list(r);
    c.credentials = codec::read_u16_list(r);
    return c;
}

void Lifetime::encode(tls::Writer& w) const
{
    w.u64(not_before);
    w.u64(not_after);
}

Lifetime Lifetime::decode(tls::Reader& r)
{
    Lifetime l;
    l.not_before = r.u64();
    l.not_after = r.u64();
    return l;
}

void LeafNode::encode_content(tls::Writer& w) const
{
    w.opaque(encryption_key);
    w.opaque(signature_key);
    credential.encode(w);
    capabilities.encode(w);
    w.u8(static_cast<uint8_t>(leaf_node_source));
    switch (leaf_node_source) {
    case LeafNodeSource::key_package:
        lifetime.encode(w);
        break;
    case LeafNodeSource::update:
        break;
    case LeafNodeSource::commit:
        w.opaque(parent_hash);
        break;
    }
    extensions.encode(w);
}

Bytes LeafNode::to_be_signed(ByteView group_id, uint32_t leaf_index) const
{
    tls::Writer w;
    encode_content(w);
    // A key_package leaf is signed before it belongs to any group. Leaving out group_id and
    // leaf_index keeps its signature valid wherever it is added.
    if (leaf_node_source != LeafNodeSource::key_package) {
        w.opaque(group_id);
        w.u32(leaf_index);
    }
    return w.take();
}

void LeafNode::sign(ByteView signature_private_key, ByteView group_id, uint32_t leaf_index)
{
    signature = crypto::sign_with_label(signature_private_key, "LeafNodeTBS", to_be_signed(group_id, leaf_index));
}

bool LeafNode::verify_signature(ByteView group_id, uint32_t leaf_index) const
{
    return crypto::verify_with_label(signature_key, "LeafNodeTBS", to_be_signed(group_id, leaf_index), signature);
}

void LeafNode::encode(tls::Writer& w) const
{
    encode_content(w);
    w.opaque(signature);
}

LeafNode LeafNode::decode(tls::Reader& r)
{
    LeafNode n;
    n.encryption_key = r.opaque();
    n.signature_key = r.opaque();
    n.credential = Credential::decode(r);
    n.capabilities = Capabilities::decode(r);
    // The bounds 1 and 3 cover the three sources the switch below handles.
    n.leaf_node_source = static_cast<LeafNodeSource>(codec::read_enum8(r, 1, 3, "leaf node source"));
    switch (n.leaf_node_source) {
    case LeafNodeSource::key_package:
        n.lifetime = Lifetime::decode(r);
        break;
    case LeafNodeSource::update:
        break;
    case LeafNodeSource::commit:
        n.parent_hash = r.opaque();
        break;
    }
    n.extensions = ExtensionList::decode(r);
    // The signature comes last, after the fields that to_be_signed covers.
    n.signature = r.opaque();
    return n;
}

}  // namespace mls
