#pragma once
// The invite dialogs: the server's "Invite people" dialog (create, copy, list
// and revoke invites) and the "Join a server" dialog (reads an invite link or
// token, previews the invite and joins).

#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>

#include <optional>

namespace velmarth {
class ChatStore;
}

namespace velmarth::screens {

// The open server's invite dialog; completes when it closes.
QCoro::Task<void> showInviteDialog(QWidget* context, ChatStore& store);

// Opens the join dialog, pre-filled with `token` when given; completes when it closes.
QCoro::Task<void> showJoinServerDialog(QWidget* context, ChatStore& store, std::optional<QString> token = std::nullopt);

}  // namespace velmarth::screens
