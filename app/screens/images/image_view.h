#pragma once
// The full image view: an in-window overlay over everything, closed by a
// click or Escape; "save" only where the channel allows it.

#include "models.h"

#include <QCoro/QCoroTask>
#include <QWidget>

namespace velmarth {
class ChatStore;
}

namespace velmarth::screens {

// Completes when the view has closed.
QCoro::Task<void> showImageView(QWidget* context, ChatStore& store, MessageImage image, bool allowSave);

}  // namespace velmarth::screens
