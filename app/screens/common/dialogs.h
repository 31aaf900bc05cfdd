#pragma once
// Running user actions and asking the user things, for every screen.

#include "failure_text.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>

namespace velmarth {
class ChatStore;
}

namespace velmarth::screens {

// Runs the action and waits for it; a failure is shown as a transient notice
// on the overlay host of `context` while `context` still exists. Never throws.
QCoro::Task<void> runGuarded(QWidget* context, std::function<QCoro::Task<void>()> action);

// True only when the action button was chosen; Cancel and dismissing give false.
QCoro::Task<bool> confirm(QWidget* context, QString title, QString body, QString action);

struct PromptOptions {
    QString action = QStringLiteral("Create");
    bool allowEmpty = false;
    QString initial;
    int maxLines = 1;
};
// The trimmed text, or none when cancelled or dismissed.
QCoro::Task<std::optional<QString>> promptForText(QWidget* context, QString label, QString title,
                                                  PromptOptions options = {});

// Whether `serverId` is still the open server. A flow that began in one
// server acts on it, or says it no longer can: the store's operations act on
// whichever server is open when they start.
bool isOpenServer(const ChatStore& store, const QString& serverId);
// Shows `text` as a transient notice on the host of `context`, if it still exists.
void showNotice(QWidget* context, const QString& text);

// Creates a channel in the server open when the dialog was opened; when
// another one is open by the time it is submitted, says so and creates none.
QCoro::Task<void> showCreateChannelDialog(QWidget* context, ChatStore& store,
                                          std::optional<QString> categoryId = std::nullopt);

// Fetches `webAppUrl` + "/terms.txt" (10 s in total) and shows it as plain text.
QCoro::Task<void> showTermsDialog(QWidget* context, QString webAppUrl);
// The same with another limit on the fetch (tests).
QCoro::Task<void> showTermsDialog(QWidget* context, QString webAppUrl, std::chrono::milliseconds limit);

}  // namespace velmarth::screens
