#pragma once
// RFC 9420 §6 message framing: the structs and their codecs. Protection
// (signing, membership tags, encryption) is in message_protection.h.
#include "mls/commit.h"
#include "mls/protocol.h"

#include <array>
#include <variant>

namespace mls {

enum class SenderType : uint8_t {
    member = 1,
    external = 2,
    new_member_proposal = 3,
    new_member_commit = 4,
};

struct Sender {
    SenderType sender_type = SenderType::member;
    uint32_t index = 0;  // leaf_index for member, sender_index for external

    static Sender member(uint32_t leaf_index) { return {SenderType::member, leaf_index}; }

    void encode(tls::Writer& w) const;
    static Sender decode(tls::Reader& r);
    bool operator==(const Sender&) const = default;
};

// The select on content_type shared by FramedContent and PrivateMessageContent.
struct Content {
    std::variant<Bytes, Proposal, Commit> value;  // application_data, proposal, commit

    ContentType content_type() const { return static_cast<ContentType>(value.index() + 1); }
    const Bytes* application_data() const { return std::get_if<Bytes>(&value); }
    const Proposal* proposal() const { return std::get_if<Proposal>(&value); }
    const Commit* commit() const { return std::get_if<Commit>(&value); }

    // Writes the body only; the caller writes the type where the struct has it.
    void encode_body(tls::Writer& w) const;
    static Content decode_body(tls::Reader& r, ContentType type);
    bool operator==(const Content&) const = default;
};

struct FramedContent {
    Bytes group_id;
    uint64_t epoch = 0;
    Sender sender;
    Bytes authenticated_data;
    Content content;

    ContentType content_type() const { return content.content_type(); }

    void encode(tls::Writer& w) const;
    static FramedContent decode(tls::Reader& r);
    bool operator==(const FramedContent&) const = default;
};

// The confirmation tag is present exactly when the content is a commit.
struct FramedContentAuthData {
    Bytes signature;
    Bytes confirmation_tag;

    void encode(tls::Writer& w, ContentType type) const;
    static FramedContentAuthData decode(tls::Reader& r, ContentType type);
    bool operator==(const FramedContentAuthData&) const = default;
};

// FramedContentTBS. `group_context` is the encoded GroupContext of the epoch;
// it is bound only for member and new_member_commit senders.
Bytes framed_content_tbs(WireFormat wire_format, const FramedContent& content, ByteView group_context);

struct AuthenticatedContent {
    WireFormat wire_format = WireFormat::private_message;
    FramedContent content;
    FramedContentAuthData auth;

    // RFC 9420 §8.2 ConfirmedTranscriptHashInput and InterimTranscriptHashInput.
    Bytes confirmed_transcript_hash_input() const;
    Bytes interim_transcript_hash_input() const;

    void encode(tls::Writer& w) const;
    static AuthenticatedContent decode(tls::Reader& r);
    bool operator==(const AuthenticatedContent&) const = default;
};

struct PublicMessage {
    FramedContent content;
    FramedContentAuthData auth;
    Bytes membership_tag;  // member senders only

    void encode(tls::Writer& w) const;
    static PublicMessage decode(tls::Reader& r);
    bool operator==(const PublicMessage&) const = default;
};

struct PrivateMessage {
    Bytes group_id;
    uint64_t epoch = 0;
    ContentType content_type = ContentType::application;
    Bytes authenticated_data;
    Bytes encrypted_sender_data;
    Bytes ciphertext;

    void encode(tls::Writer& w) const;
    static PrivateMessage decode(tls::Reader& r);
    bool operator==(const PrivateMessage&) const = default;
};

// The plaintext of PrivateMessage.ciphertext. On receipt every padding byte
// must be zero (RFC 9420 §6.3.1), otherwise the message is malformed.
struct PrivateMessageContent {
    Content content;
    FramedContentAuthData auth;
    size_t padding = 0;

    void encode(tls::Writer& w) const;
    static PrivateMessageContent decode(tls::Reader& r, ContentType type);
    bool operator==(const PrivateMessageContent&) const = default;
};

struct SenderData {
    uint32_t leaf_index = 0;
    uint32_t generation = 0;
    std::array<uint8_t, 4> reuse_guard{};

    void encode(tls::Writer& w) const;
    static SenderData decode(tls::Reader& r);
    bool operator==(const SenderData&) const = default;
};

// PrivateContentAAD and SenderDataAAD (RFC 9420 §6.3).
Bytes private_content_aad(const PrivateMessage& message);
Bytes sender_data_aad(const PrivateMessage& message);

}  // namespace mls
