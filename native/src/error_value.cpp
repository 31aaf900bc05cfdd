/*
 * Builds the error text that failed operations hand back. The environment variable is read each
 * time an ErrorValue is made, and when it is set a glibc backtrace is taken right then. Render
 * joins the display text and any backtrace under a capitalised header, with trailing whitespace
 * cut off.
 */
#include "error_value.h"

#include "velmarth/crypto/utf8.h"

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <execinfo.h>
#endif

namespace velmarth::native {
namespace {

// VELMARTH_BACKTRACE=1 (or "full") switches capture on; unset or "0" keeps
// error texts to the display text alone.
bool backtrace_enabled()
{
    const char* v = std::getenv("VELMARTH_BACKTRACE");
    // Unset, empty or "0" keeps backtraces off, and any other value, such as "yes", turns them on.
    return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

std::string capture_backtrace()
{
    std::string out;
#if defined(__GLIBC__)
    void* frames[64];
    // At most 64 frames are captured. Where glibc is absent, the backtrace stays empty and render
    // gives the display text alone.
    const int n = ::backtrace(frames, 64);
    char** symbols = ::backtrace_symbols(frames, n);
    if (symbols == nullptr) return out;
    for (int i = 0; i < n; ++i) {
        out += "  ";
        out += std::to_string(i);
        out += ": ";
        out += symbols[i];
        out += '\n';
    }
    std::free(symbols);
#endif
    return crypto::utf8_lossy({reinterpret_cast<const uint8_t*>(out.data()), out.size()});
}

std::string trim_end(std::string s)
{
    while (!s.empty() && std::strchr(" \t\r\n", s.back()) != nullptr) s.pop_back();
    return s;
}

}  // namespace

ErrorValue::ErrorValue(std::string display) : display_(std::move(display))
{
    if (backtrace_enabled()) backtrace_ = capture_backtrace();
}

std::string ErrorValue::render() const
{
    std::string out = display_;
    if (backtrace_.empty()) return out;
    out += "\n\n";
    const std::string_view lead = "stack backtrace:";
    // A backtrace that already begins "stack backtrace:" only gets its first letter capitalised.
    // Otherwise the header is added, as in "bad\n\nStack backtrace:\n  0: …".
    if (backtrace_.compare(0, lead.size(), lead) == 0) {
        std::string bt = backtrace_;
        bt[0] = 'S';
        out += trim_end(bt);
    } else {
        out += "Stack backtrace:\n";
        out += trim_end(backtrace_);
    }
    return out;
}

}  // namespace velmarth::native
