// The vault's state reader against the library's parser: for every input
// both refuse it, or both read the same tree. The reader must throw nothing
// but FormatError.

#include "secret_json.h"
#include "json.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace velmarth;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<Json> parsed;
    try {
        parsed = parseJson(text);
    } catch (const FormatError&) {
    }
    std::optional<Json> read;
    try {
        read = e2ee_detail::SecretJsonReader(text).document();
    } catch (const FormatError&) {
    }
    if (parsed.has_value() != read.has_value()) __builtin_trap();
    // Compared as text too: the tree's == takes 1 and 1.0 for the same.
    if (parsed && (*parsed != *read || parsed->dump() != read->dump())) __builtin_trap();
    return 0;
}
