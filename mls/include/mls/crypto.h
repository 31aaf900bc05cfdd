#pragma once
// Cryptographic operations of ciphersuite 1,
// MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519 (RFC 9420 §5.1), on OpenSSL.
// Every failure is an mls::Error with a short description.
#include "mls/bytes.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mls::crypto {

inline constexpr uint16_t kCipherSuite = 1;
inline constexpr size_t kHashLen = 32;     // SHA-256, also KDF.Nh
inline constexpr size_t kAeadKeyLen = 16;  // AES-128-GCM
inline constexpr size_t kAeadNonceLen = 12;
inline constexpr size_t kAeadTagLen = 16;
inline constexpr size_t kKemKeyLen = 32;        // X25519 public and private keys
inline constexpr size_t kSignatureKeyLen = 32;  // Ed25519 public and private keys
inline constexpr size_t kMaxExpandLen = 255 * kHashLen;

// Hash, MAC and key derivation.
Bytes hash(ByteView data);
Bytes hmac(ByteView key, ByteView data);
Bytes hkdf_extract(ByteView salt, ByteView ikm);
// Refuses lengths above kMaxExpandLen.
Bytes hkdf_expand(ByteView prk, ByteView info, size_t length);
// RFC 9420 §5.1.3: label is prefixed with "MLS 1.0 ".
Bytes expand_with_label(ByteView secret, std::string_view label, ByteView context, size_t length);
Bytes derive_secret(ByteView secret, std::string_view label);
Bytes derive_tree_secret(ByteView secret, std::string_view label, uint32_t generation, size_t length);

// RFC 9420 §5.2.
Bytes ref_hash(std::string_view label, ByteView value);
Bytes key_package_ref(ByteView key_package_message);
Bytes proposal_ref(ByteView authenticated_content);

// AES-128-GCM; open throws Error on a bad tag.
Bytes aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
Bytes aead_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext);

// The OS random source through OpenSSL.
Bytes random_bytes(size_t length);

// Ed25519 signatures (RFC 9420 §5.1.2).
struct SignatureKeyPair {
    Bytes private_key;  // 32-byte seed
    Bytes public_key;
    static SignatureKeyPair generate();
    static SignatureKeyPair from_private(ByteView private_key);
};
Bytes sign_with_label(ByteView private_key, std::string_view label, ByteView content);
bool verify_with_label(ByteView public_key, std::string_view label, ByteView content, ByteView signature);

// HPKE base mode, DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-128-GCM (RFC 9180).
struct HpkeKeyPair {
    Bytes private_key;
    Bytes public_key;
    static HpkeKeyPair generate();
    // DeriveKeyPair of the KEM (RFC 9180 §7.1.3).
    static HpkeKeyPair derive(ByteView ikm);
};
Bytes hpke_public_key(ByteView private_key);

struct HpkeCiphertext {
    Bytes kem_output;
    Bytes ciphertext;
};
HpkeCiphertext hpke_seal(ByteView public_key, ByteView info, ByteView aad, ByteView plaintext);
Bytes hpke_open(ByteView private_key, ByteView kem_output, ByteView info, ByteView aad, ByteView ciphertext);

// SetupBaseS + Export: returns the KEM output and the exported secret.
struct HpkeExport {
    Bytes kem_output;
    Bytes secret;
};
HpkeExport hpke_export_sender(ByteView public_key, ByteView info, ByteView exporter_context, size_t length);
Bytes hpke_export_receiver(ByteView private_key, ByteView kem_output, ByteView info, ByteView exporter_context,
                           size_t length);

// RFC 9420 §5.1.3 EncryptWithLabel / DecryptWithLabel.
HpkeCiphertext encrypt_with_label(ByteView public_key, std::string_view label, ByteView context, ByteView plaintext);
Bytes decrypt_with_label(ByteView private_key, std::string_view label, ByteView context,
                         const HpkeCiphertext& ciphertext);

}  // namespace mls::crypto
