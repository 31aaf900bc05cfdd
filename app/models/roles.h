#pragma once
// A member's role in a server. Records keep the service's name for it; code
// that decides by role reads it through these.

#include <QString>
#include <QStringView>

#include <optional>

namespace velmarth {

enum class Role { owner, admin, member };

// The role a name stands for; none for a name this client does not know.
std::optional<Role> roleOf(QStringView name);
// The service's name of a role: "owner", "admin" or "member".
QString roleName(Role role);
// Owners and admins manage a server.
bool mayManage(std::optional<Role> role);
inline bool mayManage(QStringView name) { return mayManage(roleOf(name)); }

}  // namespace velmarth
