#pragma once
// Byte strings and hex helpers shared by the whole engine.
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mls {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Every failure inside the engine is an Error; its what() is the short,
// stable description that callers may show to users.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Input that does not parse as the TLS presentation language says.
class DecodeError : public Error {
public:
    using Error::Error;
};

Bytes from_hex(std::string_view hex);
std::string to_hex(ByteView bytes);

inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes concat(ByteView a, ByteView b)
{
    Bytes out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

} // namespace mls
