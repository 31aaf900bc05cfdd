#include "screens/members/activity_dialog.h"

#include "screens/home/placeholder_dialog.h"

namespace velmarth::screens {

// The frame only; the field and the switch come with the member panel.
QCoro::Task<void> showActivityDialog(QWidget* context, ChatStore&) {
    const std::function<void(OverlayDialog&)> nothing;
    const QString name = QStringLiteral("activity-dialog");
    const QString title = QStringLiteral("What are you playing?");
    co_await openPlaceholderDialog(context, name, title, 400, 0, nothing);
}

}  // namespace velmarth::screens
