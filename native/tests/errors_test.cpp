// Error texts byte for byte: the device core's errors, the conversions of
// the operation layer and the backtrace section.
#include "crypto_device.h"
#include "error_value.h"
#include "velmarth/crypto/utf8.h"

#include "velmarth/crypto/device_error.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

using velmarth::crypto::DeviceError;
using namespace velmarth::native;
using velmarth::crypto::utf8_check;
using velmarth::crypto::utf8_lossy;

namespace {

// Lets cases write bytes such as 0xC3 as plain ints.
std::vector<uint8_t> b(std::initializer_list<int> v)
{
    std::vector<uint8_t> out;
    for (int x : v) out.push_back(uint8_t(x));
    return out;
}

// Expects a failure; std::get throws if the result holds a value.
std::string render(const OpResult<uint32_t>& r) { return std::get<ErrorValue>(r).render(); }

}  // namespace

TEST(DeviceErrorText, EachVariant)
{
    EXPECT_EQ(DeviceError::mls("tree hash mismatch").message(), "MLS error: tree hash mismatch");
    EXPECT_EQ(DeviceError::unknown_group().message(), "this device isn't in that group");
    // 31 bytes, so the apostrophe is the single ASCII byte.
    EXPECT_EQ(DeviceError::unknown_group().message().size(), 31u);
    EXPECT_EQ(DeviceError::unknown_member("u-1/d \"x\"").message(), "no member with identity u-1/d \"x\"");
    EXPECT_EQ(DeviceError::invalid("u-2/d is already in the group").message(),
              "invalid input: u-2/d is already in the group");
    // from_mls keeps the exception's message after the same prefix that mls uses.
    EXPECT_EQ(DeviceError::from_mls(std::runtime_error("decode: trailing bytes")).message(),
              "MLS error: decode: trailing bytes");
}

TEST(EpochConversion, FailsAboveThirtyTwoBitsOrSaturates)
{
    const uint64_t max = std::numeric_limits<uint32_t>::max();
    // 2^32 - 1 is the largest epoch that converts.
    EXPECT_EQ(std::get<uint32_t>(epoch_to_u32(max)), max);
    EXPECT_EQ(std::get<uint32_t>(epoch_to_u32(0)), 0u);
    // One above the maximum fails with a fixed text, while the saturating form clamps to the
    // maximum.
    EXPECT_EQ(render(epoch_to_u32(max + 1)), "number too large to fit in target type");
    EXPECT_EQ(epoch_saturating(max + 1), max);
    EXPECT_EQ(epoch_saturating(~uint64_t(0)), max);
    EXPECT_EQ(epoch_saturating(5), 5u);
}

TEST(Utf8, StrictConversionTexts)
{
    struct Case {
        std::vector<uint8_t> bytes;
        // The count in "sequence of N bytes" is the length of the invalid part: E2 82 28 gives 2,
        // while C3 28, overlong C0 80, surrogate ED A0 80 and F4 90 above the limit each give 1. A
        // sequence that is cut off by the end of the input is reported as incomplete, with the
        // index of its first byte.
        const char* text;  // empty: valid
    };
    const Case cases[] = {
        {b({}), ""},
        {b({'a', 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}), ""},
        {b({0xFF}), "invalid utf-8 sequence of 1 bytes from index 0"},
        {b({'g', 'r', 0x80}), "invalid utf-8 sequence of 1 bytes from index 2"},
        {b({'a', 0xC3}), "incomplete utf-8 byte sequence from index 1"},
        {b({'a', 'b', 0xE2, 0x82}), "incomplete utf-8 byte sequence from index 2"},
        {b({0xF0, 0x9F, 0x98}), "incomplete utf-8 byte sequence from index 0"},
        {b({0xC3, 0x28}), "invalid utf-8 sequence of 1 bytes from index 0"},
        {b({0xE2, 0x82, 0x28}), "invalid utf-8 sequence of 2 bytes from index 0"},
        {b({0xF0, 0x9F, 0x98, 0x28}), "invalid utf-8 sequence of 3 bytes from index 0"},
        {b({0xC0, 0x80}), "invalid utf-8 sequence of 1 bytes from index 0"},
        {b({0xE0, 0x80, 0x80}), "invalid utf-8 sequence of 1 bytes from index 0"},
        {b({0xED, 0xA0, 0x80}), "invalid utf-8 sequence of 1 bytes from index 0"},
        {b({0xF4, 0x90, 0x80, 0x80}), "invalid utf-8 sequence of 1 bytes from index 0"},
        {b({0xF5, 0x80}), "invalid utf-8 sequence of 1 bytes from index 0"},
        {b({0xE0}), "incomplete utf-8 byte sequence from index 0"},
    };
    for (const auto& c : cases) {
        const auto check = utf8_check(c.bytes);
        // A valid case has an empty expected text.
        if (*c.text == '\0') {
            EXPECT_TRUE(check.ok);
        } else {
            EXPECT_FALSE(check.ok);
            EXPECT_EQ(check.message(), c.text);
        }
    }
}

TEST(Utf8, LossyConversionReplacesEachMaximalInvalidPart)
{
    // U+FFFD, the replacement character, in UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::vector<uint8_t> bytes;
        std::string text;
    };
    const Case cases[] = {
        {b({'o', 'k'}), "ok"},
        {b({0xFF, 0xFE}), r + r},
        {b({0xE2, 0x82, 'x'}), r + "x"},
        {b({0xF0, 0x9F, 0x98}), r},
        {b({0xED, 0xA0, 0x80}), r + r + r},
        {b({'a', 0xC3, 0xA9, 0x80, 'b'}), "a\xC3\xA9" + r + "b"},
        {b({0xF4, 0x90, 0x80, 0x80}), r + r + r + r},
        {b({0xE0, 0xA0}), r},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.bytes), c.text);
}

TEST(ErrorRendering, BacktraceSectionOnlyWhenSwitchedOn)
{
    unsetenv("VELMARTH_BACKTRACE");
    EXPECT_EQ(ErrorValue::from_text("vault is truncated").render(), "vault is truncated");
    // "0" counts as off, just like an unset variable.
    setenv("VELMARTH_BACKTRACE", "0", 1);
    EXPECT_EQ(ErrorValue::from_text("vault is truncated").render(), "vault is truncated");
    setenv("VELMARTH_BACKTRACE", "1", 1);
    const std::string text = ErrorValue::from(DeviceError::unknown_group()).render();
    // Unset before the checks, so a failed assertion does not leave backtraces on for later tests.
    unsetenv("VELMARTH_BACKTRACE");
    const std::string head = "this device isn't in that group\n\nStack backtrace:\n";
    // The text is the message, a blank line, a header line, then a non-empty trace with no final
    // newline.
    ASSERT_EQ(text.compare(0, head.size(), head), 0) << text;
    EXPECT_GT(text.size(), head.size());
    EXPECT_NE(text.back(), '\n');
}
