/*
 * Builds the entry lists for the sidebar's server, category and channel menus; each pair is a
 * value and the label shown. The server menu rests on two separate checks, canManage and the owner
 * role. The channel menu rests on voice versus text and the protection flag, and the category menu
 * never varies.
 */
#include "channels/sidebar_menus.h"

#include "roles.h"

namespace velmarth::screens {

MenuEntries serverMenuEntries(const ServerSummary& server)
{
    MenuEntries entries;
    if (server.canManage()) {
        entries.emplace_back(QStringLiteral("invite"), QStringLiteral("Invite people"));
        entries.emplace_back(QStringLiteral("channel"), QStringLiteral("Create channel"));
        entries.emplace_back(QStringLiteral("category"), QStringLiteral("Create category"));
    }
    // This check is independent of canManage, so an admin gets the three create entries and leave,
    // and a member gets leave alone.
    if (roleOf(server.role) != Role::owner)
        entries.emplace_back(QStringLiteral("leave"), QStringLiteral("Leave server"));
    return entries;
}

MenuEntries categoryMenuEntries()
{
    return {{QStringLiteral("rename"), QStringLiteral("Rename category")},
            {QStringLiteral("delete"), QStringLiteral("Delete category")}};
}

MenuEntries channelMenuEntries(const Channel& channel)
{
    MenuEntries entries{{QStringLiteral("rename"), QStringLiteral("Rename channel")}};
    if (!channel.isVoice()) {
        entries.emplace_back(QStringLiteral("timer"), QStringLiteral("Disappearing messages…"));
        // Only the label flips with isProtected; the value stays "protect" either way.
        entries.emplace_back(QStringLiteral("protect"), channel.isProtected ? QStringLiteral("Unprotect channel…")
                                                                            : QStringLiteral("Protect channel…"));
    }
    entries.emplace_back(QStringLiteral("delete"), QStringLiteral("Delete channel"));
    return entries;
}

QString leaveTitle(const QString& serverName)
{
    return QStringLiteral("Leave ") + (serverName.isEmpty() ? QStringLiteral("this server") : serverName)
           + QStringLiteral("?");
}

}  // namespace velmarth::screens
