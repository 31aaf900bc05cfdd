#pragma once
// The device core's error: an ordinary outcome carried as a value.
#include "mls/bytes.h"

#include <string>
#include <utility>
#include <variant>

namespace velmarth::crypto {

class DeviceError {
public:
    enum class Kind { Mls, UnknownGroup, UnknownMember, Invalid };

    static DeviceError mls(std::string description) { return {Kind::Mls, std::move(description)}; }
    static DeviceError unknown_group() { return {Kind::UnknownGroup, {}}; }
    static DeviceError unknown_member(std::string identity) { return {Kind::UnknownMember, std::move(identity)}; }
    static DeviceError invalid(std::string reason) { return {Kind::Invalid, std::move(reason)}; }
    // Wraps a failure of the MLS engine with its diagnostic description.
    static DeviceError from_mls(const std::exception& error);

    Kind kind() const { return kind_; }
    const std::string& payload() const { return payload_; }
    // The text the user sees; the payload goes in unchanged.
    std::string message() const;

private:
    DeviceError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
    Kind kind_;
    std::string payload_;
};

// A value or the device error that prevented it.
template <class T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(DeviceError error) : v_(std::move(error)) {}
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T take() { return std::move(std::get<0>(v_)); }
    const DeviceError& error() const { return std::get<1>(v_); }

private:
    std::variant<T, DeviceError> v_;
};

struct Unit {};
using Status = Result<Unit>;

}  // namespace velmarth::crypto
