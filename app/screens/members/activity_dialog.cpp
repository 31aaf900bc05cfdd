#include "screens/members/activity_dialog.h"

#include "screens/home/placeholder_dialog.h"

namespace velmarth::screens {

// The frame only; the field and the switch come with the member panel.
QCoro::Task<void> showActivityDialog(QWidget* context, ChatStore&) {
    co_await openPlaceholderDialog(context, QStringLiteral("activity-dialog"), QStringLiteral("What are you playing?"),
                                   400, 0);
}

}  // namespace velmarth::screens
