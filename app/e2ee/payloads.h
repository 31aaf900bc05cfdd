#pragma once
// Readers of what the group log's members send each other: the decrypted
// application payloads of the log and the opened presence blobs. Both read
// text any member of a group can write, so every fault of it is an answer
// (a placeholder, a skip, no presence), never a failure of the caller.

#include "models.h"
#include "utc_time.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

namespace velmarth {

struct LogPayload {
    enum class Kind {
        otherChannel,  // names another channel than its log entry: skipped
        unknown,       // a type this client does not know: skipped
        malformed,     // shown as the undecryptable placeholder
        message,
        image,
        edit,
        deletion,
    };
    Kind kind = Kind::malformed;
    QString text;                       // message, edit
    int64_t target = 0;                 // edit, deletion
    std::optional<MessageImage> image;  // image
};

// The decrypted payload of a log entry of channel `channelId`.
LogPayload readLogPayload(const QByteArray& plain, const QString& channelId);

struct PresencePayload {
    QString game;                  // never blank; cut to its longest length
    std::optional<UtcTime> since;  // none: not given or not a time
};

// An opened presence blob; none for "plays nothing" and for any fault.
std::optional<PresencePayload> readPresencePayload(const QByteArray& plain);

// The identity of a raw key package's basic credential; none for bytes that
// are not a key package of protocol version 1 up to that credential, or that
// carry another credential type. The rest of the package (signature,
// lifetime, capabilities) is the library's to check when it is added.
std::optional<QString> keyPackageIdentity(const QByteArray& keyPackage);

}  // namespace velmarth
