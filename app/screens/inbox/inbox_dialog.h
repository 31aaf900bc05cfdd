#pragma once
// The global admins' inbox of reports and suggestions, and the dialog where
// any user suggests a feature.

#include <QCoro/QCoroTask>
#include <QWidget>

namespace velmarth {
class ChatStore;
}

namespace velmarth::screens {

// Both complete when their dialog closes.
QCoro::Task<void> showSuggestDialog(QWidget* context, ChatStore& store);
QCoro::Task<void> showInboxDialog(QWidget* context, ChatStore& store);

}  // namespace velmarth::screens
