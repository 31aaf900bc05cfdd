#pragma once
// What an operation hands to the frame when it fails with an ordinary
// error: the error's display text and, when the environment asks for it,
// a backtrace taken where the error value was made.
#include "velmarth/crypto/device_error.h"

#include <string>

namespace velmarth::native {

class ErrorValue {
public:
    static ErrorValue from(const crypto::DeviceError& error) { return ErrorValue(error.message()); }
    static ErrorValue from_text(std::string text) { return ErrorValue(std::move(text)); }
    static ErrorValue epoch_conversion() { return ErrorValue("number too large to fit in target type"); }

    // The error text of action 1.
    std::string render() const;

private:
    explicit ErrorValue(std::string display);
    std::string display_;
    std::string backtrace_;
};

}  // namespace velmarth::native
