#include "mls/credential.h"

#include "mls/codec.h"

namespace mls {

Credential Credential::basic(ByteView identity)
{
    Credential c;
    c.credential_type = credential_type::basic;
    c.identity = to_bytes(identity);
    return c;
}

void Credential::encode(tls::Writer& w) const
{
    w.u16(credential_type);
    switch (credential_type) {
    case credential_type::basic:
        w.opaque(identity);
        break;
    case credential_type::x509:
        w.vector([&](tls::Writer& body) {
            for (const auto& cert : certificates) body.opaque(cert);
        });
        break;
    default:
        w.opaque(unknown_body);
        break;
    }
}

Credential Credential::decode(tls::Reader& r)
{
    Credential c;
    c.credential_type = r.u16();
    switch (c.credential_type) {
    case credential_type::basic:
        c.identity = r.opaque();
        break;
    case credential_type::x509:
        c.certificates = codec::read_bytes_list(r);
        break;
    default:
        // Every defined credential body is a single vector; an unknown type is
        // read the same way so that validation can name it.
        c.unknown_body = r.opaque();
        break;
    }
    return c;
}

}  // namespace mls
