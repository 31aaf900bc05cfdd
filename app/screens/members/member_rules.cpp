/*
 * Holds the member panel's rules as plain functions. memberGroups splits members into owner, admin
 * and member groups with counted headings. memberOptions decides which menu entries the signed-in
 * user gets on a member, based on both roles.
 */
#include "members/member_rules.h"

#include "roles.h"

namespace velmarth::screens {

std::vector<MemberGroup> memberGroups(const std::vector<Member>& members)
{
    // This array fixes the group order. Each kind rescans the whole list, so members keep their
    // input order, and a member whose role matches no kind lands in no group. Example: two admins
    // give "ADMINS · 2".
    const std::pair<Role, const char*> kinds[] = {
        {Role::owner, "Owner"}, {Role::admin, "Admins"}, {Role::member, "Members"}};
    std::vector<MemberGroup> groups;
    for (const auto& [role, label] : kinds) {
        MemberGroup group{roleName(role), QString(), {}};
        for (const Member& m : members)
            if (roleOf(m.role) == role) group.members.push_back(m);
        if (group.members.empty()) continue;
        group.heading =
            QString::fromLatin1(label).toUpper() + QStringLiteral(" · ") + QString::number(group.members.size());
        groups.push_back(std::move(group));
    }
    return groups;
}

MenuEntries memberOptions(const std::optional<QString>& viewerRole, const QString& viewerId, const Member& member)
{
    MenuEntries entries;
    if (member.userId == viewerId) return entries;
    entries.emplace_back(QStringLiteral("dm"), QStringLiteral("Send a message"));
    if (!viewerRole) return entries;
    const std::optional<Role> viewer = roleOf(*viewerRole);
    const std::optional<Role> target = roleOf(member.role);
    // An owner can promote or demote and can kick anyone but an owner; an admin can kick only
    // plain members.
    const bool owner = viewer == Role::owner;
    const bool admin = viewer == Role::admin;
    // The values are the role to set, or "kick".
    if (owner && target == Role::member) entries.emplace_back(roleName(Role::admin), QStringLiteral("Make admin"));
    if (owner && target == Role::admin) entries.emplace_back(roleName(Role::member), QStringLiteral("Remove admin"));
    if ((owner && target != Role::owner) || (admin && target == Role::member))
        entries.emplace_back(QStringLiteral("kick"), QStringLiteral("Kick from server"));
    return entries;
}

}  // namespace velmarth::screens
