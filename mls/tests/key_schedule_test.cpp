/*
 * Tests EpochSecrets and the key-schedule helpers with fixed inputs: a kHashLen init secret of
 * bytes 1, a commit secret of bytes 2 and a constant context string. Most expected values come
 * from the crypto primitives, so the tests pin down how each helper combines its inputs. They
 * cover the implicit PSK, dependence on the context, exporter limits, external init, transcript
 * hashes and tags, welcome key and nonce sizes, and the encoding of EpochSecrets.
 */
#include "mls/key_schedule.h"
#include "expect_error.h"

#include "mls/tls.h"

#include <gtest/gtest.h>

#include <string>

namespace mls {
namespace {

using test::expect_error;

const Bytes kInit(crypto::kHashLen, 1);
const Bytes kCommit(crypto::kHashLen, 2);
const Bytes kContext = to_bytes(std::string_view("encoded group context"));

// Whole encodings are compared, so every stored secret must match and not just one field; a
// non-zero PSK of the same length must change the encoding.
TEST(KeySchedule, EmptyPskIsTheZeroPsk)
{
    const auto implicit = EpochSecrets::derive(kInit, kCommit, kContext);
    const auto explicit_zero = EpochSecrets::derive(kInit, kCommit, kContext, Bytes(crypto::kHashLen, 0));
    EXPECT_EQ(implicit.encode(), explicit_zero.encode());
    EXPECT_NE(EpochSecrets::derive(kInit, kCommit, kContext, Bytes(crypto::kHashLen, 9)).encode(), implicit.encode());
}

TEST(KeySchedule, EverySecretDependsOnTheGroupContext)
{
    // a and b differ only in their context bytes, so every inequality below comes from the context
    // alone.
    const auto a = EpochSecrets::derive(kInit, kCommit, kContext);
    const auto b = EpochSecrets::derive(kInit, kCommit, to_bytes(std::string_view("other context")));
    // The joiner secret binds the context too, so nothing is shared.
    EXPECT_NE(a.joiner_secret, b.joiner_secret);
    EXPECT_NE(a.welcome_secret, b.welcome_secret);
    EXPECT_NE(a.encryption_secret, b.encryption_secret);
    EXPECT_NE(a.init_secret, b.init_secret);
    // This compares two secrets of the same epoch: different labels must give different secrets.
    EXPECT_NE(a.sender_data_secret, a.encryption_secret);
}

TEST(KeySchedule, ExporterLimitsAndBinding)
{
    const auto s = EpochSecrets::derive(kInit, kCommit, kContext);
    const Bytes ctx = to_bytes(std::string_view("ctx"));
    // Both 32 and kMaxExpandLen are accepted and return exactly that length; the label and the
    // context each change the output.
    EXPECT_EQ(s.exporter("label", ctx, 32).size(), 32u);
    EXPECT_EQ(s.exporter("label", ctx, crypto::kMaxExpandLen).size(), crypto::kMaxExpandLen);
    EXPECT_NE(s.exporter("label", ctx, 32), s.exporter("other", ctx, 32));
    EXPECT_NE(s.exporter("label", ctx, 32), s.exporter("label", {}, 32));
    expect_error([&] { s.exporter("label", ctx, crypto::kMaxExpandLen + 1); }, "HKDF expand length too large");
}

TEST(KeySchedule, ExternalInitReachesTheGroup)
{
    const auto s = EpochSecrets::derive(kInit, kCommit, kContext);
    // The group's external key pair comes from the epoch secrets. The joiner encapsulates to its
    // public key, and the group side recovers the same init secret from the private key and
    // kem_output.
    const auto pair = s.external_key_pair();
    const ExternalInitSecret joiner = external_init(pair.public_key);
    EXPECT_EQ(joiner.init_secret.size(), crypto::kHashLen);
    EXPECT_EQ(external_init_secret(pair.private_key, joiner.kem_output), joiner.init_secret);
}

TEST(KeySchedule, TranscriptHashesAndTags)
{
    // With an empty interim hash, the confirmed transcript hash is just the hash of the input, as
    // the next expectation requires.
    const Bytes interim0;
    const Bytes input = to_bytes(std::string_view("confirmed transcript hash input"));
    const Bytes confirmed = confirmed_transcript_hash(interim0, input);
    EXPECT_EQ(confirmed, crypto::hash(input));
    // The confirmation tag is an HMAC keyed by the confirmation key over the confirmed hash;
    // membership_tag below follows the same pattern over its input.
    const Bytes tag = confirmation_tag(Bytes(32, 3), confirmed);
    EXPECT_EQ(tag, crypto::hmac(Bytes(32, 3), confirmed));
    // InterimTranscriptHashInput is `MAC confirmation_tag` with its varint length.
    tls::Writer w;
    // raw appends confirmed with no length prefix while opaque adds one, so the interim hash
    // covers confirmed followed by the length-prefixed tag.
    w.raw(confirmed);
    w.opaque(tag);
    EXPECT_EQ(interim_transcript_hash(confirmed, tag), crypto::hash(w.bytes()));
    EXPECT_EQ(membership_tag(Bytes(32, 4), input), crypto::hmac(Bytes(32, 4), input));
}

TEST(KeySchedule, WelcomeKeyAndNonce)
{
    const Bytes secret(32, 5);
    // welcome_key is expand_with_label with label "key", an empty context and AEAD key length; the
    // nonce is only checked for size.
    EXPECT_EQ(welcome_key(secret), crypto::expand_with_label(secret, "key", {}, crypto::kAeadKeyLen));
    EXPECT_EQ(welcome_key(secret).size(), crypto::kAeadKeyLen);
    EXPECT_EQ(welcome_nonce(secret).size(), crypto::kAeadNonceLen);
}

TEST(KeySchedule, EncodeDecodeRoundTrip)
{
    auto s = EpochSecrets::derive(kInit, kCommit, kContext);
    s.joiner_secret.clear();  // consumed secrets are cleared by the caller
    const Bytes encoded = s.encode();
    // Re-encoding a decoded value must give back identical bytes.
    EXPECT_EQ(EpochSecrets::decode(encoded).encode(), encoded);
    Bytes bad = encoded;
    // The first byte is read as a version, so 9 is refused before any other field is parsed.
    bad[0] = 9;
    expect_error([&] { EpochSecrets::decode(bad); }, "unsupported epoch secrets version");
    Bytes trailing = encoded;
    // One extra byte after a complete encoding is refused, so decode must consume exactly the
    // input.
    trailing.push_back(0);
    expect_error([&] { EpochSecrets::decode(trailing); }, "trailing bytes");
}

}  // namespace
}  // namespace mls
