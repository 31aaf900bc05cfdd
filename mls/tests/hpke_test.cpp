/*
 * Checks the HPKE wrappers in mls::crypto in two stages. Key derivation, opening and secret export
 * must first reproduce fixed RFC 9180 base-mode values. Freshly generated key pairs then test the
 * seal/open round trip, which inputs opening depends on, how malformed keys are refused, whether
 * sender and receiver exports agree, and labeled encryption. Each failure is matched on its exact
 * message through expect_error, so a check counts only if it fails for the stated reason.
 */
#include "mls/crypto.h"
#include "expect_error.h"

#include <gtest/gtest.h>

#include <string>

namespace mls::crypto {
namespace {

using test::expect_error;

// RFC 9180 Appendix A.1.1: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256,
// AES-128-GCM, mode base.
struct Rfc9180Base {
    // These are fixed bytes from the standard's base-mode case; info is passed unchanged to every
    // open and export of that case below.
    Bytes info = from_hex("4f6465206f6e2061204772656369616e2055726e");
    Bytes ikm_e = from_hex("7268600d403fce431561aef583ee1613527cff655c1343f29812e66706df3234");
    Bytes pk_e = from_hex("37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431");
    Bytes sk_e = from_hex("52c4a758a802cd8b936eceea314432798d5baf2d7e9235dc084ab1b9cfa2f736");
    Bytes ikm_r = from_hex("6db9df30aa07dd42ee5e8181afdb977e538f5e1fec8a06223f33f7013e525037");
    Bytes pk_r = from_hex("3948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d");
    Bytes sk_r = from_hex("4612c550263fc8ad58375df3f557aac531d26850903e55a9f23f21d8534e8ac8");
    // For this X25519 KEM the encapsulated key is the ephemeral public key, so enc is copied from
    // pk_e rather than stored a second time.
    Bytes enc = pk_e;
};

// derive must be deterministic: each input keying material has to reproduce both halves of its
// pair, recipient and ephemeral, byte for byte.
TEST(Hpke, DeriveKeyPairMatchesRfc9180)
{
    const Rfc9180Base v;
    const auto r = HpkeKeyPair::derive(v.ikm_r);
    EXPECT_EQ(r.private_key, v.sk_r);
    EXPECT_EQ(r.public_key, v.pk_r);
    const auto e = HpkeKeyPair::derive(v.ikm_e);
    EXPECT_EQ(e.private_key, v.sk_e);
    EXPECT_EQ(e.public_key, v.pk_e);
}

// Only the receiver side can be checked against the standard, because sealing picks a fresh
// ephemeral key each call; the fixed enc takes its place so open and export see the case's exact
// inputs.
TEST(Hpke, OpenAndExportMatchRfc9180)
{
    const Rfc9180Base v;
    const Bytes pt = from_hex("4265617574792069732074727574682c20747275746820626561757479");
    const Bytes ct = from_hex("f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a9"
                              "6d8770ac83d07bea87e13c512a");
    EXPECT_EQ(hpke_open(v.sk_r, v.enc, v.info, from_hex("436f756e742d30"), ct), pt);

    struct Export {
        const char* context;
        const char* value;
    };
    // Each row pairs an exporter context with the expected 32-byte secret, so the context alone
    // has to change the output.
    const Export exports[] = {
        {"", "3853fe2b4035195a573ffc53856e77058e15d9ea064de3e59f4961d0095250ee"},
        {"00", "2e8f0b54673c7029649d4eb9d5e33bf1872cf76d623ff164ac185da9e88c21a5"},
        {"54657374436f6e74657874", "e9e43065102c3836401bed8c3c3c75ae46be1639869391d62c61f1ec7af54931"},
    };
    for (const Export& e : exports) {
        // The context string is streamed on failure so the failing row can be identified.
        EXPECT_EQ(to_hex(hpke_export_receiver(v.sk_r, v.enc, v.info, from_hex(e.context), 32)), e.value) << e.context;
    }
}

// generate gives random keys, so this test checks properties rather than fixed outputs: kem_output
// is kKemKeyLen bytes, open recovers the plaintext, and two seals give different kem_output
// values.
TEST(Hpke, SealOpenRoundTripAndBinding)
{
    const auto r = HpkeKeyPair::generate();
    const Bytes info = to_bytes(std::string_view("info"));
    const Bytes aad = to_bytes(std::string_view("aad"));
    const Bytes pt = Bytes(32, 0x5a);
    const auto sealed = hpke_seal(r.public_key, info, aad, pt);
    EXPECT_EQ(sealed.kem_output.size(), kKemKeyLen);
    EXPECT_EQ(hpke_open(r.private_key, sealed.kem_output, info, aad, sealed.ciphertext), pt);
    // A fresh ephemeral key every time.
    EXPECT_NE(hpke_seal(r.public_key, info, aad, pt).kem_output, sealed.kem_output);

    // other supplies both a wrong private key and, in the last case, a public key passed where
    // kem_output belongs.
    const auto other = HpkeKeyPair::generate();
    // All four mismatches, in info, aad, private key and encapsulated key, report the same
    // message, so a caller cannot tell which input was wrong.
    expect_error([&] { hpke_open(r.private_key, sealed.kem_output, {}, aad, sealed.ciphertext); },
                 "HPKE decryption failed");
    expect_error([&] { hpke_open(r.private_key, sealed.kem_output, info, {}, sealed.ciphertext); },
                 "HPKE decryption failed");
    expect_error([&] { hpke_open(other.private_key, sealed.kem_output, info, aad, sealed.ciphertext); },
                 "HPKE decryption failed");
    expect_error([&] { hpke_open(r.private_key, other.public_key, info, aad, sealed.ciphertext); },
                 "HPKE decryption failed");
}

// Each bad key is caught with its own message, and a checked length is reached before any
// decryption is attempted.
TEST(Hpke, RefusesMalformedKeys)
{
    const auto r = HpkeKeyPair::generate();
    // sealed provides a genuine kem_output and ciphertext, so in each call below only the argument
    // under test is bad.
    const auto sealed = hpke_seal(r.public_key, {}, {}, Bytes(4, 1));
    expect_error([&] { hpke_seal(Bytes(31, 9), {}, {}, {}); }, "invalid HPKE public key");
    expect_error([&] { hpke_open(Bytes(33, 1), sealed.kem_output, {}, {}, sealed.ciphertext); },
                 "invalid HPKE private key");
    // A truncated view of a real kem_output, so the length check must refuse it even though its
    // bytes are otherwise genuine.
    expect_error([&] { hpke_open(r.private_key, ByteView(sealed.kem_output).first(31), {}, {}, sealed.ciphertext); },
                 "invalid HPKE encapsulated key");
    // Low-order points give an all-zero shared secret (RFC 9180 §7.1.4).
    expect_error([&] { hpke_seal(Bytes(32, 0), {}, {}, {}); }, "HPKE key agreement failed");
    expect_error([&] { hpke_open(r.private_key, Bytes(32, 0), {}, {}, sealed.ciphertext); },
                 "HPKE key agreement failed");
}

// hpke_export_sender returns the kem_output together with the secret. The receiver reproduces the
// secret with the same context, gets a different one for another context, and a length of
// kMaxExpandLen + 1 is refused with the HKDF message.
TEST(Hpke, ExportAgreesBetweenSenderAndReceiver)
{
    const auto r = HpkeKeyPair::generate();
    const Bytes context = to_bytes(std::string_view("MLS 1.0 external init secret"));
    const auto sent = hpke_export_sender(r.public_key, {}, context, kHashLen);
    EXPECT_EQ(hpke_export_receiver(r.private_key, sent.kem_output, {}, context, kHashLen), sent.secret);
    EXPECT_NE(hpke_export_receiver(r.private_key, sent.kem_output, {}, Bytes{1}, kHashLen), sent.secret);
    expect_error([&] { hpke_export_sender(r.public_key, {}, context, kMaxExpandLen + 1); },
                 "HKDF expand length too large");
}

// The label and the context are both checked as authenticated inputs: changing either makes
// decryption fail with the generic HPKE message, not a separate label error.
TEST(Hpke, EncryptWithLabelBindsLabelAndContext)
{
    const auto r = HpkeKeyPair::generate();
    const Bytes context = to_bytes(std::string_view("group context"));
    const Bytes pt = to_bytes(std::string_view("path secret"));
    const auto sealed = encrypt_with_label(r.public_key, "UpdatePathNode", context, pt);
    EXPECT_EQ(decrypt_with_label(r.private_key, "UpdatePathNode", context, sealed), pt);
    expect_error([&] { decrypt_with_label(r.private_key, "Welcome", context, sealed); }, "HPKE decryption failed");
    expect_error([&] { decrypt_with_label(r.private_key, "UpdatePathNode", {}, sealed); }, "HPKE decryption failed");
}

}  // namespace
}  // namespace mls::crypto
