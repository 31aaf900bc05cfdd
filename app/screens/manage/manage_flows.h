#pragma once
// The management flows the sidebar's menus start: each shows its dialog and
// then makes one store call. Their dialogs are not written yet: each
// completes at once without changing anything.

#include "models.h"

#include <QCoro/QCoroTask>
#include <QWidget>

namespace velmarth {
class ChatStore;
}

namespace velmarth::screens {

QCoro::Task<void> renameChannelFlow(QWidget* context, ChatStore& store, Channel channel);
QCoro::Task<void> retentionFlow(QWidget* context, ChatStore& store, Channel channel);
QCoro::Task<void> protectFlow(QWidget* context, ChatStore& store, Channel channel);
QCoro::Task<void> deleteChannelFlow(QWidget* context, ChatStore& store, Channel channel);
QCoro::Task<void> renameCategoryFlow(QWidget* context, ChatStore& store, Category category);
QCoro::Task<void> deleteCategoryFlow(QWidget* context, ChatStore& store, Category category);

}  // namespace velmarth::screens
