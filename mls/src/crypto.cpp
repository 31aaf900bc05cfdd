// OpenSSL 3.0 deprecates its plain SHA-256 functions but keeps them; the
// digest through EVP costs more to set up than to run on a short input.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "mls/crypto.h"

#include "mls/tls.h"
#include "openssl_util.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <climits>
#include <string>

namespace mls::crypto {

namespace ossl {

void fail()
{
    ERR_clear_error();
    throw Error("crypto library failure");
}

void write_mls_label(tls::Writer& w, std::string_view label)
{
    static constexpr std::string_view prefix = "MLS 1.0 ";
    w.varint(prefix.size() + label.size());
    w.raw(ByteView(reinterpret_cast<const uint8_t*>(prefix.data()), prefix.size()));
    w.raw(ByteView(reinterpret_cast<const uint8_t*>(label.data()), label.size()));
}

}  // namespace ossl

namespace {

using namespace ossl;

void sodium_ready();

// HMAC-SHA256 on OpenSSL's SHA-256 block function, which uses the CPU's
// SHA instructions where it has them: every message sent or received
// derives several keys by HKDF, and OpenSSL 3.0's EVP MAC spends more on
// setting up each MAC than on the MAC itself.
class Hmac {
public:
    explicit Hmac(ByteView key)
    {
        // HMAC pads the key with zeros to the block size, so an empty key
        // (HKDF's default salt) needs nothing special; a key longer than a
        // block is hashed first.
        uint8_t pad[SHA256_CBLOCK] = {};
        if (key.size() > sizeof pad)
            SHA256(key.data(), key.size(), pad);
        else if (!key.empty())
            std::copy(key.begin(), key.end(), pad);
        for (auto& b : pad) b ^= 0x36;
        if (SHA256_Init(&inner_) != 1) fail();
        SHA256_Update(&inner_, pad, sizeof pad);
        for (auto& b : pad) b ^= 0x36 ^ 0x5c;
        if (SHA256_Init(&outer_) != 1) fail();
        SHA256_Update(&outer_, pad, sizeof pad);
        OPENSSL_cleanse(pad, sizeof pad);
    }
    ~Hmac()
    {
        OPENSSL_cleanse(&inner_, sizeof inner_);
        OPENSSL_cleanse(&outer_, sizeof outer_);
    }
    Hmac(const Hmac&) = delete;
    Hmac& operator=(const Hmac&) = delete;
    void update(ByteView data)
    {
        if (!data.empty()) SHA256_Update(&inner_, data.data(), data.size());
    }
    void final(uint8_t* out)
    {
        uint8_t inner_hash[SHA256_DIGEST_LENGTH];
        SHA256_Final(inner_hash, &inner_);
        SHA256_Update(&outer_, inner_hash, sizeof inner_hash);
        SHA256_Final(out, &outer_);
        OPENSSL_cleanse(inner_hash, sizeof inner_hash);
    }

private:
    SHA256_CTX inner_;
    SHA256_CTX outer_;
};

// AES-128-GCM looked up once: naming the cipher on every call makes
// OpenSSL 3.0 search its providers each time, which costs more than
// sealing a short message.
const EVP_CIPHER* aes_128_gcm()
{
    static const EVP_CIPHER* const cipher = [] {
        EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
        return fetched != nullptr ? static_cast<const EVP_CIPHER*>(fetched) : EVP_aes_128_gcm();
    }();
    return cipher;
}

int int_length(size_t n)
{
    if (n > static_cast<size_t>(INT_MAX)) throw Error("input too long");
    return static_cast<int>(n);
}

// Ed25519 runs on libsodium: it signs and verifies two to three times
// faster than OpenSSL 3.0, and every message received pays a verify.
void sodium_ready()
{
    static const bool ready = sodium_init() >= 0;
    if (!ready) throw Error("crypto library failure");
}

// libsodium's secret key is the 32-byte seed followed by the public key.
// Expanding a seed costs about as much as a signature, and a device signs
// with one key: the last expansion is kept per thread, wiped at its end.
struct ExpandedKey {
    uint8_t seed[kSignatureKeyLen] = {};
    uint8_t secret[crypto_sign_SECRETKEYBYTES] = {};
    bool set = false;
    ~ExpandedKey()
    {
        cleanse(seed, sizeof seed);
        cleanse(secret, sizeof secret);
    }
};

const ExpandedKey& expanded(ByteView private_key)
{
    if (private_key.size() != kSignatureKeyLen) throw Error("invalid signature private key");
    sodium_ready();
    thread_local ExpandedKey last;
    if (last.set && CRYPTO_memcmp(last.seed, private_key.data(), kSignatureKeyLen) == 0) return last;
    last.set = false;
    uint8_t public_key[crypto_sign_PUBLICKEYBYTES];
    if (crypto_sign_seed_keypair(public_key, last.secret, private_key.data()) != 0) fail();
    std::copy(private_key.begin(), private_key.end(), last.seed);
    last.set = true;
    return last;
}

Bytes sign_content(std::string_view label, ByteView content)
{
    tls::Writer w;
    write_mls_label(w, label);
    w.opaque(content);
    return w.take();
}

}  // namespace

Bytes hash(ByteView data)
{
    Bytes out(kHashLen);
    SHA256(data.data(), data.size(), out.data());
    return out;
}

Bytes hmac(ByteView key, ByteView data)
{
    Hmac mac(key);
    mac.update(data);
    Bytes out(kHashLen);
    mac.final(out.data());
    return out;
}

Bytes hkdf_extract(ByteView salt, ByteView ikm) { return hmac(salt, ikm); }

Bytes hkdf_expand(ByteView prk, ByteView info, size_t length)
{
    if (length > kMaxExpandLen) throw Error("HKDF expand length too large");
    // RFC 5869 §2.3: T(i) = HMAC(PRK, T(i-1) | info | i).
    Bytes out(length);
    Bytes block(kHashLen);
    size_t done = 0;
    for (uint8_t i = 1; done < length; ++i) {
        Hmac mac(prk);
        if (i > 1) mac.update(block);
        mac.update(info);
        mac.update(ByteView(&i, 1));
        mac.final(block.data());
        const size_t n = std::min(kHashLen, length - done);
        std::copy_n(block.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(done));
        done += n;
    }
    return out;
}

Bytes expand_with_label(ByteView secret, std::string_view label, ByteView context, size_t length)
{
    // Checked before the uint16 length field could truncate it.
    if (length > kMaxExpandLen) throw Error("HKDF expand length too large");
    tls::Writer w;
    w.u16(static_cast<uint16_t>(length));
    write_mls_label(w, label);
    w.opaque(context);
    return hkdf_expand(secret, w.bytes(), length);
}

Bytes derive_secret(ByteView secret, std::string_view label) { return expand_with_label(secret, label, {}, kHashLen); }

Bytes derive_tree_secret(ByteView secret, std::string_view label, uint32_t generation, size_t length)
{
    tls::Writer w;
    w.u32(generation);
    return expand_with_label(secret, label, w.bytes(), length);
}

Bytes ref_hash(std::string_view label, ByteView value)
{
    tls::Writer w;
    w.opaque(ByteView(reinterpret_cast<const uint8_t*>(label.data()), label.size()));
    w.opaque(value);
    return hash(w.bytes());
}

Bytes key_package_ref(ByteView key_package_message)
{
    return ref_hash("MLS 1.0 KeyPackage Reference", key_package_message);
}

Bytes proposal_ref(ByteView authenticated_content)
{
    return ref_hash("MLS 1.0 Proposal Reference", authenticated_content);
}

Bytes aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext)
{
    if (key.size() != kAeadKeyLen) throw Error("invalid AEAD key length");
    if (nonce.size() != kAeadNonceLen) throw Error("invalid AEAD nonce length");
    const int pt_len = int_length(plaintext.size());
    const int aad_len = int_length(aad.size());
    CipherCtx ctx(check_ptr(EVP_CIPHER_CTX_new()));
    check(EVP_EncryptInit_ex(ctx.get(), aes_128_gcm(), nullptr, key.data(), nonce.data()));
    int len = 0;
    if (aad_len > 0) check(EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), aad_len));
    Bytes out(plaintext.size() + kAeadTagLen);
    if (pt_len > 0) check(EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), pt_len));
    check(EVP_EncryptFinal_ex(ctx.get(), out.data() + pt_len, &len));
    check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAeadTagLen),
                              out.data() + plaintext.size()));
    return out;
}

bool ossl::aead_open_into(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext, Bytes& out)
{
    if (key.size() != kAeadKeyLen) throw Error("invalid AEAD key length");
    if (nonce.size() != kAeadNonceLen) throw Error("invalid AEAD nonce length");
    if (ciphertext.size() < kAeadTagLen) return false;
    const size_t body = ciphertext.size() - kAeadTagLen;
    const int ct_len = int_length(body);
    const int aad_len = int_length(aad.size());
    CipherCtx ctx(check_ptr(EVP_CIPHER_CTX_new()));
    check(EVP_DecryptInit_ex(ctx.get(), aes_128_gcm(), nullptr, key.data(), nonce.data()));
    int len = 0;
    if (aad_len > 0) check(EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), aad_len));
    Bytes plain(body);
    if (ct_len > 0) check(EVP_DecryptUpdate(ctx.get(), plain.data(), &len, ciphertext.data(), ct_len));
    // OpenSSL only reads the tag; the cast does not let it write.
    check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAeadTagLen),
                              const_cast<uint8_t*>(ciphertext.data() + body)));
    if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + ct_len, &len) <= 0) {
        ERR_clear_error();
        return false;
    }
    out = std::move(plain);
    return true;
}

Bytes aead_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext)
{
    Bytes out;
    if (!ossl::aead_open_into(key, nonce, aad, ciphertext, out)) throw Error("AEAD decryption failed");
    return out;
}

Bytes random_bytes(size_t length)
{
    Bytes out(length);
    if (length > 0 && RAND_bytes(out.data(), int_length(length)) != 1) {
        ERR_clear_error();
        throw Error("random source failed");
    }
    return out;
}

SignatureKeyPair SignatureKeyPair::generate()
{
    // Any 32 bytes are a valid Ed25519 private key (RFC 8032 §5.1.5).
    return from_private(random_bytes(kSignatureKeyLen));
}

SignatureKeyPair SignatureKeyPair::from_private(ByteView private_key)
{
    const ExpandedKey& key = expanded(private_key);
    SignatureKeyPair pair;
    pair.private_key = to_bytes(private_key);
    pair.public_key.assign(key.secret + kSignatureKeyLen, key.secret + sizeof key.secret);
    return pair;
}

Bytes sign_with_label(ByteView private_key, std::string_view label, ByteView content)
{
    const ExpandedKey& key = expanded(private_key);
    const Bytes tbs = sign_content(label, content);
    Bytes sig(crypto_sign_BYTES);
    if (crypto_sign_detached(sig.data(), nullptr, tbs.data(), tbs.size(), key.secret) != 0) fail();
    return sig;
}

bool verify_with_label(ByteView public_key, std::string_view label, ByteView content, ByteView signature)
{
    if (public_key.size() != kSignatureKeyLen || signature.size() != crypto_sign_BYTES) return false;
    sodium_ready();
    const Bytes tbs = sign_content(label, content);
    return crypto_sign_verify_detached(signature.data(), tbs.data(), tbs.size(), public_key.data()) == 0;
}

}  // namespace mls::crypto
