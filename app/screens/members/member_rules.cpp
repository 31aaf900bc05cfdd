#include "screens/members/member_rules.h"

namespace velmarth::screens {

std::vector<MemberGroup> memberGroups(const std::vector<Member>& members)
{
    const std::pair<const char*, const char*> kinds[] = {
        {"owner", "Owner"}, {"admin", "Admins"}, {"member", "Members"}};
    std::vector<MemberGroup> groups;
    for (const auto& [role, label] : kinds) {
        MemberGroup group{QString::fromLatin1(role), QString(), {}};
        for (const Member& m : members)
            if (m.role == group.role) group.members.push_back(m);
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
    const bool owner = *viewerRole == QLatin1String("owner");
    const bool admin = *viewerRole == QLatin1String("admin");
    if (owner && member.role == QLatin1String("member"))
        entries.emplace_back(QStringLiteral("admin"), QStringLiteral("Make admin"));
    if (owner && member.role == QLatin1String("admin"))
        entries.emplace_back(QStringLiteral("member"), QStringLiteral("Remove admin"));
    if ((owner && member.role != QLatin1String("owner")) || (admin && member.role == QLatin1String("member")))
        entries.emplace_back(QStringLiteral("kick"), QStringLiteral("Kick from server"));
    return entries;
}

}  // namespace velmarth::screens
