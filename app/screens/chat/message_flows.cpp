/*
 * Runs the message menu's three actions as coroutines. Each one shows a dialog and waits for it.
 * It stops if the context widget was destroyed meanwhile or the dialog was cancelled. Otherwise it
 * runs a single `ChatStore` call through `runGuarded`, with the widget as the guard. The message
 * is taken by value, so it stays valid across every suspension.
 */
#include "chat/message_flows.h"

#include "common/dialogs.h"
#include "common/guarded.h"
#include "common/overlay_host.h"
#include "manage/report_dialog.h"
#include "chat_store.h"

#include <QPointer>

#include <memory>

namespace velmarth::screens {

QCoro::Task<void> editMessageFlow(QWidget* context, ChatStore& store, Message message)
{
    // The `QPointer` goes null if the widget is destroyed while the dialog is open; it is checked
    // after each `co_await`.
    QPointer<QWidget> guard = context;
    PromptOptions options;
    options.action = QStringLiteral("Save");
    options.initial = message.content;
    options.maxLines = 6;
    const QString label = QStringLiteral("Message");
    const QString title = QStringLiteral("Edit message");
    const std::optional<QString> text = co_await promptForText(context, label, title, options);
    // Unchanged text makes no store call.
    if (!alive(guard) || !text || *text == message.content) co_return;
    ChatStore* s = &store;
    const QString newText = *text;
    // The lambda captures the store pointer and copies of the values, never references to this
    // coroutine frame's locals.
    std::function<QCoro::Task<void>()> action = [s, message, newText]() -> QCoro::Task<void> {
        co_await s->editMessage(message, newText);
    };
    co_await runGuarded(guard, action);
}

QCoro::Task<void> deleteMessageFlow(QWidget* context, ChatStore& store, Message message)
{
    QPointer<QWidget> guard = context;
    const QString title = QStringLiteral("Delete message?");
    const QString body = QStringLiteral("It will be removed for everyone. This can't be undone.");
    const QString button = QStringLiteral("Delete");
    const bool confirmed = co_await confirm(context, title, body, button);
    if (!alive(guard) || !confirmed) co_return;
    ChatStore* s = &store;
    std::function<QCoro::Task<void>()> action = [s, message]() -> QCoro::Task<void> {
        co_await s->deleteMessage(message);
    };
    co_await runGuarded(guard, action);
}

QCoro::Task<void> reportMessageFlow(QWidget* context, ChatStore& store, Message message)
{
    QPointer<QWidget> guard = context;
    const std::optional<QString> reason = co_await askReportReason(context, message);
    if (!alive(guard) || !reason) co_return;
    ChatStore* s = &store;
    const QString why = *reason;
    // Set only once `reportMessage` has run to completion. It is shared so that the copy of the
    // lambda held by `runGuarded` writes the same flag this frame reads.
    auto reported = std::make_shared<bool>(false);
    std::function<QCoro::Task<void>()> action = [s, message, why, reported]() -> QCoro::Task<void> {
        co_await s->reportMessage(message, why);
        *reported = true;
    };
    co_await runGuarded(guard, action);
    // A failure has had its notice from runGuarded; a thank-you only for a report that went.
    if (!*reported || !alive(guard) || !guard->isVisible()) co_return;
    if (OverlayHost* host = OverlayHost::of(guard))
        host->showSnackBar(QStringLiteral("Reported. Thanks for letting us know."));
}

}  // namespace velmarth::screens
