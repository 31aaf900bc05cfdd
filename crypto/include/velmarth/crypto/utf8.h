#pragma once
// UTF-8 checks with the error positions and texts the app sees, and the
// lossy conversion that replaces each invalid sequence by U+FFFD.
#include "mls/bytes.h"

#include <cstddef>
#include <optional>
#include <string>

namespace velmarth::crypto {

struct Utf8Check {
    bool ok = true;
    size_t valid_up_to = 0;
    // Length (1 to 3) of the invalid sequence at valid_up_to; none when the
    // bytes end inside a sequence.
    std::optional<size_t> error_len;

    // "invalid utf-8 sequence of ..." or "incomplete utf-8 byte sequence ...".
    std::string message() const;
};

Utf8Check utf8_check(mls::ByteView bytes);
std::string utf8_lossy(mls::ByteView bytes);

}  // namespace velmarth::crypto
