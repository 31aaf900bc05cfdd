#pragma once
// RFC 9420 §7.2 LeafNode with its Capabilities and Lifetime.
#include "mls/credential.h"
#include "mls/extensions.h"

#include <vector>

namespace mls {

// Unknown and GREASE code points are kept as received (§13.5).
struct Capabilities {
    std::vector<uint16_t> versions;
    std::vector<uint16_t> cipher_suites;
    std::vector<uint16_t> extensions;
    std::vector<uint16_t> proposals;
    std::vector<uint16_t> credentials;

    void encode(tls::Writer& w) const;
    static Capabilities decode(tls::Reader& r);
    bool operator==(const Capabilities&) const = default;
};

struct Lifetime {
    uint64_t not_before = 0;
    uint64_t not_after = 0;

    void encode(tls::Writer& w) const;
    static Lifetime decode(tls::Reader& r);
    bool operator==(const Lifetime&) const = default;
};

enum class LeafNodeSource : uint8_t {
    key_package = 1,
    update = 2,
    commit = 3,
};

struct LeafNode {
    Bytes encryption_key;
    Bytes signature_key;
    Credential credential;
    Capabilities capabilities;
    LeafNodeSource leaf_node_source = LeafNodeSource::key_package;
    Lifetime lifetime;  // key_package source only
    Bytes parent_hash;  // commit source only
    ExtensionList extensions;
    Bytes signature;

    // LeafNodeTBS. The group id and leaf index are bound into the signature
    // for the update and commit sources only.
    Bytes to_be_signed(ByteView group_id = {}, uint32_t leaf_index = 0) const;
    // SignWithLabel "LeafNodeTBS"; verification uses the node's own signature_key.
    void sign(ByteView signature_private_key, ByteView group_id = {}, uint32_t leaf_index = 0);
    bool verify_signature(ByteView group_id = {}, uint32_t leaf_index = 0) const;

    void encode(tls::Writer& w) const;
    static LeafNode decode(tls::Reader& r);
    bool operator==(const LeafNode&) const = default;

private:
    void encode_content(tls::Writer& w) const;
};

}  // namespace mls
