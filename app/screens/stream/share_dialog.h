#pragma once
// "Share your screen": the capture source and the quality of a new share.

#include "voice_call.h"

#include <QCoro/QCoroTask>
#include <QWidget>

#include <optional>

namespace velmarth {
class ChatStore;
}

namespace velmarth::screens {

// Completes with the choice, or nothing when the dialog was cancelled.
QCoro::Task<std::optional<ScreenShareChoice>> showShareDialog(QWidget* context, ChatStore& store);

}  // namespace velmarth::screens
