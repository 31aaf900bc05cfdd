#include "screens/inbox/inbox_dialog.h"

#include "screens/home/placeholder_dialog.h"

namespace velmarth::screens {

// The frames only; their lists and fields come with the inbox dialogs.
QCoro::Task<void> showSuggestDialog(QWidget* context, ChatStore&) {
    co_await openPlaceholderDialog(context, QStringLiteral("suggest-dialog"), QStringLiteral("Suggest a feature"), 520,
                                   460);
}

QCoro::Task<void> showInboxDialog(QWidget* context, ChatStore&) {
    co_await openPlaceholderDialog(context, QStringLiteral("inbox-dialog"), QStringLiteral("Inbox"), 680, 520);
}

}  // namespace velmarth::screens
