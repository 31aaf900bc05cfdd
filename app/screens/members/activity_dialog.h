#pragma once
// "What are you playing?": the typed activity and the automatic game
// detection.

#include <QCoro/QCoroTask>
#include <QWidget>

namespace velmarth {
class ChatStore;
}

namespace velmarth::screens {

// Completes when the dialog closes.
QCoro::Task<void> showActivityDialog(QWidget* context, ChatStore& store);

}  // namespace velmarth::screens
