#pragma once
// Small RAII and error helpers over OpenSSL, private to the engine.
#include "mls/bytes.h"
#include "mls/tls.h"

#include <openssl/evp.h>

#include <memory>

namespace mls::crypto::ossl {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* p) const noexcept { EVP_MAC_CTX_free(p); }
};

using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// An OpenSSL call that should not fail did: the error queue is dropped so
// that no stale entry leaks into a later, unrelated call.
[[noreturn]] void fail();

inline void check(int ok)
{
    if (ok <= 0) fail();
}

template <class T>
T* check_ptr(T* p)
{
    if (p == nullptr) fail();
    return p;
}

// AES-128-GCM open that reports a bad tag as false instead of throwing, so
// callers can raise the failure that fits their layer.
bool aead_open_into(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext, Bytes& out);

// Writes `opaque label<V>` holding "MLS 1.0 " + label (RFC 9420 §5.1.2, §5.1.3, §8).
void write_mls_label(tls::Writer& w, std::string_view label);

}  // namespace mls::crypto::ossl
