#pragma once
// The few parts of MLS data that the service reads: the framing header of an
// MLSMessage (RFC 9420 §6), and the credential of the leaf a device brings
// into a group. Everything else stays opaque.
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

// The basic-credential identity of the leaf that an external commit (an
// MLSMessage holding a PublicMessage of a new member's commit with an
// UpdatePath) brings in; none for anything else.
std::optional<std::string> externalJoinerIdentity(const std::string& message);

// The basic-credential identity of a raw TLS-encoded KeyPackage; none when
// the bytes are not exactly one key package with a basic credential.
std::optional<std::string> keyPackageIdentity(const std::string& keyPackage);

}  // namespace velmarth::devserver
