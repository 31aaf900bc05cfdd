/*
 * Implements the vault cipher with OpenSSL's EVP AES-256-GCM. seal draws a fresh nonce from the OS
 * random source and writes nonce, ciphertext and tag into one buffer after optional headroom. open
 * reads the same layout back and fails on any tag mismatch. Both answer bytes or a fixed error
 * text, and both feed data through update, so inputs beyond int range pass in pieces.
 */
#include "vault.h"

#include "velmarth/crypto/os_random.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>

namespace velmarth::native::vault {
namespace {

// Frees the EVP context when the unique_ptr goes, on every return path.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// SP 800-38D caps one GCM invocation at 2^39 - 256 bits of plaintext.
constexpr uint64_t kMaxPlaintext = (uint64_t(1) << 36) - 32;

struct Cipher {
    mls::ByteView key;
};

// Only the length is checked, so any 32 bytes are accepted as a key.
std::optional<Cipher> vault_cipher(mls::ByteView key)
{
    if (key.size() != kKeyLen) return std::nullopt;
    return Cipher{key};
}

// EVP counts in int; feed large inputs in pieces.
bool update(EVP_CIPHER_CTX* ctx, bool encrypt, uint8_t* out, const uint8_t* in, size_t len)
{
    while (len > 0) {
        // Each pass feeds at most INT_MAX / 2 = 1,073,741,823 bytes. A 3,000,000,000-byte input
        // goes as two full pieces and a remainder of 852,516,354.
        const int piece = len > size_t(INT_MAX / 2) ? INT_MAX / 2 : int(len);
        int written = 0;
        const int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &written, in, piece)
                               : EVP_DecryptUpdate(ctx, out, &written, in, piece);
        // GCM is a stream mode, so each piece must yield exactly as many bytes as went in;
        // anything else counts as failure.
        if (ok != 1 || written != piece) return false;
        out += piece;
        in += piece;
        len -= size_t(piece);
    }
    return true;
}

}  // namespace

mls::Bytes new_vault_key()
{
    mls::Bytes key(kKeyLen);
    crypto::os_random(key.data(), key.size());
    return key;
}

Outcome seal(mls::ByteView key, mls::ByteView plaintext, size_t headroom)
{
    auto cipher = vault_cipher(key);
    if (!cipher) return std::string(kBadKey);
    uint8_t nonce[kNonceLen];
    crypto::os_random(nonce, kNonceLen);
    if (plaintext.size() > kMaxPlaintext) return std::string(kEncryptionFailed);
    // After the headroom come a 12-byte nonce, ciphertext as long as the plaintext and a 16-byte
    // tag; 48 bytes of plaintext with 5 bytes of headroom give 81 bytes.
    mls::Bytes whole(headroom + kNonceLen + plaintext.size() + kTagLen);
    uint8_t* const out = whole.data() + headroom;
    // The nonce is copied in first so that key setup below can take out itself as the IV.
    std::copy(nonce, nonce + kNonceLen, out);

    Ctx ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceLen), nullptr) != 1
        || EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, cipher->key.data(), out) != 1
        || !update(ctx.get(), true, out + kNonceLen, plaintext.data(), plaintext.size())
        || EVP_EncryptFinal_ex(ctx.get(), out + kNonceLen + plaintext.size(), &written) != 1 || written != 0
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagLen), out + kNonceLen + plaintext.size()) != 1)
        return std::string(kEncryptionFailed);
    return whole;
}

Outcome open(mls::ByteView key, mls::ByteView sealed, size_t headroom)
{
    // Input shorter than a nonce reports truncation even before the key is checked; 12 to 27 bytes
    // with a good key report that the vault can't be opened.
    if (sealed.size() < kNonceLen) return std::string(kTruncated);
    auto cipher = vault_cipher(key);
    if (!cipher) return std::string(kBadKey);
    if (sealed.size() < kNonceLen + kTagLen) return std::string(kCannotOpen);

    const size_t n = sealed.size() - kNonceLen - kTagLen;
    const uint8_t* nonce = sealed.data();
    const uint8_t* body = sealed.data() + kNonceLen;
    mls::Bytes tag(sealed.end() - kTagLen, sealed.end());
    mls::Bytes whole(headroom + n);
    uint8_t* const plain = whole.data() + headroom;
    Ctx ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    // The tag check of EVP's GCM compares all 16 bytes in constant time.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceLen), nullptr) != 1
        || EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, cipher->key.data(), nonce) != 1
        || !update(ctx.get(), false, plain, body, n)
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagLen), tag.data()) != 1
        || EVP_DecryptFinal_ex(ctx.get(), plain + n, &written) != 1)
        return std::string(kCannotOpen);
    return whole;
}

}  // namespace velmarth::native::vault
