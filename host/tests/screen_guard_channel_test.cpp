// The Linux host's screen-guard channel: which arguments protect, what it
// answers, and what the app makes of those answers.

#include "composition_root.h"
#include "method_channel.h"
#include "screen_guard_channel.h"
#include "guard/tests/guard_test_support.h"
#include "run_task.h"

#include <gtest/gtest.h>

#include <optional>

namespace velmarth::host {
namespace {

using Kind = MethodCallFailure::Kind;
using velmarth::testing::runTask;

// The text the Linux applyDisplayAffinity gives as its refusal, which the test expects in every
// PlatformError.
const QString kRefusal = QStringLiteral("keeping a window out of screen captures is not supported on Linux");

TEST(ScreenGuardChannel, OnlyABooleanTrueProtects)
{
    struct Case {
        const char* name;
        QVariant argument;
        DisplayAffinity affinity;
    };
    // Only the first row is a real boolean true. Numbers, text and a list holding true all map to
    // None even though QVariant would call several of them true.
    const Case cases[] = {
        {"true", QVariant(true), DisplayAffinity::Monitor},
        {"false", QVariant(false), DisplayAffinity::None},
        {"none", QVariant(), DisplayAffinity::None},
        {"the text true", QVariant(QStringLiteral("true")), DisplayAffinity::None},
        {"the number 1", QVariant(1), DisplayAffinity::None},
        {"the number 1.0", QVariant(1.0), DisplayAffinity::None},
        {"a list holding true", QVariant(QVariantList{true}), DisplayAffinity::None},
    };
    for (const Case& c : cases) EXPECT_EQ(displayAffinityFor(c.argument), c.affinity) << c.name;
    // Pins the numeric values, since the enum is passed on to the system as a number.
    EXPECT_EQ(static_cast<int>(DisplayAffinity::None), 0);
    EXPECT_EQ(static_cast<int>(DisplayAffinity::Monitor), 1);
}

TEST(ScreenGuardChannel, AnswersAndRecordsWhatWasAskedFor)
{
    struct Case {
        const char* method;
        QVariant argument;
        std::optional<Kind> failure;
        bool requested;
    };
    // In order, on one channel: each row starts from the one before.
    const Case cases[] = {
        {"setProtected", QVariant(true), Kind::PlatformError, true},
        {"setProtected", QVariant(false), std::nullopt, false},
        {"setProtected", QVariant(true), Kind::PlatformError, true},
        {"setProtected", QVariant(), std::nullopt, false},
        {"setProtected", QVariant(true), Kind::PlatformError, true},
        {"setProtected", QVariant(QStringLiteral("true")), std::nullopt, false},
        {"setProtected", QVariant(1), std::nullopt, false},
        {"setProtected", QVariant(true), Kind::PlatformError, true},
        {"setprotected", QVariant(false), Kind::NotImplemented, true},
        {"isCaptured", QVariant(), Kind::NotImplemented, true},
    };
    // A new channel reports nothing requested.
    ScreenGuardChannel channel;
    EXPECT_FALSE(channel.protectionRequested());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.argument.toString().toStdString());
        std::optional<Kind> failure;
        try {
            // A successful call answers with an invalid, empty QVariant.
            EXPECT_FALSE(channel.handle(QString::fromLatin1(c.method), c.argument).isValid());
        } catch (const MethodCallFailure& f) {
            failure = f.kind();
            // Each failure kind carries a fixed text: the platform's refusal, or "not
            // implemented".
            if (f.kind() == Kind::PlatformError) {
                EXPECT_EQ(f.text(), kRefusal);
            } else {
                EXPECT_EQ(f.text(), "not implemented");
            }
        }
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(channel.protectionRequested(), c.requested);
    }
}

TEST(ScreenGuardChannel, TheAppLogsTheRefusalOncePerRequest)
{
    screens::testing::GuardLog log;
    screens::ScreenGuard::useChannels(hostChannels());
    // With true, true, false, true, the repeated true logs nothing, and the false between clears
    // the state, so exactly two refusal lines appear.
    for (const bool value : {true, true, false, true}) runTask(screens::ScreenGuard::set(value));
    const QString line = "screen guard: " + kRefusal;
    EXPECT_EQ(screens::testing::GuardLog::lines(), (QStringList{line, line}));

    // Other channels have no handler here.
    const std::shared_ptr<MethodChannels> channels = hostChannels();
    try {
        // hostChannels registers only the screen-guard handler, so a call on another channel name
        // fails with MissingHandler instead of being answered.
        runTask(channels->invoke("velmarth/other", "setProtected", QVariant(true)));
        ADD_FAILURE() << "answered";
    } catch (const MethodCallFailure& f) {
        EXPECT_EQ(f.kind(), Kind::MissingHandler);
    }
    // Detaches the channels so later tests start with none.
    screens::ScreenGuard::useChannels(nullptr);
}

}  // namespace
}  // namespace velmarth::host
