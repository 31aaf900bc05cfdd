#pragma once
// What the member panel shows, as plain functions: the groups by role and
// the options the signed-in user has on a member.

#include "models.h"
#include "manage/more_menu.h"

#include <QString>

#include <optional>
#include <vector>

namespace velmarth::screens {

struct MemberGroup {
    QString role;     // "owner", "admin" or "member"
    QString heading;  // "OWNER · 1"
    std::vector<Member> members;
};

// Owner, admins, members, each in the given order; empty groups and members
// of any other role are left out.
std::vector<MemberGroup> memberGroups(const std::vector<Member>& members);

// The options on `member` for a user whose role in the open server is
// `viewerRole` (none without an open server); none on the user's own row.
MenuEntries memberOptions(const std::optional<QString>& viewerRole, const QString& viewerId, const Member& member);

}  // namespace velmarth::screens
