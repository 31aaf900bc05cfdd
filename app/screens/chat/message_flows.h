#pragma once
// The message menu's flows: a short dialog, then one store call under
// runGuarded. Each completes when the flow has ended.

#include "models.h"

#include <QCoro/QCoroTask>
#include <QWidget>

namespace velmarth {
class ChatStore;
}

namespace velmarth::screens {

QCoro::Task<void> editMessageFlow(QWidget* context, ChatStore& store, Message message);
QCoro::Task<void> deleteMessageFlow(QWidget* context, ChatStore& store, Message message);
QCoro::Task<void> reportMessageFlow(QWidget* context, ChatStore& store, Message message);

}  // namespace velmarth::screens
