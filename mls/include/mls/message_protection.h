#pragma once
// RFC 9420 §6.1–6.3: signing and verifying framed content, the PublicMessage
// membership tag, and PrivateMessage encryption of content and sender data.
// The group engine supplies the epoch's secrets and the encoded GroupContext;
// nothing here keeps state.
#include "mls/framing.h"
#include "mls/secret_tree.h"

#include <array>
#include <cstddef>

namespace mls {

inline constexpr size_t kDefaultPaddingBlock = 64;

// Signs `content` for `wire_format` (FramedContentTBS, label "FramedContentTBS").
// For a commit the caller fills auth.confirmation_tag afterwards: the tag
// depends on the confirmed transcript hash, which covers the signature.
AuthenticatedContent sign_framed_content(WireFormat wire_format, FramedContent content, ByteView signature_private_key,
                                         ByteView group_context);
bool verify_framed_content(const AuthenticatedContent& content, ByteView signature_public_key, ByteView group_context);

// PublicMessage. Application data never travels in the clear (§6): both
// directions refuse it, as they refuse content that the sender's type may not
// send (§6.1: external senders propose, new members add themselves or commit). Member senders carry a membership tag, checked on
// receipt; the signature is verified by the caller, who knows the sender's key.
PublicMessage protect_public(const AuthenticatedContent& content, ByteView membership_key, ByteView group_context);
AuthenticatedContent unprotect_public(const PublicMessage& message, ByteView membership_key, ByteView group_context);
Bytes membership_tag(const AuthenticatedContent& content, ByteView membership_key, ByteView group_context);

// Sender-data key and nonce from the first KDF.Nh bytes of the ciphertext (§6.3.2).
struct AeadKey {
    Bytes key;
    Bytes nonce;
};
AeadKey sender_data_key(ByteView sender_data_secret, ByteView ciphertext);

// PrivateMessage with the content key and nonce of ratchet step `generation`
// of the sender's ratchet. The plaintext is zero-padded to a multiple of
// `padding_block` bytes (0: no padding).
PrivateMessage encrypt_private(const AuthenticatedContent& content, uint32_t generation, const AeadKey& content_key,
                               ByteView sender_data_secret, const std::array<uint8_t, 4>& reuse_guard,
                               size_t padding_block = kDefaultPaddingBlock);
// Reveals who sent the message and at which generation; the caller checks
// that the leaf is occupied and fetches the content key for it.
SenderData decrypt_sender_data(const PrivateMessage& message, ByteView sender_data_secret);
// Decrypts and parses the content; the signature is the caller's to verify.
AuthenticatedContent decrypt_private(const PrivateMessage& message, const SenderData& sender_data,
                                     const AeadKey& content_key);

// The same with the epoch's secret tree: handshake content uses the handshake
// ratchet, application data the application ratchet.
RatchetType ratchet_type(ContentType type);
// Takes the sender's next key and a fresh random reuse guard.
PrivateMessage protect_private(const AuthenticatedContent& content, SecretTree& tree, ByteView sender_data_secret,
                               size_t padding_block = kDefaultPaddingBlock);
// `tree` moves on (the used key is deleted) only if the message decrypts and
// parses; a forged or damaged message leaves it as it was.
AuthenticatedContent unprotect_private(const PrivateMessage& message, SecretTree& tree, ByteView sender_data_secret);

}  // namespace mls
