#pragma once
// The invite dialogs: the server's invite dialog (create a link, copy it,
// list and revoke the active invites) and the "Join a server" dialog (reads
// an invite link or token, previews the invite and joins). Both keep the
// failures of their own requests inside the dialog.

#include "models.h"
#include "utc_time.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace velmarth {
class ChatStore;
}

namespace velmarth::screens {

// (value, label) in the order the drop-downs offer them; none is "Never"
// for the expiry (minutes) and "No limit" for the uses.
using InviteChoice = std::pair<std::optional<int64_t>, QString>;
const std::vector<InviteChoice>& inviteExpiryChoices();
const std::vector<InviteChoice>& inviteUseChoices();

// One invite's line: "2 of 5 uses · expires in 1d", "3 uses · never expires".
QString describe(const InviteInfo& invite, UtcTime now);

// The line under the server's name in the join preview.
QString previewMembersText(const InvitePreview& preview);

// The open server's invite dialog; completes when it closes. Object names:
// "inviteDialog", "inviteLink", "copyButton", "expiryBox", "usesBox",
// "createInviteButton", "inviteError", "invitesLoading", "invitesEmpty",
// "invite-" + id (a row, with "inviteCreator", "inviteLine", "revokeButton"),
// "doneButton".
QCoro::Task<void> showInviteDialog(QWidget* context, ChatStore& store);

// The join dialog, pre-filled with `token` and looking it up at once when
// given; completes when it closes. Object names: "join-dialog",
// "join-link" (the field), "previewServerName", "previewMembers", "joinError",
// "joinButton", "cancelButton".
QCoro::Task<void> showJoinServerDialog(QWidget* context, ChatStore& store, std::optional<QString> token = std::nullopt);

}  // namespace velmarth::screens
