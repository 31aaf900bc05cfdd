#pragma once
// RFC 9420 §7.1 ParentNode and the §12.4.3.3 ratchet_tree extension body:
// the nodes of the array representation, blanks as empty optionals.
#include "mls/box.h"
#include "mls/leaf_node.h"

#include <optional>
#include <variant>
#include <vector>

namespace mls {

struct ParentNode {
    Bytes encryption_key;
    Bytes parent_hash;
    std::vector<uint32_t> unmerged_leaves;

    void encode(tls::Writer& w) const;
    static ParentNode decode(tls::Reader& r);
    bool operator==(const ParentNode&) const = default;
};

enum class NodeType : uint8_t { leaf = 1, parent = 2 };

struct Node {
    // Boxed: a blank entry costs one input byte, so a node slot stays small.
    std::variant<Box<LeafNode>, Box<ParentNode>> value;

    NodeType node_type() const { return value.index() == 0 ? NodeType::leaf : NodeType::parent; }
    const LeafNode* leaf() const
    {
        const auto* boxed = std::get_if<Box<LeafNode>>(&value);
        return boxed ? boxed->get() : nullptr;
    }
    const ParentNode* parent() const
    {
        const auto* boxed = std::get_if<Box<ParentNode>>(&value);
        return boxed ? boxed->get() : nullptr;
    }
    const Bytes& encryption_key() const { return leaf() ? leaf()->encryption_key : parent()->encryption_key; }

    void encode(tls::Writer& w) const;
    static Node decode(tls::Reader& r);
    bool operator==(const Node&) const = default;
};

// optional<Node> ratchet_tree<V>. Decoding checks what the wire form alone
// shows: leaves at even and parents at odd positions, and a non-blank last
// node (trailing blanks are never sent). Padding out to a full tree is the
// tree's business.
struct RatchetTreeNodes {
    std::vector<std::optional<Node>> nodes;

    void encode(tls::Writer& w) const;
    static RatchetTreeNodes decode(tls::Reader& r);
    bool operator==(const RatchetTreeNodes&) const = default;
};

}  // namespace mls
