#pragma once
// RFC 9420 §5.3 Credential. Only basic credentials are supported; x509 and
// unknown types are decoded so that validation can name what it refuses.
#include "mls/protocol.h"

#include <vector>

namespace mls {

struct Credential {
    uint16_t credential_type = credential_type::basic;
    Bytes identity;                   // basic
    std::vector<Bytes> certificates;  // x509: DER certificates, end entity first
    Bytes unknown_body;               // any other type: the vector kept verbatim

    static Credential basic(ByteView identity);
    bool is_basic() const { return credential_type == credential_type::basic; }

    void encode(tls::Writer& w) const;
    static Credential decode(tls::Reader& r);
    bool operator==(const Credential&) const = default;
};

}  // namespace mls
