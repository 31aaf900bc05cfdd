#pragma once
// The "Join a server" dialog: reads an invite link or token, previews the
// invite and joins.

#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>

#include <optional>

namespace velmarth {
class ChatStore;
}

namespace velmarth::screens {

// Opens the dialog, pre-filled with `token` when given; completes when it closes.
QCoro::Task<void> showJoinServerDialog(QWidget* context, ChatStore& store, std::optional<QString> token = std::nullopt);

}  // namespace velmarth::screens
