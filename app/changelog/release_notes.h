#pragma once
// The release notes a global admin's client posts once per release into the
// change-log channel of the designated server, and how that place is found.

#include "models.h"

#include <QString>

#include <optional>
#include <vector>

namespace velmarth {

// The notes of a version ("- " lines joined by line feeds), or none.
std::optional<QString> releaseNotesFor(const QString& version);
// "Velmarth Chat v" + version, a line feed, the notes.
QString releaseNotesMessage(const QString& version, const QString& notes);

// The configured name of the designated server.
QString changelogServerName();
inline constexpr const char* kChangelogChannel = "change-log";

// The first server whose name matches `name`, ignoring letter case on both
// sides; conversations are never candidates.
std::optional<ServerSummary> changelogServer(const std::vector<ServerSummary>& servers, const QString& name);
// The first text channel named "change-log" in any letter case.
std::optional<Channel> changelogChannel(const std::vector<Channel>& channels);

}  // namespace velmarth
