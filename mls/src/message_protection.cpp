/*
 * Protects and unprotects framed content in its two wire forms. Signing covers the
 * FramedContentTBS for the wire format and group context. A PublicMessage from a member adds an
 * HMAC membership tag. A PrivateMessage seals the content with a per-message ratchet key whose
 * nonce is masked by a random reuse guard. It then seals the sender's leaf index, generation and
 * guard under a key derived from the start of that ciphertext. The receiver must open the sender
 * data first, because it names the ratchet key for the content. protect_private and
 * unprotect_private drive the SecretTree around these steps.
 */
#include "mls/message_protection.h"

#include "mls/codec.h"
#include "mls/crypto.h"
#include "mls/key_schedule.h"

#include <algorithm>

namespace mls {

namespace {

constexpr std::string_view kFramedContentTbsLabel = "FramedContentTBS";

// The loop visits every byte whatever the position of the first mismatch. Only a length mismatch
// returns early.
bool constant_time_equal(ByteView a, ByteView b)
{
    if (a.size() != b.size()) return false;
    uint8_t diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
    return diff == 0;
}

// XORs the four guard bytes into the first four nonce bytes. For example, a nonce starting 00 11
// 22 33 with guard 01 01 01 01 gives 01 10 23 32.
Bytes guarded_nonce(ByteView nonce, const std::array<uint8_t, 4>& reuse_guard)
{
    Bytes out(nonce.begin(), nonce.end());
    if (out.size() < reuse_guard.size()) throw Error("content nonce too short");
    for (size_t i = 0; i < reuse_guard.size(); ++i) out[i] ^= reuse_guard[i];
    return out;
}

// Checked before sealing or opening, so a wrongly sized key or nonce is rejected with this error.
void require_key_sizes(const AeadKey& k)
{
    if (k.key.size() != crypto::kAeadKeyLen || k.nonce.size() != crypto::kAeadNonceLen)
        throw Error("content key or nonce has the wrong size");
}

// RFC 9420 §6.1: what each kind of non-member may send.
void check_sender_may_send(const FramedContent& content)
{
    const ContentType type = content.content_type();
    switch (content.sender.sender_type) {
    case SenderType::member:
        return;
    case SenderType::external:
    case SenderType::new_member_proposal:
        if (type != ContentType::proposal) throw Error("non-member sender may only send proposals");
        // proposal() is reached only after the content type is known to be proposal.
        if (content.sender.sender_type == SenderType::new_member_proposal
            && content.content.proposal()->proposal_type() != proposal_type::add)
            throw Error("new member may only propose its own add");
        return;
    case SenderType::new_member_commit:
        if (type != ContentType::commit) throw Error("external joiner may only send a commit");
        return;
    }
}

}  // namespace

AuthenticatedContent sign_framed_content(WireFormat wire_format, FramedContent content, ByteView signature_private_key,
                                         ByteView group_context)
{
    AuthenticatedContent ac;
    ac.wire_format = wire_format;
    ac.content = std::move(content);
    ac.auth.signature = crypto::sign_with_label(signature_private_key, kFramedContentTbsLabel,
                                                framed_content_tbs(wire_format, ac.content, group_context));
    return ac;
}

bool verify_framed_content(const AuthenticatedContent& content, ByteView signature_public_key, ByteView group_context)
{
    return crypto::verify_with_label(signature_public_key, kFramedContentTbsLabel,
                                     framed_content_tbs(content.wire_format, content.content, group_context),
                                     content.auth.signature);
}

Bytes membership_tag(const AuthenticatedContent& content, ByteView membership_key, ByteView group_context)
{
    // AuthenticatedContentTBM: FramedContentTBS followed by the auth data.
    tls::Writer w;
    w.raw(framed_content_tbs(content.wire_format, content.content, group_context));
    // The auth data encoding depends on the content type, so the type is passed through.
    content.auth.encode(w, content.content.content_type());
    return membership_tag(membership_key, w.bytes());
}

PublicMessage protect_public(const AuthenticatedContent& content, ByteView membership_key, ByteView group_context)
{
    // The wire format is part of the signed bytes, so content signed for another format would fail
    // verification on the receiving side.
    if (content.wire_format != WireFormat::public_message) throw Error("content was signed for another wire format");
    if (content.content.content_type() == ContentType::application)
        throw Error("application messages must be sent as PrivateMessage");
    check_sender_may_send(content.content);
    PublicMessage m{content.content, content.auth, {}};
    // Only member senders get a tag. The tag stays empty for everyone else, and unprotect_public
    // skips the check for the same senders.
    if (content.content.sender.sender_type == SenderType::member)
        m.membership_tag = membership_tag(content, membership_key, group_context);
    return m;
}

AuthenticatedContent unprotect_public(const PublicMessage& message, ByteView membership_key, ByteView group_context)
{
    if (message.content.content_type() == ContentType::application)
        throw Error("application message received as PublicMessage");
    check_sender_may_send(message.content);
    // The tag is recomputed over the same wire format and content the sender tagged, then
    // compared.
    AuthenticatedContent ac{WireFormat::public_message, message.content, message.auth};
    if (message.content.sender.sender_type == SenderType::member
        && !constant_time_equal(membership_tag(ac, membership_key, group_context), message.membership_tag))
        throw Error("invalid membership tag");
    return ac;
}

AeadKey sender_data_key(ByteView sender_data_secret, ByteView ciphertext)
{
    // The sample is the first kHashLen bytes of the ciphertext, or all of it when shorter. If
    // kHashLen were 32, a 20-byte ciphertext would be used whole.
    const ByteView sample = ciphertext.first(std::min(ciphertext.size(), crypto::kHashLen));
    return {crypto::expand_with_label(sender_data_secret, "key", sample, crypto::kAeadKeyLen),
            crypto::expand_with_label(sender_data_secret, "nonce", sample, crypto::kAeadNonceLen)};
}

PrivateMessage encrypt_private(const AuthenticatedContent& content, uint32_t generation, const AeadKey& content_key,
                               ByteView sender_data_secret, const std::array<uint8_t, 4>& reuse_guard,
                               size_t padding_block)
{
    const FramedContent& fc = content.content;
    if (content.wire_format != WireFormat::private_message) throw Error("content was signed for another wire format");
    // SenderData names a leaf: only members can encrypt (§6.3.2).
    if (fc.sender.sender_type != SenderType::member) throw Error("only members can send a PrivateMessage");
    require_key_sizes(content_key);

    PrivateMessage m;
    m.group_id = fc.group_id;
    m.epoch = fc.epoch;
    m.content_type = fc.content_type();
    m.authenticated_data = fc.authenticated_data;

    PrivateMessageContent plain{fc.content, content.auth, 0};
    if (padding_block > 0) {
        const size_t size = encode(plain).size();
        // The padding is measured from the encoding with zero padding. With block 16, a size of 37
        // gives (16 - 5) % 16 = 11, and a size of 32 gives 0 because the outer % keeps an exact
        // multiple at zero.
        plain.padding = (padding_block - size % padding_block) % padding_block;
    }
    // The content is sealed first, because the sender-data key is derived from this ciphertext.
    m.ciphertext = crypto::aead_seal(content_key.key, guarded_nonce(content_key.nonce, reuse_guard),
                                     private_content_aad(m), encode(plain));

    // Leaf index, generation and guard are what the receiver needs to find the content key and
    // rebuild the nonce.
    const SenderData sender_data{fc.sender.index, generation, reuse_guard};
    const AeadKey sd_key = sender_data_key(sender_data_secret, m.ciphertext);
    m.encrypted_sender_data = crypto::aead_seal(sd_key.key, sd_key.nonce, sender_data_aad(m), encode(sender_data));
    return m;
}

SenderData decrypt_sender_data(const PrivateMessage& message, ByteView sender_data_secret)
{
    // The key is derived the same way from the received ciphertext, so an altered ciphertext gives
    // a different key and the sender data does not open.
    const AeadKey sd_key = sender_data_key(sender_data_secret, message.ciphertext);
    const Bytes plain =
        crypto::aead_open(sd_key.key, sd_key.nonce, sender_data_aad(message), message.encrypted_sender_data);
    return decode<SenderData>(plain);
}

AuthenticatedContent decrypt_private(const PrivateMessage& message, const SenderData& sender_data,
                                     const AeadKey& content_key)
{
    require_key_sizes(content_key);
    const Bytes plain = crypto::aead_open(content_key.key, guarded_nonce(content_key.nonce, sender_data.reuse_guard),
                                          private_content_aad(message), message.ciphertext);
    // Decoding uses the content type from the outer header, because the inner layout depends on
    // it.
    auto pc = tls::decode_all<PrivateMessageContent>(
        plain, [&](tls::Reader& r) { return PrivateMessageContent::decode(r, message.content_type); });

    AuthenticatedContent ac;
    ac.wire_format = WireFormat::private_message;
    ac.content.group_id = message.group_id;
    ac.content.epoch = message.epoch;
    // The sender comes from the decrypted sender data, so it is always a member.
    ac.content.sender = Sender::member(sender_data.leaf_index);
    ac.content.authenticated_data = message.authenticated_data;
    ac.content.content = std::move(pc.content);
    ac.auth = std::move(pc.auth);
    return ac;
}

RatchetType ratchet_type(ContentType type)
{
    // Application content uses the application ratchet, and every other content type uses the
    // handshake ratchet.
    return type == ContentType::application ? RatchetType::application : RatchetType::handshake;
}

PrivateMessage protect_private(const AuthenticatedContent& content, SecretTree& tree, ByteView sender_data_secret,
                               size_t padding_block)
{
    if (content.content.sender.sender_type != SenderType::member) throw Error("only members can send a PrivateMessage");
    const RatchetKey k =
        tree.next_key(LeafIndex(content.content.sender.index), ratchet_type(content.content.content_type()));
    std::array<uint8_t, 4> guard{};
    const Bytes random = crypto::random_bytes(guard.size());
    // A fresh random guard per message changes the nonce even if a key and nonce pair repeats,
    // unless the two guards happen to match.
    std::copy(random.begin(), random.end(), guard.begin());
    return encrypt_private(content, k.generation, {k.key, k.nonce}, sender_data_secret, guard, padding_block);
}

AuthenticatedContent unprotect_private(const PrivateMessage& message, SecretTree& tree, ByteView sender_data_secret)
{
    const SenderData sender = decrypt_sender_data(message, sender_data_secret);
    // Works on a copy and stores it back only after the content opens. A message that fails to
    // decrypt throws before the assignment and leaves the tree unchanged.
    SecretTree trial = tree;
    const RatchetKey k =
        trial.key_for(LeafIndex(sender.leaf_index), ratchet_type(message.content_type), sender.generation);
    AuthenticatedContent content = decrypt_private(message, sender, {k.key, k.nonce});
    tree = std::move(trial);
    return content;
}

}  // namespace mls
