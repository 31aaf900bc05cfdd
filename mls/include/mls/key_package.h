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

    void encode(tls::Writer& w) const;
    static KeyPackage decode(tls::Reader& r);
    bool operator==(const KeyPackage&) const = default;

private:
    void encode_content(tls::Writer& w) const;
};

} // namespace mls
