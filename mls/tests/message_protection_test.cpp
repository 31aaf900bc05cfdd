// Signing, membership tags and PrivateMessage encryption: round trips and
// the tampering each check must catch.
#include "mls/codec.h"
#include "mls/crypto.h"
#include "mls/group_context.h"
#include "mls/message_protection.h"

#include <gtest/gtest.h>

namespace mls {
namespace {

// The fixture holds one signer, the encoded group context, a membership key, a sender-data secret,
// a 16-byte key with a 12-byte nonce, and a four-byte reuse guard. content() builds framed content
// for group "g" at epoch 4, from member 2 unless another sender is given.
class MessageProtection : public ::testing::Test {
protected:
    crypto::SignatureKeyPair signer = crypto::SignatureKeyPair::generate();
    // Encoded once; each sign, verify, protect and unprotect call uses these bytes unless a test
    // passes the encoding of a default GroupContext to force a mismatch.
    Bytes context = encode(GroupContext{kMls10, 1, to_bytes("g"), 4, Bytes(32, 1), Bytes(32, 2), {}});
    Bytes membership_key = Bytes(32, 0x42);
    Bytes sender_data_secret = Bytes(32, 0x43);
    AeadKey content_key{Bytes(16, 0x44), Bytes(12, 0x45)};
    // guard becomes the reuse guard in sender data; with sender 2 and the generation 5 passed by
    // sealed(), the decrypted sender data is expected to be {2, 5, guard}.
    std::array<uint8_t, 4> guard{1, 2, 3, 4};

    FramedContent content(Content c, Sender sender = Sender::member(2)) const
    {
        return {to_bytes("g"), 4, sender, to_bytes("aad"), std::move(c)};
    }
    Content proposal() const { return {Proposal{Remove{1}}}; }
    Content commit() const { return {Commit{{{Proposal{Remove{1}}}}, std::nullopt}}; }

    // The 32-byte confirmation tag is set after signing, so the signature is computed without it.
    AuthenticatedContent signed_commit(WireFormat wf) const
    {
        auto ac = sign_framed_content(wf, content(commit()), signer.private_key, context);
        ac.auth.confirmation_tag = Bytes(32, 7);
        return ac;
    }
    // Encrypts at generation 5 with the fixed content key and guard; a padding of 0 turns padding
    // off.
    PrivateMessage sealed(const AuthenticatedContent& ac, size_t padding = kDefaultPaddingBlock) const
    {
        return encrypt_private(ac, 5, content_key, sender_data_secret, guard, padding);
    }
    // Sender data is decrypted first because decrypt_private needs it, and it carries the reuse
    // guard that changes the content nonce.
    AuthenticatedContent opened(const PrivateMessage& m) const
    {
        return decrypt_private(m, decrypt_sender_data(m, sender_data_secret), content_key);
    }
};

TEST_F(MessageProtection, SignatureCoversContentWireFormatAndContext)
{
    // A signature made for a public message must fail once any one of the wire format, the epoch,
    // the context or the public key is changed.
    const auto ac = sign_framed_content(WireFormat::public_message, content(proposal()), signer.private_key, context);
    EXPECT_TRUE(verify_framed_content(ac, signer.public_key, context));

    auto other_wire = ac;
    other_wire.wire_format = WireFormat::private_message;
    EXPECT_FALSE(verify_framed_content(other_wire, signer.public_key, context));
    auto other_epoch = ac;
    other_epoch.content.epoch = 5;
    EXPECT_FALSE(verify_framed_content(other_epoch, signer.public_key, context));
    EXPECT_FALSE(verify_framed_content(ac, signer.public_key, encode(GroupContext{})));
    EXPECT_FALSE(verify_framed_content(ac, crypto::SignatureKeyPair::generate().public_key, context));

    // External senders sign without the group context.
    const auto ext = sign_framed_content(WireFormat::public_message, content(proposal(), {SenderType::external, 0}),
                                         signer.private_key, context);
    // Verifying against a default context still succeeds for an external sender, so their signed
    // input does not include the group context.
    EXPECT_TRUE(verify_framed_content(ext, signer.public_key, encode(GroupContext{})));
}

TEST_F(MessageProtection, PublicMessageMembershipTag)
{
    const auto ac = signed_commit(WireFormat::public_message);
    // The tag is a full hash length, and it survives an encode/decode round trip back to the
    // original authenticated content.
    const PublicMessage pub = protect_public(ac, membership_key, context);
    EXPECT_EQ(pub.membership_tag.size(), crypto::kHashLen);
    EXPECT_EQ(unprotect_public(decode<PublicMessage>(encode(pub)), membership_key, context), ac);

    auto bad_tag = pub;
    bad_tag.membership_tag[0] ^= 1;
    EXPECT_THROW(unprotect_public(bad_tag, membership_key, context), Error);
    auto bad_confirmation = pub;  // the tag covers the auth data too
    bad_confirmation.auth.confirmation_tag[0] ^= 1;
    EXPECT_THROW(unprotect_public(bad_confirmation, membership_key, context), Error);
    // A wrong membership key and a wrong context each break the tag.
    EXPECT_THROW(unprotect_public(pub, Bytes(32, 0), context), Error);
    EXPECT_THROW(unprotect_public(pub, membership_key, encode(GroupContext{})), Error);

    // Non-members carry no tag.
    const auto ext = sign_framed_content(WireFormat::public_message, content(proposal(), {SenderType::external, 0}),
                                         signer.private_key, context);
    const PublicMessage ext_pub = protect_public(ext, membership_key, context);
    EXPECT_TRUE(ext_pub.membership_tag.empty());
    // Even an unrelated membership key is accepted, since no tag is computed or checked for an
    // external sender.
    EXPECT_EQ(unprotect_public(ext_pub, Bytes(32, 0), context), ext);
}

TEST_F(MessageProtection, ApplicationDataIsNeverPublic)
{
    const auto app =
        sign_framed_content(WireFormat::public_message, content({to_bytes("hi")}), signer.private_key, context);
    // Refused on both sides: protect_public will not build it, and unprotect_public refuses a
    // hand-built message even though its membership tag is valid, so the content type is checked
    // on receipt too.
    EXPECT_THROW(protect_public(app, membership_key, context), Error);
    const PublicMessage forged{app.content, app.auth, membership_tag(app, membership_key, context)};
    EXPECT_THROW(unprotect_public(forged, membership_key, context), Error);
    // Signed for one wire format, sent in another.
    EXPECT_THROW(protect_public(signed_commit(WireFormat::private_message), membership_key, context), Error);
}

TEST_F(MessageProtection, NonMemberSendersAreLimitedToTheirContent)
{
    const Content add{Proposal{Add{KeyPackage{}}}};
    struct Case {
        Sender sender;
        Content content;
        bool allowed;
    };
    // External senders may send the Remove proposal but not a commit; new_member_proposal may send
    // only Add; new_member_commit may send only a commit.
    const Case cases[] = {
        {{SenderType::external, 0}, proposal(), true},
        {{SenderType::external, 0}, commit(), false},
        {{SenderType::new_member_proposal, 0}, add, true},
        {{SenderType::new_member_proposal, 0}, proposal(), false},  // a remove
        {{SenderType::new_member_commit, 0}, commit(), true},
        {{SenderType::new_member_commit, 0}, proposal(), false},
    };
    for (const auto& c : cases) {
        auto ac =
            sign_framed_content(WireFormat::public_message, content(c.content, c.sender), signer.private_key, context);
        // Commits get a confirmation tag, so the allowed and refused cases differ only in sender
        // and content.
        if (c.content.commit()) ac.auth.confirmation_tag = Bytes(32, 7);
        // The tag is left empty because these non-member senders carry none.
        const PublicMessage forged{ac.content, ac.auth, {}};
        if (c.allowed) {
            EXPECT_NO_THROW(protect_public(ac, membership_key, context));
            EXPECT_NO_THROW(unprotect_public(forged, membership_key, context));
        } else {
            EXPECT_THROW(protect_public(ac, membership_key, context), Error);
            EXPECT_THROW(unprotect_public(forged, membership_key, context), Error);
        }
    }
}

TEST_F(MessageProtection, PrivateMessageRoundTripsEveryContentType)
{
    // Application data, a proposal and a commit each keep their content type, survive
    // encode/decode, still verify against the signer, and decrypt to sender data {2, 5, guard}.
    for (const Content& c : {Content{to_bytes("hello")}, proposal(), commit()}) {
        auto ac = sign_framed_content(WireFormat::private_message, content(c), signer.private_key, context);
        if (c.commit()) ac.auth.confirmation_tag = Bytes(32, 7);
        const PrivateMessage m = sealed(ac);
        EXPECT_EQ(m.content_type, c.content_type());
        const auto back = opened(decode<PrivateMessage>(encode(m)));
        EXPECT_EQ(back, ac);
        EXPECT_TRUE(verify_framed_content(back, signer.public_key, context));
        const SenderData sd = decrypt_sender_data(m, sender_data_secret);
        EXPECT_EQ(sd, (SenderData{2, 5, guard}));
    }
}

TEST_F(MessageProtection, PaddingFillsToTheBlockSize)
{
    for (size_t length : {0u, 1u, 63u, 64u, 200u}) {
        const auto ac = sign_framed_content(WireFormat::private_message, content({Bytes(length, 0x61)}),
                                            signer.private_key, context);
        for (size_t block : {size_t{64}, size_t{256}}) {
            // The AEAD tag is subtracted to get the padded plaintext length. For example, if the
            // unpadded encoding were 70 bytes with a 64-byte block, the checks allow only 128.
            const size_t plain = sealed(ac, block).ciphertext.size() - crypto::kAeadTagLen;
            EXPECT_EQ(plain % block, 0u) << length << "/" << block;
            // Because this is a size_t difference, a plaintext shorter than the unpadded encoding
            // would wrap to a huge value and fail, so this also proves the plaintext is at least
            // the unpadded size.
            EXPECT_LT(plain - encode(PrivateMessageContent{ac.content.content, ac.auth, 0}).size(), block);
        }
        // A block of 0 means no padding, so the plaintext equals the encoding with zero padding
        // bytes.
        const size_t unpadded = sealed(ac, 0).ciphertext.size() - crypto::kAeadTagLen;
        EXPECT_EQ(unpadded, encode(PrivateMessageContent{ac.content.content, ac.auth, 0}).size());
    }
}

TEST_F(MessageProtection, PrivateMessageRejectsTampering)
{
    const auto ac = signed_commit(WireFormat::private_message);
    const PrivateMessage m = sealed(ac);
    // at() checks bounds, and flipping the lowest bit always changes the byte.
    auto flip = [](Bytes& bytes, size_t at) { bytes.at(at) ^= 1; };

    PrivateMessage t = m;
    flip(t.ciphertext, t.ciphertext.size() - 1);  // sample unchanged: sender data opens, content fails
    EXPECT_THROW(opened(t), Error);
    t = m;
    flip(t.ciphertext, 0);  // sample changed: sender data key differs
    EXPECT_THROW(opened(t), Error);
    t = m;
    // Changing the encrypted sender data makes the sender-data decryption itself fail.
    flip(t.encrypted_sender_data, 0);
    EXPECT_THROW(opened(t), Error);
    t = m;
    flip(t.authenticated_data, 0);  // bound by the content AAD
    EXPECT_THROW(opened(t), Error);
    t = m;
    t.epoch += 1;  // bound by both AADs
    EXPECT_THROW(opened(t), Error);

    // The sender data is otherwise correct, but one changed guard byte changes the content nonce,
    // so content decryption fails.
    SenderData wrong_guard = decrypt_sender_data(m, sender_data_secret);
    wrong_guard.reuse_guard[0] ^= 1;
    EXPECT_THROW(decrypt_private(m, wrong_guard, content_key), Error);
    EXPECT_THROW(decrypt_sender_data(m, Bytes(32, 0)), Error);
}

TEST_F(MessageProtection, NonZeroPaddingInsideACiphertextIsRejected)
{
    // Builds a plaintext with 8 padding bytes whose last byte is 1, then seals it properly, so
    // only the padding rule can reject it, and it must do so as a DecodeError.
    const auto ac =
        sign_framed_content(WireFormat::private_message, content({to_bytes("x")}), signer.private_key, context);
    Bytes plain = encode(PrivateMessageContent{ac.content.content, ac.auth, 8});
    plain.back() = 1;
    PrivateMessage m = sealed(ac);
    Bytes nonce = content_key.nonce;
    // The content nonce is the key's nonce with its first four bytes XORed with the reuse guard,
    // which is the nonce decryption will derive from this sender data.
    for (size_t i = 0; i < 4; ++i) nonce[i] ^= guard[i];
    m.ciphertext = crypto::aead_seal(content_key.key, nonce, private_content_aad(m), plain);
    // Re-seal the sender data for the new ciphertext sample.
    const AeadKey sd_key = sender_data_key(sender_data_secret, m.ciphertext);
    m.encrypted_sender_data =
        crypto::aead_seal(sd_key.key, sd_key.nonce, sender_data_aad(m), encode(SenderData{2, 5, guard}));
    EXPECT_THROW(opened(m), DecodeError);
}

TEST_F(MessageProtection, OnlyMembersEncrypt)
{
    const auto ext = sign_framed_content(WireFormat::private_message, content(proposal(), {SenderType::external, 0}),
                                         signer.private_key, context);
    // An external sender, and a commit signed for the public wire format, are both refused by
    // encryption.
    EXPECT_THROW(sealed(ext), Error);
    EXPECT_THROW(sealed(signed_commit(WireFormat::public_message)), Error);
}

TEST_F(MessageProtection, SecretTreeKeysAreUsedOnceAndOnlyOnSuccess)
{
    const Bytes encryption_secret(32, 0x50);
    // Two trees built from the same secret derive the same keys but keep their own ratchet state,
    // like a separate sender and receiver.
    SecretTree sender(encryption_secret, 4);
    SecretTree receiver(encryption_secret, 4);
    auto app = [&](std::string_view text) {
        return sign_framed_content(WireFormat::private_message, content({to_bytes(text)}), signer.private_key, context);
    };
    // The two application messages take generations 0 and 1 on the application ratchet, while the
    // handshake proposal starts again at generation 0 on its own ratchet.
    const PrivateMessage first = protect_private(app("one"), sender, sender_data_secret);
    const PrivateMessage second = protect_private(app("two"), sender, sender_data_secret);
    // Handshake and application messages run on separate ratchets.
    auto hs = sign_framed_content(WireFormat::private_message, content(proposal()), signer.private_key, context);
    const PrivateMessage handshake = protect_private(hs, sender, sender_data_secret);
    EXPECT_EQ(decrypt_sender_data(second, sender_data_secret).generation, 1u);
    EXPECT_EQ(decrypt_sender_data(handshake, sender_data_secret).generation, 0u);

    // A damaged message does not consume the key it names.
    PrivateMessage damaged = second;
    damaged.ciphertext.back() ^= 1;
    EXPECT_THROW(unprotect_private(damaged, receiver, sender_data_secret), Error);
    // Generation 1 still decrypts after the failed attempt, so a failure leaves that key
    // available.
    EXPECT_EQ(*unprotect_private(second, receiver, sender_data_secret).content.content.application_data(),
              to_bytes("two"));
    // Out of order is fine, a replay is not.
    EXPECT_EQ(*unprotect_private(first, receiver, sender_data_secret).content.content.application_data(),
              to_bytes("one"));
    // Generation 0 was used just above, so a second delivery is refused as a replay.
    EXPECT_THROW(unprotect_private(first, receiver, sender_data_secret), Error);
    // The handshake's generation 0 belongs to a different ratchet, so using application generation
    // 0 does not affect it.
    EXPECT_NO_THROW(unprotect_private(handshake, receiver, sender_data_secret));

    // Reuse guards are fresh per message.
    EXPECT_NE(decrypt_sender_data(first, sender_data_secret).reuse_guard,
              decrypt_sender_data(second, sender_data_secret).reuse_guard);
}

// Only the first 32 bytes of the ciphertext feed the sender-data key: a 100-byte ciphertext and
// its 32-byte prefix give the same key, and a shorter one is used whole as the expand_with_label
// context.
TEST_F(MessageProtection, SenderDataSampleIsAtMostHashLength)
{
    const Bytes long_ct(100, 9);
    Bytes prefix(long_ct.begin(), long_ct.begin() + 32);
    EXPECT_EQ(sender_data_key(sender_data_secret, long_ct).key, sender_data_key(sender_data_secret, prefix).key);
    const Bytes short_ct(20, 9);
    EXPECT_EQ(sender_data_key(sender_data_secret, short_ct).key,
              crypto::expand_with_label(sender_data_secret, "key", short_ct, crypto::kAeadKeyLen));
}

}  // namespace
}  // namespace mls
