/*
 * Holds the fixed release notes per version and finds where they are posted: the first server, not
 * a conversation, whose name equals the configured one ignoring case, and in it the first text
 * channel named change-log ignoring case. Each lookup scans its list in order and returns a copy
 * of the match, or nullopt.
 */
#include "release_notes.h"

#ifndef VELMARTH_CHANGELOG_SERVER
#error "VELMARTH_CHANGELOG_SERVER must name the server that gets the release notes"
#endif

namespace velmarth {

std::optional<QString> releaseNotesFor(const QString& version)
{
    // Only the exact string "1.04" has notes; "1.4" or "1.04 " get none.
    if (version != u"1.04") return std::nullopt;
    return QStringLiteral(
        "- Photos are turned upright, shrunk to at most 1600 pixels and stripped of location and camera data "
        "before they leave your device.\n"
        "- Two views of the same picture now share one download, and a picture that failed to load is fetched "
        "again the next time you open it instead of staying broken.\n"
        "- The app checks for a new release at start and every half hour, and can install it for you; the "
        "installer's signature is verified before it runs.\n"
        "- When the service no longer accepts this version, a clear screen tells you so and offers the update.\n"
        "- Encrypted servers catch up in the background every thirty seconds, so new devices join their groups "
        "without a restart.\n"
        "- Problems with a server's encryption are shown once as a notice instead of failing silently.\n"
        "- Reports of image messages are sent as \"[image]\" so no picture leaves the encrypted group.\n"
        "- Small fixes for sign-in and invites.");
}

QString releaseNotesMessage(const QString& version, const QString& notes)
{
    // For "1.04" the message starts with a title line ending in "v1.04", then a line feed, then
    // the notes unchanged.
    return QStringLiteral("Velmarth Chat v") + version + u'\n' + notes;
}

QString changelogServerName() { return QStringLiteral(VELMARTH_CHANGELOG_SERVER); }

std::optional<ServerSummary> changelogServer(const std::vector<ServerSummary>& servers, const QString& name)
{
    const QString wanted = name.toLower();
    for (const ServerSummary& s : servers)
        if (!s.isDm && s.name.toLower() == wanted) return s;
    return std::nullopt;
}

std::optional<Channel> changelogChannel(const std::vector<Channel>& channels)
{
    for (const Channel& c : channels)
        if (!c.isVoice() && c.name.toLower() == QLatin1String(kChangelogChannel)) return c;
    return std::nullopt;
}

}  // namespace velmarth
