/*
 * Validates UTF-8 sequence by sequence with scan, which by the standard's byte ranges accepts only
 * shortest forms, no surrogates and nothing above U+10FFFF. utf8_check stops at the first bad
 * sequence and reports where it is; utf8_lossy copies valid sequences and emits one U+FFFD for
 * each maximal invalid prefix.
 */
#include "velmarth/crypto/utf8.h"

namespace velmarth::crypto {
namespace {

// Scans one sequence at bytes[i]. Returns its length when valid; otherwise
// sets bad to the number of bytes of the maximal invalid prefix (at least
// 1) and incomplete when the input ended inside the sequence.
size_t scan(mls::ByteView b, size_t i, size_t& bad, bool& incomplete)
{
    const uint8_t first = b[i];
    bad = 0;
    incomplete = false;
    if (first < 0x80) return 1;
    size_t width = 0;
    // Continuation bytes, C0, C1 and F5 to FF cannot start a sequence, so each is a one-byte
    // error.
    if (first >= 0xC2 && first <= 0xDF)
        width = 2;
    else if (first >= 0xE0 && first <= 0xEF)
        width = 3;
    else if (first >= 0xF0 && first <= 0xF4)
        width = 4;
    if (width == 0) {
        bad = 1;
        return 0;
    }
    // Bytes of the sequence that have been accepted so far.
    size_t n = 1;
    auto at = [&](size_t k, uint8_t& out) {
        if (i + k >= b.size()) return false;
        out = b[i + k];
        return true;
    };
    uint8_t second = 0;
    if (!at(1, second)) {
        incomplete = true;
        bad = n;
        return 0;
    }
    bool second_ok;
    // These narrowed second-byte ranges reject overlong forms after E0 and F0, surrogates after
    // ED, and values past U+10FFFF after F4.
    switch (first) {
    case 0xE0:
        second_ok = second >= 0xA0 && second <= 0xBF;
        break;
    case 0xED:
        second_ok = second >= 0x80 && second <= 0x9F;
        break;
    case 0xF0:
        second_ok = second >= 0x90 && second <= 0xBF;
        break;
    case 0xF4:
        second_ok = second >= 0x80 && second <= 0x8F;
        break;
    default:
        second_ok = second >= 0x80 && second <= 0xBF;
        break;
    }
    if (!second_ok) {
        bad = n;
        return 0;
    }
    ++n;
    while (n < width) {
        uint8_t next = 0;
        if (!at(n, next)) {
            incomplete = true;
            bad = n;
            return 0;
        }
        // For example in E2 82 41 the third byte is not 10xxxxxx, so bad is 2 and the 41 is
        // scanned again on its own.
        if ((next & 0xC0) != 0x80) {
            bad = n;
            return 0;
        }
        ++n;
    }
    return width;
}

}  // namespace

Utf8Check utf8_check(mls::ByteView bytes)
{
    size_t i = 0;
    while (i < bytes.size()) {
        size_t bad = 0;
        bool incomplete = false;
        const size_t len = scan(bytes, i, bad, incomplete);
        if (len == 0) {
            Utf8Check r{false, i, std::nullopt};
            // Input ending inside a sequence, such as a trailing E2 82, leaves error_len empty,
            // which gives the incomplete message.
            if (!incomplete) r.error_len = bad;
            return r;
        }
        i += len;
    }
    return {true, i, std::nullopt};
}

std::string Utf8Check::message() const
{
    if (error_len)
        return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index "
               + std::to_string(valid_up_to);
    return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::string utf8_lossy(mls::ByteView bytes)
{
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        size_t bad = 0;
        bool incomplete = false;
        const size_t len = scan(bytes, i, bad, incomplete);
        if (len > 0) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // bad is at least 1, so the loop always advances; E2 82 41 becomes U+FFFD followed by
            // A.
            i += bad;
        }
    }
    return out;
}

}  // namespace velmarth::crypto
