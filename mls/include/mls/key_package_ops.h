#pragma once
// Making and checking KeyPackages (RFC 9420 §10).
#include "mls/bytes.h"
#include "mls/store.h"
#include "mls/key_package.h"

#include <cstdint>

namespace mls {

// A credential with the signature public key it is bound to.
struct CredentialWithKey {
    Credential credential;
    Bytes signature_key;
};

// What this engine advertises: version 1.0, ciphersuite 1, basic credentials.
Capabilities default_capabilities();

// Key packages are valid from an hour back (clock skew) for 84 days.
inline constexpr uint64_t kKeyPackageBackdate = 3600;
inline constexpr uint64_t kKeyPackageLifetime = 7'257'600;

struct NewKeyPackage {
    KeyPackage key_package;
    Bytes encoded;  // TLS-encoded KeyPackage
    Bytes ref;      // KeyPackageRef
};

// Builds a key package and stores its private init and leaf keys under its
// reference, so that a Welcome made for it can be opened later.
NewKeyPackage generate_key_package(MemoryStore& store, const CredentialWithKey& who, ByteView signature_private_key,
                                   uint64_t now);

// §10.1: version, ciphersuite, leaf node (source, signature, capabilities,
// lifetime at `now`), package signature, init key != encryption key.
void validate_key_package(const KeyPackage& key_package, uint64_t now);

// Leaf-node checks shared by key packages, commits and trees: the
// credential type and every extension type are listed in the capabilities.
void check_leaf_capabilities(const LeafNode& leaf);

}  // namespace mls
