#include "screens/home/placeholder_dialog.h"

// Before overlay_host.h, whose declarations name QPushButton.
#include <QPushButton>

#include "screens/common/overlay_host.h"

#include <QPointer>
#include <QPushButton>

#include <coroutine>
#include <memory>

namespace velmarth::screens {

namespace {

// Finished and destroyed both come for a dialog that is closed; the
// coroutine resumes on the first of them only.
struct ClosedAwaiter {
    QPointer<OverlayDialog> dialog;

    bool await_ready() const noexcept { return dialog.isNull() || dialog->isFinished(); }
    void await_suspend(std::coroutine_handle<> handle) {
        auto fired = std::make_shared<bool>(false);
        auto connections = std::make_shared<std::vector<QMetaObject::Connection>>();
        auto resume = [handle, fired, connections]() {
            if (*fired) return;
            *fired = true;
            for (const QMetaObject::Connection& c : *connections) QObject::disconnect(c);
            handle.resume();
        };
        connections->push_back(QObject::connect(dialog, &OverlayDialog::finished, resume));
        connections->push_back(QObject::connect(dialog, &QObject::destroyed, resume));
    }
    void await_resume() const noexcept {}
};

}  // namespace

QCoro::Task<void> untilClosed(OverlayDialog* dialog) { co_await ClosedAwaiter{dialog}; }

QCoro::Task<void> openPlaceholderDialog(QWidget* context, QString objectName, QString title, int width, int height,
                                        std::function<void(OverlayDialog&)> fill) {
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
    co_await untilClosed(dialog);
}

}  // namespace velmarth::screens
