/*
 * Creates and checks key packages. generate_key_package builds a package with two fresh HPKE key
 * pairs and signs first its leaf node, then the package. It stores the encoded package and both
 * private keys under the package reference, then returns the public result. validate_key_package
 * runs the receiving checks in a fixed order: version, suite, leaf source, both signatures,
 * lifetime, key distinctness and capabilities. It throws Error at the first check that fails.
 */
#include "mls/key_package_ops.h"

#include "mls/codec.h"
#include "mls/crypto.h"
#include "mls/group_state_store.h"
#include "mls/ratchet_tree.h"

#include <algorithm>

namespace mls {
namespace {

// True when value appears anywhere in list, so an empty list accepts nothing.
bool listed(const std::vector<uint16_t>& list, uint16_t value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

Capabilities default_capabilities()
{
    Capabilities c;
    c.versions = {kMls10};
    c.cipher_suites = {kCipherSuite1};
    c.credentials = {credential_type::basic};
    return c;
}

// The credential type must be listed in capabilities.credentials. Leaf extensions of a default
// type pass unlisted, and every other extension type must be listed in capabilities.extensions.
void check_leaf_capabilities(const LeafNode& leaf)
{
    if (!listed(leaf.capabilities.credentials, leaf.credential.credential_type))
        throw Error("credential type is not in the leaf's capabilities");
    for (const auto& ext : leaf.extensions.entries)
        if (!is_default_extension(ext.extension_type) && !listed(leaf.capabilities.extensions, ext.extension_type))
            throw Error("leaf node extension is not in its capabilities");
}

NewKeyPackage generate_key_package(MemoryStore& store, const CredentialWithKey& who, ByteView signature_private_key,
                                   uint64_t now)
{
    auto init = crypto::HpkeKeyPair::generate();
    auto leaf_keys = crypto::HpkeKeyPair::generate();

    KeyPackage kp;
    kp.init_key = init.public_key;
    kp.leaf_node.encryption_key = leaf_keys.public_key;
    kp.leaf_node.signature_key = who.signature_key;
    kp.leaf_node.credential = who.credential;
    kp.leaf_node.capabilities = default_capabilities();
    kp.leaf_node.leaf_node_source = LeafNodeSource::key_package;
    kp.leaf_node.lifetime = Lifetime{now - kKeyPackageBackdate, now + kKeyPackageLifetime};
    // The leaf must be signed before the package. KeyPackage::encode_content writes the whole
    // encoded leaf, signature included, into the package's signed bytes.
    sign_leaf(kp.leaf_node, {}, 0, signature_private_key);
    kp.signature = crypto::sign_with_label(signature_private_key, "KeyPackageTBS", kp.to_be_signed());

    NewKeyPackage out;
    out.encoded = encode(kp);
    // The reference comes from the same bytes that are returned and stored, so it matches
    // KeyPackage::ref() for this package.
    out.ref = crypto::key_package_ref(out.encoded);
    out.key_package = std::move(kp);

    // The private keys live only in the store entry keyed by ref. The returned NewKeyPackage
    // carries only public data.
    MemoryStore::Batch batch;
    state::put_key_package(batch, out.ref,
                           state::KeyPackageSecrets{out.encoded, init.private_key, leaf_keys.private_key});
    store.commit(std::move(batch));
    return out;
}

void validate_key_package(const KeyPackage& kp, uint64_t now)
{
    if (kp.version != kMls10) throw Error("key package has an unsupported protocol version");
    if (kp.cipher_suite != kCipherSuite1) throw Error("key package has an unsupported ciphersuite");
    const LeafNode& leaf = kp.leaf_node;
    if (leaf.leaf_node_source != LeafNodeSource::key_package) throw Error("key package leaf has the wrong source");
    if (!verify_leaf(leaf, {}, 0)) throw Error("key package leaf signature is invalid");
    if (!crypto::verify_with_label(leaf.signature_key, "KeyPackageTBS", kp.to_be_signed(), kp.signature))
        throw Error("key package signature is invalid");
    // Both bounds are inclusive, so a now equal to not_before or not_after is accepted.
    if (now < leaf.lifetime.not_before || now > leaf.lifetime.not_after) throw Error("key package is expired");
    if (kp.init_key == leaf.encryption_key) throw Error("key package init key equals its encryption key");
    check_leaf_capabilities(leaf);
    // Package-level extensions may also be grease values, which the leaf-level check in
    // check_leaf_capabilities does not allow.
    for (const auto& ext : kp.extensions.entries)
        if (!is_default_extension(ext.extension_type) && !listed(leaf.capabilities.extensions, ext.extension_type)
            && !is_grease(ext.extension_type))
            throw Error("key package extension is not in its capabilities");
}

}  // namespace mls
