// The Windows host's decisions, checked on any system.

#include "engine/messenger.h"
#include "host_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmarth::win32 {
namespace {

using engine::MethodCall;
using engine::Value;

// The expected values are the base times dpi/96 with the fraction dropped: at 168 DPI, 10 becomes
// 17.5 and then 17, and 1280 becomes 2240.
TEST(ScaleForDpi, ScalesTheStartPlacementForTheMonitor)
{
    const struct {
        unsigned dpi;
        Placement expected;
    } cases[] = {
        {96, {{10, 10}, {1280, 720}}},   {120, {{12, 12}, {1600, 900}}},  // 12.5 is truncated
        {144, {{15, 15}, {1920, 1080}}}, {168, {{17, 17}, {2240, 1260}}}, {192, {{20, 20}, {2560, 1440}}},
    };
    for (const auto& c : cases) {
        const Placement got = ScaleForDpi({10, 10}, {1280, 720}, c.dpi);
        EXPECT_EQ(got.origin.x, c.expected.origin.x) << c.dpi;
        EXPECT_EQ(got.origin.y, c.expected.origin.y) << c.dpi;
        EXPECT_EQ(got.size.width, c.expected.size.width) << c.dpi;
        EXPECT_EQ(got.size.height, c.expected.size.height) << c.dpi;
    }
}

// Only a boolean true protects. Any other setProtected argument, including text, integer or
// floating-point look-alikes, releases protection. Any other method name, matched with case, gives
// nullopt.
TEST(ScreenGuardAffinity, OnlyABooleanTrueProtects)
{
    const struct {
        const char* label;
        MethodCall call;
        std::optional<std::uint32_t> expected;
    } cases[] = {
        {"true", {"setProtected", Value(true)}, kAffinityMonitor},
        {"false", {"setProtected", Value(false)}, kAffinityNone},
        {"no argument", {"setProtected", Value()}, kAffinityNone},
        {"the text \"true\"", {"setProtected", Value(std::string("true"))}, kAffinityNone},
        {"the integer 1", {"setProtected", Value(std::int64_t{1})}, kAffinityNone},
        {"the number 1.0", {"setProtected", Value(1.0)}, kAffinityNone},
        {"another method", {"isCaptured", Value(true)}, std::nullopt},
        {"the name in another case", {"SetProtected", Value(true)}, std::nullopt},
        {"an empty method name", {"", Value(true)}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ScreenGuardAffinity(c.call), c.expected) << c.label;
}

// The one answer a call gets.
struct Answer {
    // Starts as "none", so a call that is never answered remains visible as "none".
    std::string kind = "none";
    std::string code;
    std::string message;
    Value details;
    // Counts every answer, so a second answer to the same call shows up as 2.
    int answers = 0;
};

// Writes each answer into an Answer that the caller owns, so the outcome survives the Recorder;
// that Answer must outlive the Recorder.
class Recorder final : public engine::MethodResult {
public:
    explicit Recorder(Answer& answer) : answer_(answer) {}
    void Success(const Value&) override { record("success"); }
    void Error(const std::string& code, const std::string& message, const Value& details) override
    {
        record("error");
        answer_.code = code;
        answer_.message = message;
        answer_.details = details;
    }
    void NotImplemented() override { record("not implemented"); }

private:
    void record(const char* kind)
    {
        answer_.kind = kind;
        ++answer_.answers;
    }
    Answer& answer_;
};

// The Recorder lives on the stack here and is passed by reference, so it is gone when Ask returns.
Answer Ask(const MethodCall& call, const SetDisplayAffinity& setAffinity)
{
    Answer answer;
    Recorder recorder(answer);
    AnswerScreenGuardCall(call, setAffinity, recorder);
    return answer;
}

struct AffinityRecorder {
    std::vector<std::uint32_t> applied;
    std::optional<std::uint32_t> refusal;  // the system error to report

    // The setter captures `this`, so the AffinityRecorder must outlive every call made through it.
    // Each call logs the affinity and returns `refusal`, where nullopt means the system accepted
    // it.
    SetDisplayAffinity setter()
    {
        return [this](std::uint32_t affinity) {
            applied.push_back(affinity);
            return refusal;
        };
    }
};

TEST(AnswerScreenGuardCall, AppliesTheAffinityAndAnswersSuccess)
{
    AffinityRecorder system;
    const Answer on = Ask({"setProtected", Value(true)}, system.setter());
    const Answer off = Ask({"setProtected", Value(false)}, system.setter());

    // Both the values and their order are checked: protect first, then release.
    EXPECT_EQ(system.applied, (std::vector<std::uint32_t>{kAffinityMonitor, kAffinityNone}));
    EXPECT_EQ(on.kind, "success");
    EXPECT_EQ(off.kind, "success");
    EXPECT_EQ(on.answers + off.answers, 2);
}

// A refusal becomes one error whose details hold the system code as a 64-bit integer and whose
// message contains "error N", e.g. code 8 gives details 8 and "error 8". A code of 0 still counts
// as a refusal because `refusal` holds a value.
TEST(AnswerScreenGuardCall, ARefusedAffinityIsAnErrorWithTheSystemCode)
{
    const struct {
        const char* label;
        MethodCall call;
        std::uint32_t error;
    } cases[] = {
        {"protect refused", {"setProtected", Value(true)}, 8},
        {"release refused", {"setProtected", Value(false)}, 5},
        {"refused without a code", {"setProtected", Value()}, 0},
    };
    for (const auto& c : cases) {
        AffinityRecorder system;
        system.refusal = c.error;
        const Answer answer = Ask(c.call, system.setter());
        EXPECT_EQ(answer.kind, "error") << c.label;
        EXPECT_EQ(answer.answers, 1) << c.label;
        EXPECT_EQ(answer.code, kScreenGuardErrorCode) << c.label;
        EXPECT_EQ(answer.details, Value(std::int64_t{c.error})) << c.label;
        EXPECT_NE(answer.message.find("error " + std::to_string(c.error)), std::string::npos) << answer.message;
    }
}

// An unknown method is answered exactly once and never reaches the setter.
TEST(AnswerScreenGuardCall, AnotherMethodChangesNothing)
{
    AffinityRecorder system;
    const Answer answer = Ask({"isCaptured", Value()}, system.setter());
    EXPECT_EQ(answer.kind, "not implemented");
    EXPECT_EQ(answer.answers, 1);
    EXPECT_TRUE(system.applied.empty());
}

// A handler belongs to its channel. Once the channel is destroyed, a Send to the same name is
// answered as not implemented.
TEST(MethodChannel, TheHandlerLivesAsLongAsTheChannel)
{
    engine::Messenger messenger;
    const MethodCall call{"setProtected", Value(true)};
    Answer whileOpen;
    {
        engine::MethodChannel channel(&messenger, kScreenGuardChannel);
        channel.SetMethodCallHandler(
            [](const MethodCall&, std::unique_ptr<engine::MethodResult> result) { result->Success(); });
        // The messenger owns the Recorder, while whileOpen outlives it in the enclosing scope.
        messenger.Send(kScreenGuardChannel, call, std::make_unique<Recorder>(whileOpen));
    }
    Answer afterwards;
    messenger.Send(kScreenGuardChannel, call, std::make_unique<Recorder>(afterwards));

    EXPECT_EQ(whileOpen.kind, "success");
    EXPECT_EQ(afterwards.kind, "not implemented") << "a released channel answers like one that never existed";
}

// Valid text, surrogate pairs up to the highest code point included, converts exactly. Any
// unpaired surrogate empties the whole result instead of being replaced.
TEST(Utf16ToUtf8, ConvertsStrictly)
{
    const struct {
        const char* label;
        std::u16string in;
        std::string expected;
    } cases[] = {
        {"empty", u"", ""},
        {"ASCII", u"--flag=1", "--flag=1"},
        {"two-byte letters", u"Gr\u00FC\u00DFe",
         "Gr\xC3\xBC\xC3\x9F"
         "e"},
        {"three-byte sign", u"\u20AC5",
         "\xE2\x82\xAC"
         "5"},
        {"last BMP character", u"\uFFFF", "\xEF\xBF\xBF"},
        {"surrogate pair", u"a\U0001F600b",
         "a\xF0\x9F\x98\x80"
         "b"},
        {"highest code point", u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
        {"lone high surrogate at the end", std::u16string(u"ab") + char16_t(0xD83D), ""},
        {"high surrogate before a letter", std::u16string(1, char16_t(0xD83D)) + u"x", ""},
        {"lone low surrogate", std::u16string(u"a") + char16_t(0xDE00) + u"b", ""},
        {"two high surrogates", std::u16string{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Utf16ToUtf8(c.in), c.expected) << c.label;
}

// Conversion stops at the first NUL or after kMaxConvertedUnits units, whichever comes first, and
// a null pointer gives an empty string.
TEST(TerminatedUtf16ToUtf8, MeasuresUpToTheTerminatorOrTheLimit)
{
    EXPECT_EQ(TerminatedUtf16ToUtf8<char16_t>(nullptr), "");
    EXPECT_EQ(TerminatedUtf16ToUtf8(u"abc\0def"), "abc");

    // The input is ten units over the limit, so only the first kMaxConvertedUnits letters remain.
    const std::u16string longText(kMaxConvertedUnits + 10, u'x');
    EXPECT_EQ(TerminatedUtf16ToUtf8(longText.c_str()), std::string(kMaxConvertedUnits, 'x'));

    // A pair cut by the limit leaves a lone high surrogate: nothing converts.
    std::u16string cut(kMaxConvertedUnits - 1, u'x');
    // With kMaxConvertedUnits - 1 letters before it, the pair's high surrogate is the last unit
    // kept and its low surrogate is cut off.
    cut += u"\U0001F600";
    EXPECT_EQ(TerminatedUtf16ToUtf8(cut.c_str()), "");
}

TEST(ArgumentsAfterProgram, DropsTheProgramPathAndKeepsEveryPlace)
{
    // A lone low surrogate makes this argument unconvertible.
    const char16_t loneSurrogate[] = {0xDC00, 0};
    const char16_t* const onlyProgram[] = {u"C:\\Velmarth\\velmarth_chat.exe"};
    const char16_t* const several[] = {u"velmarth_chat.exe", u"--one", loneSurrogate, u"\u00E9t\u00E9"};

    EXPECT_TRUE(ArgumentsAfterProgram(onlyProgram, 1).empty());
    EXPECT_TRUE(ArgumentsAfterProgram<char16_t>(nullptr, 0).empty());
    // The unconvertible argument becomes an empty string in its own place, so the arguments after
    // it keep their positions.
    EXPECT_EQ(ArgumentsAfterProgram(several, 4), (std::vector<std::string>{"--one", "", "\xC3\xA9t\xC3\xA9"}));
}

}  // namespace
}  // namespace velmarth::win32
