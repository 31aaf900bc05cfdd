#pragma once
// The Windows host's decisions that need no Windows: window placement by DPI,
// the screen-guard channel's answers and the UTF-16 to UTF-8 rules. They build
// and are tested on every system; the Win32 code only applies them.

#include "engine/method_call.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmarth::win32 {

struct Point {
    int x = 0;
    int y = 0;
};

struct Size {
    int width = 0;
    int height = 0;
};

struct Placement {
    Point origin;
    Size size;
};

// Placements are written at 96 dpi; each product is truncated, as the window
// manager takes whole pixels.
Placement ScaleForDpi(Point origin, Size size, unsigned dpi);

inline constexpr char kScreenGuardChannel[] = "velmarth/screen_guard";
inline constexpr char kSetProtectedMethod[] = "setProtected";
inline constexpr std::uint32_t kAffinityNone = 0;     // WDA_NONE
inline constexpr std::uint32_t kAffinityMonitor = 1;  // WDA_MONITOR: black in captures

// The display affinity a screen-guard call asks for, or nothing for a method
// the channel does not know. Only a boolean true protects.
std::optional<std::uint32_t> ScreenGuardAffinity(const engine::MethodCall& call);

// Sets the window's display affinity; the system's error code when it refuses.
using SetDisplayAffinity = std::function<std::optional<std::uint32_t>(std::uint32_t affinity)>;

inline constexpr char kScreenGuardErrorCode[] = "system_error";

// Answers one call: success, "not implemented", or - when the system refuses
// the affinity - an error carrying the system's code, so the app never believes
// a window is protected when it is not.
void AnswerScreenGuardCall(const engine::MethodCall& call, const SetDisplayAffinity& setAffinity,
                           engine::MethodResult& result);

// Strict conversion: an unpaired surrogate makes the whole result empty.
std::string Utf16ToUtf8(std::u16string_view text);

// Longest text measured when converting a terminated wide string.
inline constexpr std::size_t kMaxConvertedUnits = 32767;

template <class Unit>
std::size_t BoundedLength(const Unit* text)
{
    std::size_t length = 0;
    while (length < kMaxConvertedUnits && text[length] != 0) ++length;
    return length;
}

// `Unit` is a 16-bit code unit: wchar_t on Windows, char16_t elsewhere.
template <class Unit>
std::string TerminatedUtf16ToUtf8(const Unit* text)
{
    static_assert(sizeof(Unit) == 2, "UTF-16 code units");
    if (text == nullptr) return {};
    const std::u16string units(text, text + BoundedLength(text));
    return Utf16ToUtf8(units);
}

// The arguments after the program path, each converted; one that does not
// convert keeps its place as an empty text.
template <class Unit>
std::vector<std::string> ArgumentsAfterProgram(const Unit* const* argv, int argc)
{
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(TerminatedUtf16ToUtf8(argv[i]));
    return arguments;
}

}  // namespace velmarth::win32
