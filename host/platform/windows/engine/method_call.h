#pragma once
// The values, calls and replies that travel on the engine's method channels.
// Nothing here needs Windows, so the host's channel logic is tested anywhere.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace velmarth::engine {

// The kinds of argument the host reads; std::monostate is "no argument".
using Value = std::variant<std::monostate, bool, std::int64_t, double, std::string>;

struct MethodCall {
    std::string method;
    Value argument;
};

// Exactly one of the three answers is given per call.
class MethodResult {
public:
    virtual ~MethodResult() = default;
    virtual void Success(const Value& value = {}) = 0;
    virtual void Error(const std::string& code, const std::string& message, const Value& details = {}) = 0;
    virtual void NotImplemented() = 0;
};

}  // namespace velmarth::engine
