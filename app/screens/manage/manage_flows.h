#pragma once
// The management flows the sidebar's menus start: each shows its dialog and
// then makes one store call, only when the answer changes something and
// only while the calling view still exists. Each completes when it has ended.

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
