#pragma once
// RFC 9420 §10 KeyPackage.
#include "mls/leaf_node.h"

namespace mls {

struct KeyPackage {
    ProtocolVersion version = kMls10;
    CipherSuite cipher_suite = kCipherSuite1;
    Bytes init_key;
    LeafNode leaf_node;
    ExtensionList extensions;
    Bytes signature;

    // KeyPackageTBS: every field above the signature.
    Bytes to_be_signed() const;
    // SignWithLabel "KeyPackageTBS" with the leaf node's signature key.
    void sign(ByteView signature_private_key);
    bool verify_signature() const;
    // KeyPackageRef (RFC 9420 §5.2) of this package as encoded.
    Bytes ref() const;

    void encode(tls::Writer& w) const;
    static KeyPackage decode(tls::Reader& r);
    bool operator==(const KeyPackage&) const = default;

private:
    void encode_content(tls::Writer& w) const;
};

}  // namespace mls
