// transcript-hashes.json and message-protection.json (ciphersuite 1).
#include "mls/codec.h"
#include "mls/crypto.h"
#include "mls/message_protection.h"
#include "mls/messages.h"
#include "vectors.h"

#include <gtest/gtest.h>

#include <iostream>

namespace mls {
namespace {

using test::hex_field;

TEST(ProtectionConformance, TranscriptHashes)
{
    size_t run = 0;
    for (const auto& v : test::load_vectors("transcript-hashes.json")) {
        if (v.at("cipher_suite") != 1) {
            std::cout << "transcript-hashes.json: skipped case " << run << " (cipher suite "
                      << v.at("cipher_suite") << " is not supported)\n";
            continue;
        }
        const Bytes encoded = hex_field(v, "authenticated_content");
        const auto ac = decode<AuthenticatedContent>(encoded);
        EXPECT_EQ(encode(ac), encoded);
        ASSERT_NE(ac.content.content.commit(), nullptr);

        const Bytes confirmed = crypto::hash(
            concat(hex_field(v, "interim_transcript_hash_before"), ac.confirmed_transcript_hash_input()));
        EXPECT_EQ(to_hex(confirmed), to_hex(hex_field(v, "confirmed_transcript_hash_after")));
        const Bytes interim = crypto::hash(concat(confirmed, ac.interim_transcript_hash_input()));
        EXPECT_EQ(to_hex(interim), to_hex(hex_field(v, "interim_transcript_hash_after")));
        EXPECT_EQ(to_hex(crypto::hmac(hex_field(v, "confirmation_key"), confirmed)),
                  to_hex(ac.auth.confirmation_tag));
        ++run;
    }
    std::cout << "transcript-hashes.json: " << run << " cases run\n";
    EXPECT_GT(run, 0u);
}

// Keys of leaf 1 in a two-leaf secret tree (RFC 9420 §9): the leaf secret is
// the right child of the root, then one ratchet per content class.
AeadKey leaf1_key(ByteView encryption_secret, ContentType type, uint32_t generation)
{
    const Bytes leaf = crypto::expand_with_label(encryption_secret, "tree", to_bytes("right"), crypto::kHashLen);
    Bytes secret = crypto::expand_with_label(
        leaf, type == ContentType::application ? "application" : "handshake", {}, crypto::kHashLen);
    for (uint32_t g = 0; g < generation; ++g) secret = crypto::derive_tree_secret(secret, "secret", g, crypto::kHashLen);
    return {crypto::derive_tree_secret(secret, "key", generation, crypto::kAeadKeyLen),
            crypto::derive_tree_secret(secret, "nonce", generation, crypto::kAeadNonceLen)};
}

struct ProtectionCase {
    const char* name;
    ContentType type;
    const char* raw;
    const char* pub; // nullptr: application data is never public
    const char* priv;
};

Content content_of(ContentType type, ByteView raw)
{
    switch (type) {
    case ContentType::application:
        return {to_bytes(raw)};
    case ContentType::proposal:
        return {decode<Proposal>(raw)};
    case ContentType::commit:
        return {decode<Commit>(raw)};
    }
    throw Error("bad type");
}

TEST(ProtectionConformance, MessageProtection)
{
    const ProtectionCase kinds[] = {
        {"proposal", ContentType::proposal, "proposal", "proposal_pub", "proposal_priv"},
        {"commit", ContentType::commit, "commit", "commit_pub", "commit_priv"},
        {"application", ContentType::application, "application", nullptr, "application_priv"},
    };
    size_t run = 0;
    for (const auto& v : test::load_vectors("message-protection.json")) {
        if (v.at("cipher_suite") != 1) {
            std::cout << "message-protection.json: skipped a case (cipher suite " << v.at("cipher_suite")
                      << " is not supported)\n";
            continue;
        }
        GroupContext gc;
        gc.group_id = hex_field(v, "group_id");
        gc.epoch = v.at("epoch").get<uint64_t>();
        gc.tree_hash = hex_field(v, "tree_hash");
        gc.confirmed_transcript_hash = hex_field(v, "confirmed_transcript_hash");
        const Bytes context = encode(gc);
        const Bytes sig_priv = hex_field(v, "signature_priv");
        const Bytes sig_pub = hex_field(v, "signature_pub");
        const Bytes encryption_secret = hex_field(v, "encryption_secret");
        const Bytes sender_data_secret = hex_field(v, "sender_data_secret");
        const Bytes membership_key = hex_field(v, "membership_key");

        for (const auto& kind : kinds) {
            SCOPED_TRACE(kind.name);
            const Bytes raw = hex_field(v, kind.raw);
            const Content expected = content_of(kind.type, raw);
            FramedContent fc{gc.group_id, gc.epoch, Sender::member(1), {}, expected};

            if (kind.pub) {
                const auto pub = decode<MLSMessage>(hex_field(v, kind.pub));
                ASSERT_NE(pub.get<PublicMessage>(), nullptr);
                const auto ac = unprotect_public(*pub.get<PublicMessage>(), membership_key, context);
                EXPECT_TRUE(verify_framed_content(ac, sig_pub, context));
                EXPECT_EQ(ac.content.content, expected);

                auto mine = sign_framed_content(WireFormat::public_message, fc, sig_priv, context);
                mine.auth.confirmation_tag = ac.auth.confirmation_tag;
                const auto back = unprotect_public(protect_public(mine, membership_key, context), membership_key, context);
                EXPECT_TRUE(verify_framed_content(back, sig_pub, context));
                EXPECT_EQ(back.content.content, expected);
            } else {
                const auto mine = sign_framed_content(WireFormat::public_message, fc, sig_priv, context);
                EXPECT_THROW(protect_public(mine, membership_key, context), Error);
            }

            const auto priv = decode<MLSMessage>(hex_field(v, kind.priv));
            ASSERT_NE(priv.get<PrivateMessage>(), nullptr);
            const PrivateMessage& pm = *priv.get<PrivateMessage>();
            const SenderData sd = decrypt_sender_data(pm, sender_data_secret);
            EXPECT_EQ(sd.leaf_index, 1u);
            const auto ac = decrypt_private(pm, sd, leaf1_key(encryption_secret, kind.type, sd.generation));
            EXPECT_TRUE(verify_framed_content(ac, sig_pub, context));
            EXPECT_EQ(ac.content.content, expected);

            auto mine = sign_framed_content(WireFormat::private_message, fc, sig_priv, context);
            mine.auth.confirmation_tag = ac.auth.confirmation_tag;
            const PrivateMessage sealed = encrypt_private(mine, 3, leaf1_key(encryption_secret, kind.type, 3),
                                                          sender_data_secret, {9, 8, 7, 6});
            const SenderData sd2 = decrypt_sender_data(sealed, sender_data_secret);
            EXPECT_EQ(sd2.generation, 3u);
            const auto opened = decrypt_private(sealed, sd2, leaf1_key(encryption_secret, kind.type, sd2.generation));
            EXPECT_TRUE(verify_framed_content(opened, sig_pub, context));
            EXPECT_EQ(opened, mine);
            ++run;
        }
    }
    std::cout << "message-protection.json: " << run << " message kinds run\n";
    EXPECT_GT(run, 0u);
}

} // namespace
} // namespace mls
