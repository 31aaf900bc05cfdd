/*
 * Builds an overlay dialog with the given name, title and fixed content size, and lets the caller
 * fill its body. It adds a Close action that finishes the dialog with an empty result, opens it on
 * the context's host, and suspends until the dialog has closed.
 */
#include "screens/home/placeholder_dialog.h"

#include "screens/common/overlay_host.h"

#include <QPointer>
#include <QPushButton>

namespace velmarth::screens {

QCoro::Task<void> openPlaceholderDialog(QWidget* context, QString objectName, QString title, int width, int height,
                                        std::function<void(OverlayDialog&)> fill) {
    // With no context, or no host found for it, the task ends at once and nothing is opened.
    OverlayHost* host = context ? OverlayHost::of(context) : nullptr;
    if (!host) co_return;
    auto* dialog = new OverlayDialog(title);
    dialog->setObjectName(objectName);
    dialog->setAccessibleName(title);
    dialog->setFixedContentSize(width, height);
    if (fill) fill(*dialog);
    QPushButton* close = dialog->addFilledAction(QStringLiteral("Close"));
    QPointer<OverlayDialog> guard(dialog);
    QObject::connect(close, &QPushButton::clicked, dialog, [guard] {
        if (guard) guard->finish(QVariant());
    });
    host->openDialog(dialog);
    DialogResult closed(dialog);
    co_await closed;
}

}  // namespace velmarth::screens
