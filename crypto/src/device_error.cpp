/*
 * Turns any engine exception into an Mls device error carrying the exception's text, and renders
 * each error kind as the text the app shows; UnknownGroup ignores the payload.
 */
#include "velmarth/crypto/device_error.h"

namespace velmarth::crypto {

DeviceError DeviceError::from_mls(const std::exception& error) { return mls(error.what()); }

std::string DeviceError::message() const
{
    switch (kind_) {
    case Kind::Mls:
        return "MLS error: " + payload_;
    case Kind::UnknownGroup:
        return "this device isn't in that group";
    case Kind::UnknownMember:
        return "no member with identity " + payload_;
    case Kind::Invalid:
        return "invalid input: " + payload_;
    }
    return payload_;
}

}  // namespace velmarth::crypto
