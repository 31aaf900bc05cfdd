/*
 * Encodes and decodes Welcome messages and the secrets they carry for each new member. Each bundle
 * holds a joiner secret, an optional path secret behind a presence byte, and a list of pre-shared
 * key IDs. Each encrypted bundle is tagged with the new member's key package reference, which find
 * matches against.
 */
#include "mls/welcome.h"

#include "mls/codec.h"

#include <algorithm>

namespace mls {

void GroupSecrets::encode(tls::Writer& w) const
{
    w.opaque(joiner_secret);
    w.optional(path_secret.has_value(), [&](tls::Writer& body) { body.opaque(*path_secret); });
    codec::write_list(w, psks);
}

GroupSecrets GroupSecrets::decode(tls::Reader& r)
{
    GroupSecrets gs;
    gs.joiner_secret = r.opaque();
    // The path secret is read only when the presence byte is 1; present throws on any value other
    // than 0 or 1.
    if (r.present()) gs.path_secret = r.opaque();
    gs.psks = codec::read_list<PreSharedKeyID>(r);
    return gs;
}

void EncryptedGroupSecrets::encode(tls::Writer& w) const
{
    w.opaque(new_member);
    encrypted_group_secrets.encode(w);
}

EncryptedGroupSecrets EncryptedGroupSecrets::decode(tls::Reader& r)
{
    EncryptedGroupSecrets e;
    e.new_member = r.opaque();
    e.encrypted_group_secrets = HPKECiphertext::decode(r);
    return e;
}

const EncryptedGroupSecrets* Welcome::find(ByteView key_package_ref) const
{
    for (const auto& s : secrets)
        if (std::ranges::equal(s.new_member, key_package_ref)) return &s;
    return nullptr;
}

void Welcome::encode(tls::Writer& w) const
{
    w.u16(cipher_suite);
    codec::write_list(w, secrets);
    w.opaque(encrypted_group_info);
}

Welcome Welcome::decode(tls::Reader& r)
{
    Welcome wm;
    wm.cipher_suite = r.u16();
    wm.secrets = codec::read_list<EncryptedGroupSecrets>(r);
    wm.encrypted_group_info = r.opaque();
    return wm;
}

}  // namespace mls
