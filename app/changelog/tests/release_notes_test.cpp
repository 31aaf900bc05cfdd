/*
 * Checks the exact shape of the 1.04 notes, and that the server and channel lookups match names in
 * any case, skip conversations and voice channels, and keep list order. Small builders make
 * ServerSummary and Channel values with only the fields the lookups read.
 */
#include "release_notes.h"

#include <gtest/gtest.h>

namespace velmarth {
namespace {

TEST(ReleaseNotes, OneEntryOfEightDashLines)
{
    EXPECT_EQ(releaseNotesFor(QStringLiteral("1.05")), std::nullopt);
    const std::optional<QString> notes = releaseNotesFor(QStringLiteral("1.04"));
    ASSERT_TRUE(notes);
    // The exact length is pinned, so any edit to the notes text must update this count.
    EXPECT_EQ(notes->size(), 885);
    EXPECT_FALSE(notes->endsWith(u'\n'));
    const QStringList lines = notes->split(u'\n');
    EXPECT_EQ(lines.size(), 8);
    for (const QString& line : lines) EXPECT_TRUE(line.startsWith(QStringLiteral("- "))) << line.toStdString();
    // The message is the title line, one line feed, then the notes with nothing added.
    EXPECT_EQ(releaseNotesMessage(QStringLiteral("1.04"), *notes), QStringLiteral("Velmarth Chat v1.04\n") + *notes);
}

ServerSummary server(const char* id, const char* name, bool isDm = false)
{
    ServerSummary s;
    s.id = QString::fromLatin1(id);
    s.name = QString::fromLatin1(name);
    s.isDm = isDm;
    return s;
}

Channel channel(const char* id, const char* name, const char* kind)
{
    Channel c;
    c.id = QString::fromLatin1(id);
    c.name = QString::fromLatin1(name);
    c.kind = QString::fromLatin1(kind);
    return c;
}

TEST(ReleaseNotes, TheServerNameMatchesInAnyLetterCaseOnBothSides)
{
    // "velmarth" begins with "vel" yet does not match; "Vel" precedes "vel" and wins for every
    // spelling; the conversation "VEL" is skipped.
    const std::vector<ServerSummary> servers = {server("d1", "VEL", true), server("s1", "velmarth"),
                                                server("s2", "Vel"), server("s3", "vel")};
    for (const char* configured : {"vel", "VEL", "vEl"})
        EXPECT_EQ(changelogServer(servers, QString::fromLatin1(configured))->id, QStringLiteral("s2")) << configured;
    EXPECT_EQ(changelogServer(servers, QStringLiteral("abc")), std::nullopt);
    EXPECT_EQ(changelogServer({server("d1", "vel", true)}, QStringLiteral("vel")), std::nullopt);
}

TEST(ReleaseNotes, OnlyATextChannelNamedChangeLogIsUsed)
{
    // "Change-Log" precedes "change-log", so id c is returned; the voice channel first in the list
    // does not count.
    EXPECT_EQ(changelogChannel({channel("v", "change-log", "voice"), channel("g", "general", "text"),
                                channel("c", "Change-Log", "text"), channel("c2", "change-log", "text")})
                  ->id,
              QStringLiteral("c"));
    // "changelog" without the hyphen is a different name, so nothing matches.
    EXPECT_EQ(changelogChannel({channel("v", "change-log", "voice"), channel("c", "changelog", "text")}), std::nullopt);
}

}  // namespace
}  // namespace velmarth
