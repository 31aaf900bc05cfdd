/*
 * Encodes, signs and verifies a GroupInfo. The signed bytes are the group context, extensions,
 * confirmation tag and signer index, which encode_content writes. Sign and verify_signature both
 * rebuild those bytes through to_be_signed under the "GroupInfoTBS" label, and the wire form adds
 * the signature after them.
 */
#include "mls/group_info.h"

#include "mls/crypto.h"

namespace mls {

void GroupInfo::encode_content(tls::Writer& w) const
{
    group_context.encode(w);
    extensions.encode(w);
    w.opaque(confirmation_tag);
    w.u32(signer);
}

Bytes GroupInfo::to_be_signed() const
{
    tls::Writer w;
    encode_content(w);
    return w.take();
}

void GroupInfo::sign(ByteView signature_private_key)
{
    signature = crypto::sign_with_label(signature_private_key, "GroupInfoTBS", to_be_signed());
}

bool GroupInfo::verify_signature(ByteView signer_public_key) const
{
    return crypto::verify_with_label(signer_public_key, "GroupInfoTBS", to_be_signed(), signature);
}

void GroupInfo::encode(tls::Writer& w) const
{
    encode_content(w);
    w.opaque(signature);
}

// Reads the fields in the order encode wrote them, with the signature last.
GroupInfo GroupInfo::decode(tls::Reader& r)
{
    GroupInfo gi;
    gi.group_context = GroupContext::decode(r);
    gi.extensions = ExtensionList::decode(r);
    gi.confirmation_tag = r.opaque();
    gi.signer = r.u32();
    gi.signature = r.opaque();
    return gi;
}

}  // namespace mls
