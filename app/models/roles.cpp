#include "roles.h"

namespace velmarth {

// Names are matched exactly and case-sensitively. Any other name gives none, which mayManage
// treats as not managing.
std::optional<Role> roleOf(QStringView name)
{
    if (name == u"owner") return Role::owner;
    if (name == u"admin") return Role::admin;
    if (name == u"member") return Role::member;
    return std::nullopt;
}

QString roleName(Role role)
{
    switch (role) {
    case Role::owner:
        return QStringLiteral("owner");
    case Role::admin:
        return QStringLiteral("admin");
    case Role::member:
        break;
    }
    // This is reached for member and also for any value outside the three enumerators.
    return QStringLiteral("member");
}

bool mayManage(std::optional<Role> role) { return role == Role::owner || role == Role::admin; }

}  // namespace velmarth
