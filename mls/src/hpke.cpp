// HPKE (RFC 9180) in mode base for DHKEM(X25519, HKDF-SHA256), HKDF-SHA256
// and AES-128-GCM: OpenSSL 3.0 has no HPKE of its own.
#include "mls/crypto.h"

#include "mls/tls.h"
#include "openssl_util.h"

#include <openssl/err.h>
#include <sodium.h>

#include <algorithm>
#include <string_view>

namespace mls::crypto {

namespace {

using namespace ossl;

// These ids are written into both suite ids, so they must match the algorithms used below, or
// derived keys will differ from other HPKE implementations.
constexpr uint16_t kKemId = 0x0020;   // DHKEM(X25519, HKDF-SHA256)
constexpr uint16_t kKdfId = 0x0001;   // HKDF-SHA256
constexpr uint16_t kAeadId = 0x0001;  // AES-128-GCM
constexpr uint8_t kModeBase = 0x00;

Bytes str(std::string_view s) { return to_bytes(s); }

// Gives "KEM" plus the 2-byte KEM id; hpke_suite_id gives "HPKE" plus all three ids, which keeps
// KEM and HPKE derivations apart.
Bytes kem_suite_id()
{
    tls::Writer w;
    w.raw(str("KEM"));
    w.u16(kKemId);
    return w.take();
}

Bytes hpke_suite_id()
{
    tls::Writer w;
    w.raw(str("HPKE"));
    w.u16(kKemId);
    w.u16(kKdfId);
    w.u16(kAeadId);
    return w.take();
}

// RFC 9180 §4: the suite id tells KEM-internal derivations apart from the
// rest of HPKE.
Bytes labeled_extract(ByteView suite_id, ByteView salt, std::string_view label, ByteView ikm)
{
    tls::Writer w;
    w.raw(str("HPKE-v1"));
    w.raw(suite_id);
    w.raw(str(label));
    w.raw(ikm);
    return hkdf_extract(salt, w.bytes());
}

Bytes labeled_expand(ByteView suite_id, ByteView prk, std::string_view label, ByteView info, size_t length)
{
    // The bound is checked before length is cast to the 16-bit prefix that is written into the
    // expand info.
    if (length > kMaxExpandLen) throw Error("HKDF expand length too large");
    tls::Writer w;
    w.u16(static_cast<uint16_t>(length));
    w.raw(str("HPKE-v1"));
    w.raw(suite_id);
    w.raw(str(label));
    w.raw(info);
    return hkdf_expand(prk, w.bytes(), length);
}

// X25519 runs on libsodium, some three times faster than OpenSSL 3.0's
// EVP path; the scalar is clamped inside, as X25519 requires.
void sodium_ready()
{
    // The function-local static makes sodium_init run once on the first call; a failure stays
    // cached, and every later call throws.
    static const bool ready = sodium_init() >= 0;
    if (!ready) throw Error("crypto library failure");
}

void check_private(ByteView private_key)
{
    if (private_key.size() != kKemKeyLen) throw Error("invalid HPKE private key");
}

void check_public(ByteView public_key)
{
    if (public_key.size() != kKemKeyLen) throw Error("invalid HPKE public key");
}

Bytes raw_public(ByteView private_key)
{
    check_private(private_key);
    sodium_ready();
    Bytes out(kKemKeyLen);
    // Scalar multiplication by the base point turns the 32-byte private key into its X25519 public
    // key.
    if (crypto_scalarmult_base(out.data(), private_key.data()) != 0) fail();
    return out;
}

Bytes dh(ByteView private_key, ByteView peer)
{
    check_private(private_key);
    check_public(peer);
    sodium_ready();
    Bytes out(kKemKeyLen);
    // RFC 9180 §7.1.4: a low-order peer key gives the all-zero secret and
    // must be refused; libsodium refuses it and so do we.
    if (crypto_scalarmult(out.data(), private_key.data(), peer.data()) != 0
        || std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; }))
        throw Error("HPKE key agreement failed");
    return out;
}

// DHKEM ExtractAndExpand: the DH output is extracted with an empty salt, then expanded to kHashLen
// bytes bound to kem_context.
Bytes extract_and_expand(ByteView dh_secret, ByteView kem_context)
{
    const Bytes suite = kem_suite_id();
    const Bytes prk = labeled_extract(suite, {}, "eae_prk", dh_secret);
    return labeled_expand(suite, prk, "shared_secret", kem_context, kHashLen);
}

struct Encapsulation {
    Bytes shared_secret;
    Bytes enc;
};

Encapsulation encap(ByteView public_key)
{
    check_public(public_key);
    const HpkeKeyPair ephemeral = HpkeKeyPair::generate();
    const Bytes secret = dh(ephemeral.private_key, public_key);
    // kem_context is enc followed by the recipient public key; decap must rebuild exactly these
    // bytes.
    const Bytes kem_context = concat(ephemeral.public_key, public_key);
    return {extract_and_expand(secret, kem_context), ephemeral.public_key};
}

Bytes decap(ByteView enc, ByteView private_key)
{
    if (enc.size() != kKemKeyLen) throw Error("invalid HPKE encapsulated key");
    check_private(private_key);
    const Bytes secret = dh(private_key, enc);
    // The receiver recomputes its own public key from the private key, so its kem_context equals
    // the sender's enc || pkR.
    const Bytes kem_context = concat(enc, raw_public(private_key));
    return extract_and_expand(secret, kem_context);
}

// Holds the AEAD key, the nonce for sequence 0 and the secret that later exports derive from.
struct Context {
    Bytes key;
    Bytes base_nonce;
    Bytes exporter_secret;
};

// KeySchedule of RFC 9180 §5.1 with the default (empty) PSK and PSK id.
Context key_schedule(ByteView shared_secret, ByteView info)
{
    // key_schedule_context is mode byte, psk_id_hash, then info_hash; all three outputs expand
    // from the same secret with different labels.
    const Bytes suite = hpke_suite_id();
    tls::Writer ksc;
    ksc.u8(kModeBase);
    ksc.raw(labeled_extract(suite, {}, "psk_id_hash", {}));
    ksc.raw(labeled_extract(suite, {}, "info_hash", info));
    // The shared secret serves as the salt, and the input keying material is empty.
    const Bytes secret = labeled_extract(suite, shared_secret, "secret", {});
    return {
        labeled_expand(suite, secret, "key", ksc.bytes(), kAeadKeyLen),
        labeled_expand(suite, secret, "base_nonce", ksc.bytes(), kAeadNonceLen),
        labeled_expand(suite, secret, "exp", ksc.bytes(), kHashLen),
    };
}

Bytes context_export(const Context& ctx, ByteView exporter_context, size_t length)
{
    // The export length is capped by the kMaxExpandLen check in labeled_expand.
    return labeled_expand(hpke_suite_id(), ctx.exporter_secret, "sec", exporter_context, length);
}

Bytes encrypt_context(std::string_view label, ByteView context)
{
    tls::Writer w;
    // The info for labeled encryption is the MLS label followed by the context as an opaque field.
    write_mls_label(w, label);
    w.opaque(context);
    return w.take();
}

}  // namespace

HpkeKeyPair HpkeKeyPair::generate()
{
    // Any 32 bytes are an X25519 private key once clamped, which X25519 does.
    HpkeKeyPair pair;
    // Each generate call draws fresh random bytes, unlike derive.
    pair.private_key = random_bytes(kKemKeyLen);
    pair.public_key = hpke_public_key(pair.private_key);
    return pair;
}

HpkeKeyPair HpkeKeyPair::derive(ByteView ikm)
{
    const Bytes suite = kem_suite_id();
    // For the same ikm, derive gives the same key pair every time, since only HKDF with fixed
    // labels is involved.
    const Bytes prk = labeled_extract(suite, {}, "dkp_prk", ikm);
    HpkeKeyPair pair;
    pair.private_key = labeled_expand(suite, prk, "sk", {}, kKemKeyLen);
    pair.public_key = hpke_public_key(pair.private_key);
    return pair;
}

Bytes hpke_public_key(ByteView private_key) { return raw_public(private_key); }

HpkeCiphertext hpke_seal(ByteView public_key, ByteView info, ByteView aad, ByteView plaintext)
{
    // Each seal makes a fresh ephemeral key, so sealing the same plaintext twice gives a different
    // enc and ciphertext.
    Encapsulation kem = encap(public_key);
    const Context ctx = key_schedule(kem.shared_secret, info);
    // Single-shot: sequence number 0, so the nonce is the base nonce.
    return {std::move(kem.enc), aead_seal(ctx.key, ctx.base_nonce, aad, plaintext)};
}

Bytes hpke_open(ByteView private_key, ByteView kem_output, ByteView info, ByteView aad, ByteView ciphertext)
{
    // Errors from decap, such as a wrongly sized enc or a rejected DH output, propagate before any
    // decryption runs.
    const Context ctx = key_schedule(decap(kem_output, private_key), info);
    Bytes out;
    // A failed tag check becomes an Error rather than an empty result.
    if (!aead_open_into(ctx.key, ctx.base_nonce, aad, ciphertext, out)) throw Error("HPKE decryption failed");
    return out;
}

// Sender and receiver get equal exports only when they pass the same info, exporter_context and
// length; no ciphertext is produced.
HpkeExport hpke_export_sender(ByteView public_key, ByteView info, ByteView exporter_context, size_t length)
{
    Encapsulation kem = encap(public_key);
    const Context ctx = key_schedule(kem.shared_secret, info);
    return {std::move(kem.enc), context_export(ctx, exporter_context, length)};
}

Bytes hpke_export_receiver(ByteView private_key, ByteView kem_output, ByteView info, ByteView exporter_context,
                           size_t length)
{
    const Context ctx = key_schedule(decap(kem_output, private_key), info);
    return context_export(ctx, exporter_context, length);
}

HpkeCiphertext encrypt_with_label(ByteView public_key, std::string_view label, ByteView context, ByteView plaintext)
{
    // The additional data is empty; the label and context are bound only through the HPKE info.
    return hpke_seal(public_key, encrypt_context(label, context), {}, plaintext);
}

Bytes decrypt_with_label(ByteView private_key, std::string_view label, ByteView context,
                         const HpkeCiphertext& ciphertext)
{
    return hpke_open(private_key, ciphertext.kem_output, encrypt_context(label, context), {}, ciphertext.ciphertext);
}

}  // namespace mls::crypto
