// The vault cipher through the bridge: blob layout, checks in their order,
// tamper detection, interoperation with a plain AES-256-GCM, random source
// failures.
#include "wire_codec.h"

#include "velmarth/crypto/os_random.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

using namespace wire;

namespace {

// Seals through the bridge and decodes the reply: action 0 carries the blob, any other action
// carries the failure text.
Outcome seal(const Bytes& key, const Bytes& plaintext)
{
    return decode_bytes_result(call(kSeal, Args().bytes(key).bytes(plaintext)));
}

Outcome open(const Bytes& key, const Bytes& sealed)
{
    return decode_bytes_result(call(kOpen, Args().bytes(key).bytes(sealed)));
}

// A failed call is recorded as a test failure, but the function still returns, with the payload
// left empty.
Bytes new_key()
{
    auto o = decode_bytes_result(call(kNewVaultKey));
    EXPECT_EQ(o.action, 0);
    return o.payload;
}

// Lets unique_ptr free the OpenSSL context on every return path, including after a failed EXPECT.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// A GCM seal written straight on OpenSSL, independent of the library.
Bytes reference_seal(const Bytes& key, const Bytes& nonce, const Bytes& plaintext)
{
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    Bytes out = nonce;
    // The layout is a 12-byte nonce, then ciphertext as long as the plaintext (GCM adds no
    // padding), then a 16-byte tag. For example, 18 plaintext bytes give a 46-byte blob.
    out.resize(12 + plaintext.size() + 16);
    int n = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data() + 12, &n, plaintext.data(), int(plaintext.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data() + 12 + n, &n), 1);
    // The tag is placed by plaintext length, because GCM's final step emits no bytes.
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plaintext.size()), 1);
    return out;
}

bool reference_open(const Bytes& key, const Bytes& blob, Bytes& plaintext)
{
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    // Blobs from seal hold at least 28 bytes. n is what remains after removing the 12-byte nonce
    // and the 16-byte tag.
    const size_t n = blob.size() - 28;
    plaintext.assign(n, 0);
    Bytes tag(blob.end() - 16, blob.end());
    int len = 0;
    // The tag must be set before DecryptFinal, which is where GCM verifies it. The && chain stops
    // at the first failing step, so false covers any failure, including a tag mismatch.
    return EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), blob.data()) == 1
           && EVP_DecryptUpdate(ctx.get(), plaintext.data(), &len, blob.data() + 12, int(n)) == 1
           && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1
           && EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + len, &len) == 1;
}

// Reports failure on every request and writes nothing.
bool failing_source(uint8_t*, size_t) { return false; }

}  // namespace

TEST(Vault, NewKeysAreThirtyTwoFreshBytes)
{
    const Bytes a = new_key();
    const Bytes b = new_key();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(b.size(), 32u);
    // Distinct keys show the source is not repeating its output.
    EXPECT_NE(a, b);
}

TEST(Vault, SealedBlobIsTwentyEightBytesLongerAndOpens)
{
    const Bytes key = new_key();
    // The sizes straddle the 16-byte AES block, and one exceeds 65535, to show the blob is always
    // exactly 28 bytes longer regardless of alignment.
    for (size_t n : {0, 1, 15, 16, 17, 1000, 70000}) {
        Bytes plaintext(n);
        for (size_t i = 0; i < n; ++i) plaintext[i] = uint8_t(i * 7);
        auto sealed = seal(key, plaintext);
        ASSERT_EQ(sealed.action, 0);
        EXPECT_EQ(sealed.payload.size(), n + 28);
        auto opened = open(key, sealed.payload);
        ASSERT_EQ(opened.action, 0) << opened.text;
        EXPECT_EQ(opened.payload, plaintext);
    }
}

TEST(Vault, EachSealUsesAFreshNonce)
{
    const Bytes key = new_key();
    auto a = seal(key, bytes_of("same"));
    auto b = seal(key, bytes_of("same"));
    // A blob's first 12 bytes are its nonce, so identical plaintexts under one key must still
    // differ there.
    EXPECT_NE(Bytes(a.payload.begin(), a.payload.begin() + 12), Bytes(b.payload.begin(), b.payload.begin() + 12));
    EXPECT_EQ(open(key, a.payload).payload, bytes_of("same"));
    EXPECT_EQ(open(key, b.payload).payload, bytes_of("same"));
}

TEST(Vault, ErrorsInTheirOrder)
{
    const Bytes key = new_key();
    struct Case {
        const char* name;
        int32_t id;
        Bytes key;
        Bytes data;
        const char* text;
    };
    // The cases fix which check wins. A length below 12 is reported first, then a bad key size,
    // then authentication. So a 5-byte key with 11 bytes reports truncation, but with 12 bytes it
    // reports the key size. With a valid key, 12 to 27 bytes are reported as wrong key or damaged,
    // not as truncated.
    const Case cases[] = {
        {"open 11 bytes, 5-byte key", kOpen, Bytes(5), Bytes(11), "vault is truncated"},
        {"open empty, 32-byte key", kOpen, key, Bytes(), "vault is truncated"},
        {"open 12 bytes, 5-byte key", kOpen, Bytes(5), Bytes(12), "vault key must be 32 bytes"},
        {"open 28 bytes, 33-byte key", kOpen, Bytes(33), Bytes(28), "vault key must be 32 bytes"},
        {"open 12 bytes", kOpen, key, Bytes(12), "vault can't be opened (wrong key or damaged)"},
        {"open 27 bytes", kOpen, key, Bytes(27), "vault can't be opened (wrong key or damaged)"},
        {"open 28 zero bytes", kOpen, key, Bytes(28), "vault can't be opened (wrong key or damaged)"},
        {"seal, empty key", kSeal, Bytes(), bytes_of("x"), "vault key must be 32 bytes"},
        {"seal, 31-byte key", kSeal, Bytes(31), bytes_of("x"), "vault key must be 32 bytes"},
    };
    for (const auto& c : cases) {
        const Bytes r = call(c.id, Args().bytes(c.key).bytes(c.data));
        const std::string text = c.text;
        // The whole failure reply must match byte for byte. It is action 1, then the text length
        // as four little-endian bytes (only the low byte is nonzero, since every text here is
        // under 256), then the text.
        Bytes expected{1, uint8_t(text.size()), 0, 0, 0};
        expected.insert(expected.end(), text.begin(), text.end());
        EXPECT_EQ(r, expected) << c.name;
    }
}

TEST(Vault, WrongKeyAndEveryFlippedBitAreRefused)
{
    const Bytes key = new_key();
    const Bytes blob = seal(key, bytes_of("vault contents")).payload;
    EXPECT_EQ(open(new_key(), blob).text, "vault can't be opened (wrong key or damaged)");
    // Flips each bit of the nonce, ciphertext and tag in turn. Every one must fail with the same
    // text, so damage to the nonce is not told apart from damage to the tag.
    for (size_t bit = 0; bit < blob.size() * 8; ++bit) {
        Bytes damaged = blob;
        damaged[bit / 8] ^= uint8_t(1u << (bit % 8));
        auto o = open(key, damaged);
        ASSERT_EQ(o.action, 1) << bit;
        ASSERT_EQ(o.text, "vault can't be opened (wrong key or damaged)") << bit;
    }
    // The 42-byte blob (14 plaintext bytes plus 28) cut to 41 still passes the length check, so it
    // fails at authentication.
    Bytes shortened(blob.begin(), blob.end() - 1);
    EXPECT_EQ(open(key, shortened).action, 1);
}

TEST(Vault, InteroperatesWithAPlainGcm)
{
    const Bytes key = new_key();
    const Bytes plaintext = bytes_of("state of the vault");
    Bytes out;
    // Library blobs open with OpenSSL alone, which shows the nonce, ciphertext, tag layout and
    // that no associated data is used.
    ASSERT_TRUE(reference_open(key, seal(key, plaintext).payload, out));
    EXPECT_EQ(out, plaintext);
    ASSERT_TRUE(reference_open(key, seal(key, {}).payload, out));
    EXPECT_TRUE(out.empty());

    // A nonce of twelve 0x42 bytes shows that open takes the nonce from the blob rather than
    // producing it.
    const Bytes nonce(12, 0x42);
    auto theirs = open(key, reference_seal(key, nonce, plaintext));
    ASSERT_EQ(theirs.action, 0) << theirs.text;
    EXPECT_EQ(theirs.payload, plaintext);
}

TEST(Vault, RandomSourceFailureBreaksTheCallOff)
{
    velmarth::crypto::ScopedRandomSource broken(failing_source);
    // Action 3 is the reply when randomness cannot be drawn, as distinct from action 1 for refused
    // input.
    EXPECT_EQ(decode_bytes_result(call(kNewVaultKey)).action, 3);
    EXPECT_EQ(seal(Bytes(32), bytes_of("x")).action, 3);
    // The key check comes first; opening needs no randomness.
    EXPECT_EQ(seal(Bytes(3), bytes_of("x")).text, "vault key must be 32 bytes");
    // A 32-byte key with 28 zero bytes gets action 1 rather than 3, showing that open reaches
    // authentication without drawing randomness.
    EXPECT_EQ(open(Bytes(32), Bytes(28)).action, 1);
}
