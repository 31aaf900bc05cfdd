/*
 * Implements the rules that need no Windows: scaling a 96-dpi placement, turning a screen-guard
 * call into a display affinity and answering it through a setter passed in, and strict UTF-16 to
 * UTF-8 conversion. The answer to a screen-guard call depends on ScreenGuardAffinity choosing the
 * affinity first and the setter reporting any refusal.
 */
#include "host_rules.h"

namespace velmarth::win32 {

Placement ScaleForDpi(Point origin, Size size, unsigned dpi)
{
    // At dpi 144 the scale is 1.5, so (101, 50) at 333 x 200 becomes (151, 75) at 499 x 300;
    // negative values truncate toward zero.
    const double scale = dpi / 96.0;
    const auto scaled = [scale](int value) { return static_cast<int>(value * scale); };
    return {{scaled(origin.x), scaled(origin.y)}, {scaled(size.width), scaled(size.height)}};
}

std::optional<std::uint32_t> ScreenGuardAffinity(const engine::MethodCall& call)
{
    if (call.method != kSetProtectedMethod) return std::nullopt;
    const bool* flag = std::get_if<bool>(&call.argument);
    // A non-bool argument (the string "true", the integer 1) and a missing argument all unprotect.
    return flag != nullptr && *flag ? kAffinityMonitor : kAffinityNone;
}

void AnswerScreenGuardCall(const engine::MethodCall& call, const SetDisplayAffinity& setAffinity,
                           engine::MethodResult& result)
{
    const std::optional<std::uint32_t> affinity = ScreenGuardAffinity(call);
    if (!affinity) {
        result.NotImplemented();
        return;
    }
    // The setter returns a code only when the system refuses; that code goes into both the message
    // and the details.
    if (const std::optional<std::uint32_t> error = setAffinity(*affinity)) {
        result.Error(kScreenGuardErrorCode,
                     "SetWindowDisplayAffinity failed with system error " + std::to_string(*error),
                     engine::Value(static_cast<std::int64_t>(*error)));
        return;
    }
    result.Success();
}

std::string Utf16ToUtf8(std::u16string_view text)
{
    std::string out;
    // Three bytes per unit covers the worst case: three for a BMP unit, four for a pair.
    out.reserve(text.size() * 3);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t code = text[i];
        // A high surrogate needs a low one right after it; D83D DE00 gives 0x10000 + (0x3D << 10)
        // + 0x200 = 0x1F600, which is written as four bytes.
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return {};
            code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
            return {};
        }
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

}  // namespace velmarth::win32
