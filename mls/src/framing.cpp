/*
 * Serializes the framing layer of group messages: the sender, framed content with its
 * authentication data, public and private message envelopes, and the encrypted private payload and
 * sender data. It also builds the byte strings that are signed, fed to the transcript hashes or
 * used as AEAD associated data. Each decode reads fields in exactly the order its encode writes
 * them. Several fields appear only for certain sender or content types, so both sides apply the
 * same conditions.
 */
#include "mls/framing.h"

#include "mls/codec.h"

namespace mls {

void Sender::encode(tls::Writer& w) const
{
    // The type byte is always written. An index follows only for member and external senders; the
    // other sender kinds carry none.
    w.u8(static_cast<uint8_t>(sender_type));
    if (sender_type == SenderType::member || sender_type == SenderType::external) w.u32(index);
}

Sender Sender::decode(tls::Reader& r)
{
    Sender s;
    // read_enum8 is given the range 1 to 4, so a byte outside it fails instead of being cast.
    s.sender_type = static_cast<SenderType>(codec::read_enum8(r, 1, 4, "sender type"));
    if (s.sender_type == SenderType::member || s.sender_type == SenderType::external) s.index = r.u32();
    return s;
}

void Content::encode_body(tls::Writer& w) const
{
    // Application data and proposals are tried first, and anything else is taken as a commit, so
    // commit() must be non-null when neither of the others is set.
    if (const Bytes* data = application_data())
        w.opaque(*data);
    else if (const Proposal* p = proposal())
        p->encode(w);
    else
        commit()->encode(w);
}

Content Content::decode_body(tls::Reader& r, ContentType type)
{
    // The caller has already read the content type, so only the body is parsed here.
    switch (type) {
    case ContentType::application:
        return {r.opaque()};
    case ContentType::proposal:
        return {Proposal::decode(r)};
    case ContentType::commit:
        return {Commit::decode(r)};
    }
    // Reached only for a content type value outside the three handled cases.
    throw DecodeError("invalid content type");
}

void FramedContent::encode(tls::Writer& w) const
{
    w.opaque(group_id);
    w.u64(epoch);
    sender.encode(w);
    w.opaque(authenticated_data);
    // The content type precedes the body so that decode can choose the body parser before reading
    // it.
    encode_content_type(w, content_type());
    content.encode_body(w);
}

FramedContent FramedContent::decode(tls::Reader& r)
{
    FramedContent fc;
    fc.group_id = r.opaque();
    fc.epoch = r.u64();
    fc.sender = Sender::decode(r);
    fc.authenticated_data = r.opaque();
    fc.content = Content::decode_body(r, decode_content_type(r));
    return fc;
}

void FramedContentAuthData::encode(tls::Writer& w, ContentType type) const
{
    w.opaque(signature);
    // Only commits carry a confirmation tag; for other content types the field is neither written
    // nor read.
    if (type == ContentType::commit) w.opaque(confirmation_tag);
}

FramedContentAuthData FramedContentAuthData::decode(tls::Reader& r, ContentType type)
{
    FramedContentAuthData a;
    a.signature = r.opaque();
    if (type == ContentType::commit) a.confirmation_tag = r.opaque();
    return a;
}

// Builds the signed input from the protocol version, the wire format and the framed content. For
// member and new-member-commit senders, the encoded group context is appended raw, without a
// length prefix. Other sender kinds sign without the context.
Bytes framed_content_tbs(WireFormat wire_format, const FramedContent& content, ByteView group_context)
{
    tls::Writer w;
    w.u16(kMls10);
    w.u16(static_cast<uint16_t>(wire_format));
    content.encode(w);
    const SenderType type = content.sender.sender_type;
    if (type == SenderType::member || type == SenderType::new_member_commit) w.raw(group_context);
    return w.take();
}

namespace {
WireFormat decode_framed_wire_format(tls::Reader& r)
{
    const uint16_t v = r.u16();
    // Framed content is accepted only in a public or private message; any other wire format value
    // is rejected.
    if (v != static_cast<uint16_t>(WireFormat::public_message)
        && v != static_cast<uint16_t>(WireFormat::private_message))
        throw DecodeError("invalid wire format " + std::to_string(v) + " for framed content");
    return static_cast<WireFormat>(v);
}
}  // namespace

// This input covers the wire format, the content and the signature but not the confirmation tag.
// That lets the tag be computed from an epoch derived after this hash.
Bytes AuthenticatedContent::confirmed_transcript_hash_input() const
{
    tls::Writer w;
    w.u16(static_cast<uint16_t>(wire_format));
    content.encode(w);
    w.opaque(auth.signature);
    return w.take();
}

Bytes AuthenticatedContent::interim_transcript_hash_input() const
{
    tls::Writer w;
    // The interim hash input is only the confirmation tag, as a length-prefixed field.
    w.opaque(auth.confirmation_tag);
    return w.take();
}

void AuthenticatedContent::encode(tls::Writer& w) const
{
    w.u16(static_cast<uint16_t>(wire_format));
    content.encode(w);
    auth.encode(w, content.content_type());
}

AuthenticatedContent AuthenticatedContent::decode(tls::Reader& r)
{
    AuthenticatedContent ac;
    ac.wire_format = decode_framed_wire_format(r);
    ac.content = FramedContent::decode(r);
    ac.auth = FramedContentAuthData::decode(r, ac.content.content_type());
    return ac;
}

void PublicMessage::encode(tls::Writer& w) const
{
    content.encode(w);
    auth.encode(w, content.content_type());
    // The membership tag is present only for member senders; external and new-member senders send
    // none.
    if (content.sender.sender_type == SenderType::member) w.opaque(membership_tag);
}

PublicMessage PublicMessage::decode(tls::Reader& r)
{
    PublicMessage m;
    m.content = FramedContent::decode(r);
    m.auth = FramedContentAuthData::decode(r, m.content.content_type());
    if (m.content.sender.sender_type == SenderType::member) m.membership_tag = r.opaque();
    return m;
}

void PrivateMessage::encode(tls::Writer& w) const
{
    w.opaque(group_id);
    w.u64(epoch);
    encode_content_type(w, content_type);
    w.opaque(authenticated_data);
    // Both encrypted fields are opaque here; the encryption functions produce and check their
    // contents.
    w.opaque(encrypted_sender_data);
    w.opaque(ciphertext);
}

PrivateMessage PrivateMessage::decode(tls::Reader& r)
{
    PrivateMessage m;
    m.group_id = r.opaque();
    m.epoch = r.u64();
    m.content_type = decode_content_type(r);
    m.authenticated_data = r.opaque();
    m.encrypted_sender_data = r.opaque();
    m.ciphertext = r.opaque();
    return m;
}

void PrivateMessageContent::encode(tls::Writer& w) const
{
    content.encode_body(w);
    auth.encode(w, content.content_type());
    // Padding is a run of zero bytes after the auth data; a padding of 3 appends three zero bytes.
    for (size_t i = 0; i < padding; ++i) w.u8(0);
}

PrivateMessageContent PrivateMessageContent::decode(tls::Reader& r, ContentType type)
{
    PrivateMessageContent pc;
    pc.content = Content::decode_body(r, type);
    pc.auth = FramedContentAuthData::decode(r, type);
    // Every byte left after the auth data counts as padding, so the padding length is recovered
    // from the plaintext size rather than stored.
    pc.padding = r.remaining();
    for (uint8_t b : r.raw(pc.padding))
        if (b != 0) throw DecodeError("non-zero padding");
    return pc;
}

void SenderData::encode(tls::Writer& w) const
{
    w.u32(leaf_index);
    w.u32(generation);
    // The reuse guard is written raw because it has a fixed size, and decode reads exactly
    // reuse_guard.size() bytes back.
    w.raw(reuse_guard);
}

SenderData SenderData::decode(tls::Reader& r)
{
    SenderData sd;
    sd.leaf_index = r.u32();
    sd.generation = r.u32();
    const ByteView guard = r.raw(sd.reuse_guard.size());
    std::copy(guard.begin(), guard.end(), sd.reuse_guard.begin());
    return sd;
}

// Associated data for the content ciphertext binds the group id, the epoch, the content type and
// the authenticated data.
Bytes private_content_aad(const PrivateMessage& message)
{
    tls::Writer w;
    w.opaque(message.group_id);
    w.u64(message.epoch);
    encode_content_type(w, message.content_type);
    w.opaque(message.authenticated_data);
    return w.take();
}

// Associated data for the sender data uses the same fields as the content AAD but leaves out the
// authenticated data.
Bytes sender_data_aad(const PrivateMessage& message)
{
    tls::Writer w;
    w.opaque(message.group_id);
    w.u64(message.epoch);
    encode_content_type(w, message.content_type);
    return w.take();
}

}  // namespace mls
