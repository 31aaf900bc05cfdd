#include "screens/inbox/inbox_dialog.h"

#include "screens/home/placeholder_dialog.h"

namespace velmarth::screens {

// The frames only; their lists and fields come with the inbox dialogs.
QCoro::Task<void> showSuggestDialog(QWidget* context, ChatStore&) {
    const std::function<void(OverlayDialog&)> nothing;
    const QString name = QStringLiteral("suggest-dialog");
    const QString title = QStringLiteral("Suggest a feature");
    co_await openPlaceholderDialog(context, name, title, 520, 460, nothing);
}

QCoro::Task<void> showInboxDialog(QWidget* context, ChatStore&) {
    const std::function<void(OverlayDialog&)> nothing;
    const QString name = QStringLiteral("inbox-dialog");
    const QString title = QStringLiteral("Inbox");
    co_await openPlaceholderDialog(context, name, title, 680, 520, nothing);
}

}  // namespace velmarth::screens
