/*
 * Frames each MLS message as a protocol version, a wire format tag and the body. encode takes the
 * tag from the variant it holds. decode throws DecodeError for any version but kMls10 and for any
 * tag outside the five known formats.
 */
#include "mls/messages.h"

namespace mls {

void MLSMessage::encode(tls::Writer& w) const
{
    w.u16(version);
    w.u16(static_cast<uint16_t>(wire_format()));
    // The body is written by whichever alternative the variant currently holds.
    std::visit([&](const auto& m) { m.encode(w); }, message);
}

MLSMessage MLSMessage::decode(tls::Reader& r)
{
    MLSMessage m;
    m.version = r.u16();
    if (m.version != kMls10) throw DecodeError("unsupported protocol version " + std::to_string(m.version));
    const uint16_t wire_format = r.u16();
    switch (static_cast<WireFormat>(wire_format)) {
    case WireFormat::public_message:
        m.message = PublicMessage::decode(r);
        break;
    case WireFormat::private_message:
        m.message = PrivateMessage::decode(r);
        break;
    case WireFormat::welcome:
        m.message = Welcome::decode(r);
        break;
    case WireFormat::group_info:
        m.message = GroupInfo::decode(r);
        break;
    case WireFormat::key_package:
        m.message = KeyPackage::decode(r);
        break;
    default:
        throw DecodeError("unsupported wire format " + std::to_string(wire_format));
    }
    return m;
}

}  // namespace mls
