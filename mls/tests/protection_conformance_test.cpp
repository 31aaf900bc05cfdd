// transcript-hashes.json and message-protection.json (ciphersuite 1).
#include "mls/codec.h"
#include "mls/crypto.h"
#include "mls/key_schedule.h"
#include "mls/message_protection.h"
#include "mls/messages.h"
#include "vectors.h"

#include <gtest/gtest.h>

#include <iostream>

namespace mls {
namespace {

using test::hex_field;

// For each case the AuthenticatedContent must round-trip. The confirmed hash is then chained from
// the earlier interim hash, the new interim hash from that result and the confirmation tag, and
// the tag is recomputed from the confirmation key.
TEST(ProtectionConformance, TranscriptHashes)
{
    const auto vectors = test::load_vectors("transcript-hashes.json");
    size_t run = 0;
    for (size_t index = 0; index < vectors.size(); ++index) {
        const auto& v = vectors[index];
        // Skipped cases are logged with their index, and run counts only the cases actually
        // checked.
        if (v.at("cipher_suite") != 1) {
            test::report_skip("transcript-hashes.json", index, "cipher suite is not implemented");
            continue;
        }
        const Bytes encoded = hex_field(v, "authenticated_content");
        const auto ac = decode<AuthenticatedContent>(encoded);
        EXPECT_EQ(encode(ac), encoded);
        // The hash inputs below are built from a commit, so any other content stops the test here.
        ASSERT_NE(ac.content.content.commit(), nullptr);

        const Bytes confirmed = confirmed_transcript_hash(hex_field(v, "interim_transcript_hash_before"),
                                                          ac.confirmed_transcript_hash_input());
        EXPECT_EQ(to_hex(confirmed), to_hex(hex_field(v, "confirmed_transcript_hash_after")));
        // The interim hash is built from the confirmed hash just computed, not the vector's copy,
        // so an error in the first step also shows up here.
        const Bytes interim = interim_transcript_hash(confirmed, ac.auth.confirmation_tag);
        EXPECT_EQ(to_hex(interim), to_hex(hex_field(v, "interim_transcript_hash_after")));
        // Both hash inputs as this codec encodes them.
        EXPECT_EQ(interim, crypto::hash(concat(confirmed, ac.interim_transcript_hash_input())));
        // The tag is recomputed from the vector's key and the derived confirmed hash, then
        // compared with the tag carried in the decoded content.
        EXPECT_EQ(to_hex(confirmation_tag(hex_field(v, "confirmation_key"), confirmed)),
                  to_hex(ac.auth.confirmation_tag));
        ++run;
    }
    test::report_cases("transcript-hashes.json", run, vectors.size());
}

// Names the JSON fields for one content kind: its raw content, its public framing and its private
// framing.
struct ProtectionCase {
    const char* name;
    ContentType type;
    const char* raw;
    const char* pub;  // nullptr: application data is never public
    const char* priv;
};

// Application data is kept as raw bytes, while proposals and commits are decoded. A type outside
// the three cases falls through to the throw.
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
    // Application content has no public field, and the else branch below checks that
    // protect_public refuses it.
    const ProtectionCase kinds[] = {
        {"proposal", ContentType::proposal, "proposal", "proposal_pub", "proposal_priv"},
        {"commit", ContentType::commit, "commit", "commit_pub", "commit_priv"},
        {"application", ContentType::application, "application", nullptr, "application_priv"},
    };
    const auto vectors = test::load_vectors("message-protection.json");
    size_t run = 0;
    size_t cases = 0;
    for (size_t index = 0; index < vectors.size(); ++index) {
        const auto& v = vectors[index];
        if (v.at("cipher_suite") != 1) {
            test::report_skip("message-protection.json", index, "cipher suite is not implemented");
            continue;
        }
        ++cases;
        // Only these four fields come from the vector and the rest of GroupContext keeps its
        // defaults. The encoded context is used for signing, membership tags and verification.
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
            // Built with sender member 1, the sender that the decoded private message is checked
            // to carry below.
            FramedContent fc{gc.group_id, gc.epoch, Sender::member(1), {}, expected};

            // First the vector's message is opened and verified, then content signed here is
            // protected and opened again.
            if (kind.pub) {
                const auto pub = decode<MLSMessage>(hex_field(v, kind.pub));
                ASSERT_NE(pub.get<PublicMessage>(), nullptr);
                const auto ac = unprotect_public(*pub.get<PublicMessage>(), membership_key, context);
                EXPECT_TRUE(verify_framed_content(ac, sig_pub, context));
                EXPECT_EQ(ac.content.content, expected);

                auto mine = sign_framed_content(WireFormat::public_message, fc, sig_priv, context);
                // No confirmation key is read in this test, so the tag is copied from the decoded
                // message.
                mine.auth.confirmation_tag = ac.auth.confirmation_tag;
                const auto back =
                    unprotect_public(protect_public(mine, membership_key, context), membership_key, context);
                EXPECT_TRUE(verify_framed_content(back, sig_pub, context));
                EXPECT_EQ(back.content.content, expected);
            } else {
                const auto mine = sign_framed_content(WireFormat::public_message, fc, sig_priv, context);
                EXPECT_THROW(protect_public(mine, membership_key, context), Error);
            }

            // A fresh two-member secret tree for each message kind; member 1 sends.
            const auto priv = decode<MLSMessage>(hex_field(v, kind.priv));
            ASSERT_NE(priv.get<PrivateMessage>(), nullptr);
            // A tree shared across kinds would still hold keys consumed by earlier kinds, so each
            // kind gets a fresh one.
            SecretTree receiver(encryption_secret, 2);
            const auto ac = unprotect_private(*priv.get<PrivateMessage>(), receiver, sender_data_secret);
            EXPECT_EQ(ac.content.sender, Sender::member(1));
            EXPECT_TRUE(verify_framed_content(ac, sig_pub, context));
            EXPECT_EQ(ac.content.content, expected);

            auto mine = sign_framed_content(WireFormat::private_message, fc, sig_priv, context);
            mine.auth.confirmation_tag = ac.auth.confirmation_tag;
            // Separate sender and receiver trees start from the same secret. The sender's next_key
            // and the receiver's key_for must derive the same key for a generation, and a single
            // tree would refuse a key it has already handed out.
            SecretTree sender_tree(encryption_secret, 2);
            SecretTree receiver2(encryption_secret, 2);
            const PrivateMessage sealed = protect_private(mine, sender_tree, sender_data_secret);
            const auto opened = unprotect_private(sealed, receiver2, sender_data_secret);
            EXPECT_TRUE(verify_framed_content(opened, sig_pub, context));
            // The whole AuthenticatedContent is compared, so the sender, signature and tag must
            // all survive encryption.
            EXPECT_EQ(opened, mine);
            ++run;
        }
    }
    // cases counts vector objects and run counts message kinds, three per checked case.
    test::report_cases("message-protection.json", cases, vectors.size());
    std::cout << "[conformance] message-protection.json: " << run << " message kind(s) checked" << std::endl;
}

}  // namespace
}  // namespace mls
