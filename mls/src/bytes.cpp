/*
 * Byte-string helpers: memory wiping through OpenSSL's cleanse, and strict hex conversion in both
 * directions.
 */
#include "mls/bytes.h"

#include <openssl/crypto.h>

namespace mls {

void cleanse(void* p, std::size_t n) noexcept { OPENSSL_cleanse(p, n); }

namespace {
// Value of one hex digit of either case, or -1 for any other character, so that from_hex can
// reject it.
int nibble(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

Bytes from_hex(std::string_view hex)
{
    if (hex.size() % 2 != 0) throw DecodeError("odd-length hex string");
    Bytes out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = nibble(hex[i]);
        int lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) throw DecodeError("invalid hex digit");
        // Each pair becomes one byte, high digit first: "a5" gives 10 << 4 | 5 = 165.
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::string to_hex(ByteView bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        // Output is always lower case, so from_hex(to_hex(b)) returns b.
        out.push_back(digits[b & 15]);
    }
    return out;
}

}  // namespace mls
