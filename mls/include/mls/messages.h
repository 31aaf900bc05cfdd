#pragma once
// RFC 9420 §6 MLSMessage, the envelope of every message on the wire.
#include "mls/framing.h"
#include "mls/group_info.h"
#include "mls/key_package.h"
#include "mls/welcome.h"

#include <variant>

namespace mls {

struct MLSMessage {
    ProtocolVersion version = kMls10;
    std::variant<PublicMessage, PrivateMessage, Welcome, GroupInfo, KeyPackage> message;

    WireFormat wire_format() const { return static_cast<WireFormat>(message.index() + 1); }
    template <class T>
    const T* get() const
    {
        return std::get_if<T>(&message);
    }

    void encode(tls::Writer& w) const;
    // Only mls10 is understood; other versions and wire formats are DecodeErrors.
    static MLSMessage decode(tls::Reader& r);
    bool operator==(const MLSMessage&) const = default;
};

}  // namespace mls
