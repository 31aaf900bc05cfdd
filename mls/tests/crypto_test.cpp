/*
 * Unit tests for the primitives in mls::crypto: hash, HMAC and HKDF known answers, HKDF length
 * limits, AEAD seal and open, random bytes, labelled signatures and reference hashes. Known-answer
 * cases compare hex output with fixed strings. The other tests probe edge cases such as empty
 * input, tampered bytes and wrong key or nonce lengths, and use expect_error to require the exact
 * error text.
 */
#include "mls/crypto.h"
#include "expect_error.h"

#include <gtest/gtest.h>

#include <string>

namespace mls::crypto {
namespace {

using test::expect_error;

// Takes the value first and the count second, the reverse of the Bytes(n, b) constructor it wraps.
Bytes repeat(uint8_t b, size_t n) { return Bytes(n, b); }

TEST(Crypto, HashAndHmacKnownAnswers)
{
    EXPECT_EQ(to_hex(hash(to_bytes(std::string_view("abc")))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // RFC 4231 test case 2.
    EXPECT_EQ(
        to_hex(hmac(to_bytes(std::string_view("Jefe")), to_bytes(std::string_view("what do ya want for nothing?")))),
        "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // RFC 4231 test case 6: a key longer than a block is hashed first; one of
    // exactly a block is used as it is.
    EXPECT_EQ(to_hex(hmac(Bytes(131, 0xaa),
                          to_bytes(std::string_view("Test Using Larger Than Block-Size Key - Hash Key First")))),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    EXPECT_EQ(to_hex(hmac(Bytes(64, 0x0b), to_bytes(std::string_view("exactly one block of key")))),
              "bd5732b05da588ae729bdbbe13f4a3c54c28c197b5f4030bb7a2f2f8a0ff8062");
}

TEST(Crypto, HkdfKnownAnswers)
{
    struct Case {
        const char* name;
        Bytes salt;
        Bytes info;
        const char* prk;
        const char* okm;
    };
    // RFC 5869 test cases 1 and 3 (the latter with empty salt and info).
    const Case cases[] = {
        {"rfc5869-1", from_hex("000102030405060708090a0b0c"), from_hex("f0f1f2f3f4f5f6f7f8f9"),
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"rfc5869-3",
         {},
         {},
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases use 22 bytes of 0x0b as input key material and ask for 42 bytes, so only the
        // salt and info differ between them.
        const Bytes prk = hkdf_extract(c.salt, repeat(0x0b, 22));
        EXPECT_EQ(to_hex(prk), c.prk);
        EXPECT_EQ(to_hex(hkdf_expand(prk, c.info, 42)), c.okm);
    }
}

TEST(Crypto, ExpandRefusesMoreThan255Blocks)
{
    const Bytes prk = repeat(1, kHashLen);
    // kMaxExpandLen is the largest length accepted, and expand_with_label must reach the same
    // limit as plain hkdf_expand.
    EXPECT_EQ(hkdf_expand(prk, {}, kMaxExpandLen).size(), kMaxExpandLen);
    EXPECT_EQ(expand_with_label(prk, "x", {}, kMaxExpandLen).size(), kMaxExpandLen);
    expect_error([&] { hkdf_expand(prk, {}, kMaxExpandLen + 1); }, "HKDF expand length too large");
    // Would wrap to a small value in KDFLabel's uint16 length if not checked first.
    expect_error([&] { expand_with_label(prk, "x", {}, 65536 + 16); }, "HKDF expand length too large");
    // A zero length is allowed and yields an empty result, not an error.
    EXPECT_TRUE(hkdf_expand(prk, {}, 0).empty());
}

TEST(Crypto, ExpandPrefixIsConsistentAcrossLengths)
{
    // Expand output for a shorter length is a prefix of a longer one, which
    // catches block counter and copy slips across the 32-byte boundary.
    const Bytes prk = repeat(7, kHashLen);
    const Bytes long_out = hkdf_expand(prk, to_bytes(std::string_view("info")), 100);
    // The lengths sit just below, on and just above multiples of 32 (31, 32, 33, then 64 and 65),
    // and 1 covers a partial first block.
    for (size_t n : {1, 31, 32, 33, 64, 65}) {
        const Bytes out = hkdf_expand(prk, to_bytes(std::string_view("info")), n);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), long_out.begin())) << n;
    }
}

TEST(Crypto, AeadKnownAnswerAndRoundTrip)
{
    // AES-128-GCM, McGrew–Viega test case 2.
    const Bytes key = repeat(0, kAeadKeyLen);
    const Bytes nonce = repeat(0, kAeadNonceLen);
    // Sealing 16 zero bytes gives 16 bytes of ciphertext followed by the tag: 32 bytes, or 64 hex
    // characters, in all.
    EXPECT_EQ(to_hex(aead_seal(key, nonce, {}, repeat(0, 16))),
              "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf");

    const Bytes aad = to_bytes(std::string_view("header"));
    const Bytes pt = to_bytes(std::string_view("hello group"));
    const Bytes ct = aead_seal(key, nonce, aad, pt);
    EXPECT_EQ(ct.size(), pt.size() + kAeadTagLen);
    EXPECT_EQ(aead_open(key, nonce, aad, ct), pt);
    // Empty plaintext seals to a tag alone and opens back to empty.
    EXPECT_TRUE(aead_open(key, nonce, {}, aead_seal(key, nonce, {}, {})).empty());
}

TEST(Crypto, AeadRefusesTamperingAndBadParameters)
{
    const Bytes key = repeat(3, kAeadKeyLen);
    const Bytes nonce = repeat(4, kAeadNonceLen);
    const Bytes aad = to_bytes(std::string_view("aad"));
    const Bytes ct = aead_seal(key, nonce, aad, to_bytes(std::string_view("secret text")));

    Bytes flipped_body = ct;
    flipped_body[0] ^= 1;
    Bytes flipped_tag = ct;
    flipped_tag.back() ^= 1;
    Bytes other_key = key;
    other_key[0] ^= 1;
    const Bytes other_aad = to_bytes(std::string_view("aae"));
    // One byte shorter than a tag, so it cannot hold even an empty ciphertext.
    const Bytes short_ct(ct.begin(), ct.begin() + kAeadTagLen - 1);

    struct Case {
        const char* name;
        ByteView key;
        ByteView aad;
        ByteView ct;
    };
    const Case cases[] = {
        {"body", key, aad, flipped_body}, {"tag", key, aad, flipped_tag},           {"key", other_key, aad, ct},
        {"aad", key, other_aad, ct},      {"shorter than tag", key, aad, short_ct},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case must give the same generic message, whether the body, tag, key or AAD was
        // altered or the input is too short.
        expect_error([&] { aead_open(c.key, nonce, c.aad, c.ct); }, "AEAD decryption failed");
    }
    // 32 bytes is not kAeadKeyLen, so the seal is refused; the 8-byte nonce below is refused on
    // open the same way.
    expect_error([&] { aead_seal(repeat(0, 32), nonce, {}, {}); }, "invalid AEAD key length");
    expect_error([&] { aead_open(key, repeat(0, 8), {}, ct); }, "invalid AEAD nonce length");
}

TEST(Crypto, RandomBytes)
{
    EXPECT_TRUE(random_bytes(0).empty());
    const Bytes a = random_bytes(32);
    EXPECT_EQ(a.size(), 32u);
    // Two independent 32-byte draws are expected to differ; an equal pair is vanishingly unlikely,
    // though not impossible.
    EXPECT_NE(a, random_bytes(32));
}

TEST(Crypto, SignaturesBindLabelContentAndKey)
{
    const auto pair = SignatureKeyPair::generate();
    EXPECT_EQ(pair.private_key.size(), kSignatureKeyLen);
    EXPECT_EQ(SignatureKeyPair::from_private(pair.private_key).public_key, pair.public_key);
    const Bytes content = to_bytes(std::string_view("content"));
    const Bytes sig = sign_with_label(pair.private_key, "LeafNodeTBS", content);
    EXPECT_EQ(sig.size(), 64u);
    EXPECT_TRUE(verify_with_label(pair.public_key, "LeafNodeTBS", content, sig));

    Bytes bad_sig = sig;
    bad_sig[10] ^= 1;
    const auto other = SignatureKeyPair::generate();
    EXPECT_FALSE(verify_with_label(pair.public_key, "KeyPackageTBS", content, sig));
    EXPECT_FALSE(verify_with_label(pair.public_key, "LeafNodeTBS", to_bytes(std::string_view("contenu")), sig));
    EXPECT_FALSE(verify_with_label(pair.public_key, "LeafNodeTBS", content, bad_sig));
    EXPECT_FALSE(verify_with_label(other.public_key, "LeafNodeTBS", content, sig));
    // A malformed public key or a truncated signature makes verify return false, while the bad
    // private keys below throw instead.
    EXPECT_FALSE(verify_with_label(Bytes(31, 1), "LeafNodeTBS", content, sig));
    EXPECT_FALSE(verify_with_label(pair.public_key, "LeafNodeTBS", content, ByteView(sig).first(63)));
    expect_error([] { SignatureKeyPair::from_private(Bytes(31, 1)); }, "invalid signature private key");
    expect_error([&] { sign_with_label(Bytes(33, 1), "x", content); }, "invalid signature private key");
}

TEST(Crypto, RefHashesUseTheirLabels)
{
    const Bytes value = to_bytes(std::string_view("value"));
    EXPECT_EQ(key_package_ref(value), ref_hash("MLS 1.0 KeyPackage Reference", value));
    EXPECT_EQ(proposal_ref(value), ref_hash("MLS 1.0 Proposal Reference", value));
    // The value is the same for both, so the two refs differ only through their labels.
    EXPECT_NE(key_package_ref(value), proposal_ref(value));
}

}  // namespace
}  // namespace mls::crypto
