#include "screens/manage/invite_dialogs.h"

#include "screens/common/overlay_host.h"
#include "screens/home/placeholder_dialog.h"

#include <QLineEdit>
#include <QVBoxLayout>

namespace velmarth::screens {

// Not written yet: completes at once.
QCoro::Task<void> showInviteDialog(QWidget*, ChatStore&) { co_return; }

// Only the frame for now: the link field carries the token; previewing and
// joining come with the invite dialogs.
QCoro::Task<void> showJoinServerDialog(QWidget* context, ChatStore&, std::optional<QString> token) {
    const QString text = token.value_or(QString());
    std::function<void(OverlayDialog&)> fill = [text](OverlayDialog& dialog) {
        auto* layout = new QVBoxLayout(dialog.body());
        layout->setContentsMargins(0, 0, 0, 0);
        auto* link = new QLineEdit(text, dialog.body());
        link->setObjectName(QStringLiteral("join-link"));
        link->setPlaceholderText(QStringLiteral("invite link"));
        link->setAccessibleName(QStringLiteral("invite link"));
        layout->addWidget(link);
        layout->addStretch(1);
    };
    const QString name = QStringLiteral("join-dialog");
    const QString title = QStringLiteral("Join a server");
    co_await openPlaceholderDialog(context, name, title, 400, 0, fill);
}

}  // namespace velmarth::screens
