/*
 * Serializes ratchet tree nodes. Each node is a type byte followed by its leaf or parent body. The
 * tree is one length-prefixed vector whose entries each start with a presence byte, so a blank
 * node takes one byte. Decoding reads the same layout and also requires leaf nodes at even
 * positions, a non-empty tree, and a last entry that is not blank.
 */
#include "mls/tree_nodes.h"

#include "mls/codec.h"

namespace mls {

// A blank node is one byte on the wire.
static_assert(sizeof(std::optional<Node>) <= 32);

void ParentNode::encode(tls::Writer& w) const
{
    w.opaque(encryption_key);
    w.opaque(parent_hash);
    codec::write_u32_list(w, unmerged_leaves);
}

ParentNode ParentNode::decode(tls::Reader& r)
{
    ParentNode p;
    p.encryption_key = r.opaque();
    p.parent_hash = r.opaque();
    p.unmerged_leaves = codec::read_u32_list(r);
    return p;
}

void Node::encode(tls::Writer& w) const
{
    w.u8(static_cast<uint8_t>(node_type()));
    if (const LeafNode* l = leaf())
        l->encode(w);
    else
        parent()->encode(w);
}

Node Node::decode(tls::Reader& r)
{
    // read_enum8 is given the range 1 to 2. Any accepted value other than leaf is decoded as a
    // parent.
    if (static_cast<NodeType>(codec::read_enum8(r, 1, 2, "node type")) == NodeType::leaf) return {LeafNode::decode(r)};
    return {ParentNode::decode(r)};
}

void RatchetTreeNodes::encode(tls::Writer& w) const
{
    w.vector([&](tls::Writer& body) {
        for (const auto& node : nodes) body.optional(node.has_value(), [&](tls::Writer& n) { node->encode(n); });
    });
}

RatchetTreeNodes RatchetTreeNodes::decode(tls::Reader& r)
{
    RatchetTreeNodes tree;
    r.each([&](tls::Reader& body) {
        std::optional<Node> node;
        if (body.present()) {
            node = Node::decode(body);
            // Parity comes from the number of entries read so far, blanks included, so it matches
            // the node's index in the array.
            const bool leaf_position = tree.nodes.size() % 2 == 0;
            if ((node->node_type() == NodeType::leaf) != leaf_position)
                throw DecodeError("ratchet tree node of the wrong type at position "
                                  + std::to_string(tree.nodes.size()));
        }
        tree.nodes.push_back(std::move(node));
    });
    if (tree.nodes.empty()) throw DecodeError("empty ratchet tree");
    if (!tree.nodes.back()) throw DecodeError("ratchet tree ends in a blank node");
    return tree;
}

}  // namespace mls
