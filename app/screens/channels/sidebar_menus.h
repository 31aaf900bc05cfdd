#pragma once
// The sidebar's menus by role and channel kind.

#include "models.h"
#include "manage/more_menu.h"

namespace velmarth::screens {

// Owners and admins invite and create; everyone but the owner can leave.
MenuEntries serverMenuEntries(const ServerSummary& server);
MenuEntries categoryMenuEntries();
// Voice channels have no timer and no protection.
MenuEntries channelMenuEntries(const Channel& channel);

// "Leave " + name + "?", "this server" for a nameless one.
QString leaveTitle(const QString& serverName);

}  // namespace velmarth::screens
