#pragma once
// RFC 9420 §12.4.3 GroupInfo.
#include "mls/group_context.h"

namespace mls {

struct GroupInfo {
    GroupContext group_context;
    ExtensionList extensions;
    Bytes confirmation_tag;
    uint32_t signer = 0;
    Bytes signature;

    // GroupInfoTBS: every field above the signature.
    Bytes to_be_signed() const;
    // SignWithLabel "GroupInfoTBS"; the key is that of leaf `signer`.
    void sign(ByteView signature_private_key);
    bool verify_signature(ByteView signer_public_key) const;

    void encode(tls::Writer& w) const;
    static GroupInfo decode(tls::Reader& r);
    bool operator==(const GroupInfo&) const = default;

private:
    void encode_content(tls::Writer& w) const;
};

}  // namespace mls
