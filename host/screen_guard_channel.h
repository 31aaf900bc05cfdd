#pragma once
// The host's answer to the app's screen-guard channel: "setProtected" with a
// real boolean true keeps the window out of screen captures, anything else
// lets them see it again. Where the system cannot do that, the answer is a
// platform error and the app logs it once.

#include <QString>
#include <QVariant>

#include <optional>

namespace velmarth::host {

enum class DisplayAffinity {
    None = 0,
    Monitor = 1,  // the window shows black in captures and recordings
};

// Only a boolean true protects: a missing argument, false, the text "true"
// or the number 1 do not.
DisplayAffinity displayAffinityFor(const QVariant& argument);

// Sets the main window's affinity; the system's refusal as text. Each
// platform folder has its own.
std::optional<QString> applyDisplayAffinity(DisplayAffinity affinity);

class ScreenGuardChannel {
public:
    // The reply (none), or MethodCallFailure: not implemented for any other
    // method, a platform error when the system refused.
    QVariant handle(const QString& method, const QVariant& argument);

    // What the app asked for last.
    bool protectionRequested() const { return requested_; }

private:
    bool requested_ = false;
};

}  // namespace velmarth::host
