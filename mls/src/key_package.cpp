/*
 * Serializes, signs and checks a KeyPackage. encode_content writes every field except the
 * signature, and the same bytes feed both sign and verify_signature under the "KeyPackageTBS"
 * label. encode appends the signature, and decode reads the fields back in the same order.
 */
#include "mls/key_package.h"

#include "mls/codec.h"
#include "mls/crypto.h"

namespace mls {

void KeyPackage::encode_content(tls::Writer& w) const
{
    w.u16(version);
    w.u16(cipher_suite);
    w.opaque(init_key);
    leaf_node.encode(w);
    extensions.encode(w);
}

Bytes KeyPackage::to_be_signed() const
{
    tls::Writer w;
    encode_content(w);
    return w.take();
}

void KeyPackage::sign(ByteView signature_private_key)
{
    signature = crypto::sign_with_label(signature_private_key, "KeyPackageTBS", to_be_signed());
}

bool KeyPackage::verify_signature() const
{
    return crypto::verify_with_label(leaf_node.signature_key, "KeyPackageTBS", to_be_signed(), signature);
}

// The reference hashes the full encoding, signature included, so re-signing a package gives it a
// new reference.
Bytes KeyPackage::ref() const { return crypto::key_package_ref(mls::encode(*this)); }

void KeyPackage::encode(tls::Writer& w) const
{
    encode_content(w);
    w.opaque(signature);
}

KeyPackage KeyPackage::decode(tls::Reader& r)
{
    KeyPackage kp;
    kp.version = r.u16();
    kp.cipher_suite = r.u16();
    kp.init_key = r.opaque();
    kp.leaf_node = LeafNode::decode(r);
    kp.extensions = ExtensionList::decode(r);
    kp.signature = r.opaque();
    return kp;
}

}  // namespace mls
