#pragma once
// Code points of RFC 9420 shared by many structs (§6, §17).
#include "mls/tls.h"

#include <cstdint>

namespace mls {

using ProtocolVersion = uint16_t;
inline constexpr ProtocolVersion kMls10 = 1;

using CipherSuite = uint16_t;
inline constexpr CipherSuite kCipherSuite1 = 1;  // MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519

enum class WireFormat : uint16_t {
    public_message = 1,
    private_message = 2,
    welcome = 3,
    group_info = 4,
    key_package = 5,
};

enum class ContentType : uint8_t {
    application = 1,
    proposal = 2,
    commit = 3,
};

void encode_content_type(tls::Writer& w, ContentType type);
ContentType decode_content_type(tls::Reader& r);

namespace extension_type {
inline constexpr uint16_t application_id = 1;
inline constexpr uint16_t ratchet_tree = 2;
inline constexpr uint16_t required_capabilities = 3;
inline constexpr uint16_t external_pub = 4;
inline constexpr uint16_t external_senders = 5;
}  // namespace extension_type

namespace proposal_type {
inline constexpr uint16_t add = 1;
inline constexpr uint16_t update = 2;
inline constexpr uint16_t remove = 3;
inline constexpr uint16_t psk = 4;
inline constexpr uint16_t reinit = 5;
inline constexpr uint16_t external_init = 6;
inline constexpr uint16_t group_context_extensions = 7;
}  // namespace proposal_type

namespace credential_type {
inline constexpr uint16_t basic = 1;
inline constexpr uint16_t x509 = 2;
}  // namespace credential_type

// Extension and proposal types every client implements; capabilities never
// list them and required_capabilities need not (§7.2, §11.1). Credential
// types have no such defaults.
constexpr bool is_default_extension(uint16_t type)
{
    return type >= extension_type::application_id && type <= extension_type::external_senders;
}
constexpr bool is_default_proposal(uint16_t type)
{
    return type >= proposal_type::add && type <= proposal_type::group_context_extensions;
}

// RFC 9420 §13.5: values reserved for GREASE in every registry.
constexpr bool is_grease(uint16_t value)
{
    return (value >> 8) == (value & 0xff) && (value & 0x0f) == 0x0a && value != 0xfafa;
}

}  // namespace mls
