#pragma once
// The user's image-sending standing as the service reports it, and the
// refusal of its image check.

#include "json.h"
#include "utc_time.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <stdexcept>

namespace velmarth {

struct ImageStanding {
    bool available = true;
    int64_t warnings = 0;
    int64_t pauses = 0;
    std::optional<UtcTime> pausedUntil{};
    bool revoked = false;
    int64_t warningsPerPause = 3;
    int64_t pauseDays = 7;
    int64_t pausesToRevoke = 3;

    // update() applied to the start values.
    static ImageStanding fromJson(const Json& json);
    // Keys present with a value replace the field; absent or null keys keep
    // it, except "paused_until", where null clears the pause. Numbers may be
    // reals, truncated.
    ImageStanding update(const Json& json) const;

    bool paused(UtcTime now = UtcTime::now()) const;
    // Why the user cannot send images now, or none.
    std::optional<QString> blockedReason(UtcTime now = UtcTime::now()) const;

    bool operator==(const ImageStanding&) const = default;
};

// The service's image check refused the image; what() is its message.
class ImageBlocked : public std::runtime_error {
public:
    explicit ImageBlocked(const QString& message) : std::runtime_error(message.toStdString()), message_(message) {}
    const QString& message() const { return message_; }

private:
    QString message_;
};

}  // namespace velmarth
