#pragma once
// The framing header of an MLSMessage (RFC 9420 §6): the only part of any
// MLS data that the service reads. Everything after the epoch stays opaque.
#include <cstdint>
#include <optional>
#include <string>

namespace velmarth::devserver {

enum class WireFormat : uint16_t {
    PublicMessage = 1,
    PrivateMessage = 2,
    Welcome = 3,
    GroupInfo = 4,
    KeyPackage = 5,
};

struct MlsFrame {
    uint16_t version = 0;
    uint16_t wireFormat = 0;
    std::string groupId;
    uint64_t epoch = 0;
};

// Reads version, wire format, group id and epoch of a PublicMessage or
// PrivateMessage; none when the bytes are not such a message.
std::optional<MlsFrame> readMlsFrame(const std::string& message);

}  // namespace velmarth::devserver
