#pragma once
// An overlay dialog with a title and one "Close" action, for the dialogs
// whose content comes later.

#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>

#include <functional>

namespace velmarth::screens {

class OverlayDialog;

// Opens the dialog on the overlay host of `context` (nothing when there is
// none); `fill` adds the dialog's own widgets to its body. Completes when the
// dialog has closed.
QCoro::Task<void> openPlaceholderDialog(QWidget* context, QString objectName, QString title, int width, int height,
                                        std::function<void(OverlayDialog&)> fill);

}  // namespace velmarth::screens
