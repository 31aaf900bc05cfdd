// The member panel's pure rules: groups by role, the options table, and
// how long an activity has run.

#include "members/member_panel.h"
#include "members/member_rules.h"

#include "clock.h"

#include <gtest/gtest.h>

namespace velmarth::screens {
namespace {

// Builds a Member from id, username, role and status, with status "active" unless a case needs
// "pending".
Member member(const QString& id, const QString& name, const QString& role, const QString& status = "active")
{
    return Member{id, name, role, status};
}

// Keeps only the value of each (value, label) entry, so the option table is compared by what each
// choice does; the labels are checked once at the end of the options test.
QStringList values(const MenuEntries& entries)
{
    QStringList out;
    for (const auto& [value, label] : entries) out << value;
    return out;
}

TEST(MemberGroups, OwnerAdminsMembersInListOrderWithoutEmptyGroupsOrUnknownRoles)
{
    // Each case gives the members in store order and the expected groups as heading and usernames;
    // a heading carries its count, so two admins give "ADMINS · 2".
    struct Case {
        const char* name;
        std::vector<Member> members;
        std::vector<std::pair<QString, QStringList>> groups;  // heading, user names
    };
    const Case cases[] = {
        {"all three",
         {member("1", "lb", "owner"), member("2", "ja", "admin"), member("3", "JB", "admin"),
          member("4", "Kx", "member", "pending")},
         {{"OWNER · 1", {"lb"}}, {"ADMINS · 2", {"ja", "JB"}}, {"MEMBERS · 1", {"Kx"}}}},
        {"no admins",
         {member("1", "lb", "owner"), member("4", "Kx", "member"), member("5", "zed", "member")},
         {{"OWNER · 1", {"lb"}}, {"MEMBERS · 2", {"Kx", "zed"}}}},
        {"unknown roles dropped",
         {member("1", "lb", "owner"), member("6", "mod", "moderator"), member("7", "none", "")},
         {{"OWNER · 1", {"lb"}}}},
        {"the store's order stands, not re-sorted",
         {member("5", "zed", "member"), member("1", "lb", "owner"), member("4", "Kx", "member")},
         {{"OWNER · 1", {"lb"}}, {"MEMBERS · 2", {"zed", "Kx"}}}},
        {"nobody", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<MemberGroup> groups = memberGroups(c.members);
        // Sizes are asserted first so the indexing below stays in range; a mismatch stops only
        // that case, since SCOPED_TRACE names it.
        ASSERT_EQ(groups.size(), c.groups.size());
        for (size_t i = 0; i < groups.size(); ++i) {
            EXPECT_EQ(groups[i].heading, c.groups[i].first);
            QStringList names;
            for (const Member& m : groups[i].members) names << m.username;
            EXPECT_EQ(names, c.groups[i].second);
        }
    }
}

// Each target's id "them" differs from the viewer's "me", so only the two roles decide: an owner
// gets a demote ("member") on an admin and a promote ("admin") on a member, while an admin may
// kick only a plain member.
TEST(MemberOptions, WhatEachViewerRoleIsOfferedOnEachTargetRole)
{
    const QStringList none;
    const QStringList dm{"dm"};
    struct Case {
        std::optional<QString> viewer;
        const char* target;
        QStringList expected;
    };
    const Case cases[] = {
        {"owner", "owner", dm},
        {"owner", "admin", {"dm", "member", "kick"}},
        {"owner", "member", {"dm", "admin", "kick"}},
        {"admin", "owner", dm},
        {"admin", "admin", dm},
        {"admin", "member", {"dm", "kick"}},
        {"member", "owner", dm},
        {"member", "admin", dm},
        {"member", "member", dm},
        // Without an open server only a message is offered.
        {std::nullopt, "owner", dm},
        {std::nullopt, "member", dm},
    };
    for (const Case& c : cases) {
        // With no viewer role the trace reads "(no server) on owner".
        SCOPED_TRACE((c.viewer.value_or("(no server)") + " on " + c.target).toStdString());
        EXPECT_EQ(values(memberOptions(c.viewer, "me", member("them", "them", c.target))), c.expected);
    }
    // The own row has no options, whatever the role.
    for (const char* role : {"owner", "admin", "member"}) {
        SCOPED_TRACE(role);
        // The target id equals the viewer id here, which yields no entries at all, not even a
        // message.
        EXPECT_EQ(values(memberOptions(QString(role), "me", member("me", "me", role))), none);
    }
    // Labels, in the table's order.
    const MenuEntries owner = memberOptions(QString("owner"), "me", member("them", "them", "member"));
    const MenuEntries expected{{"dm", "Send a message"}, {"admin", "Make admin"}, {"kick", "Kick from server"}};
    EXPECT_EQ(owner, expected);
    // Index 1 is the role entry, between the message and the kick.
    EXPECT_EQ(memberOptions(QString("owner"), "me", member("them", "them", "admin"))[1],
              (std::pair<QString, QString>{"member", "Remove admin"}));
}

TEST(ActivitySince, WholeMinutesTruncated)
{
    // A fixed start; each case's now is start plus the offset in seconds times 1'000'000
    // microseconds.
    const UtcTime start = UtcTime::fromMicros(1'800'000'000'000'000);
    struct Case {
        int64_t seconds;
        const char* expected;
    };
    // Minutes are truncated: 119 s gives "1 min", 125 × 60 s gives 125 minutes, or "2 h 5 min",
    // and 25 h plus 1 s stays "25 h 0 min" with no days.
    const Case cases[] = {
        {0, "less than a minute"},
        {30, "less than a minute"},
        {59, "less than a minute"},
        {60, "1 min"},
        {119, "1 min"},
        {59 * 60, "59 min"},
        {59 * 60 + 59, "59 min"},
        {60 * 60, "1 h 0 min"},
        {125 * 60, "2 h 5 min"},
        {25 * 60 * 60 + 1, "25 h 0 min"},
        // A start ahead of this clock (another device's) is no time yet.
        {-90, "less than a minute"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        const UtcTime now = UtcTime::fromMicros(start.micros() + c.seconds * 1'000'000);
        EXPECT_EQ(ActivityLine::since(start, now), c.expected);
    }
}

TEST(ActivityLine, TheTooltipFollowsTheClock)
{
    // The line reads the clock each time the tooltip is asked for, so advancing 59 and then 66
    // minutes makes 125 minutes, or "2 h 5 min", with no refresh call.
    ManualClock clock;
    ActivityLine line(clock, Activity{"<b>x</b>", clock.now()});
    EXPECT_EQ(line.fullText(), "↳ playing <b>x</b>");
    EXPECT_EQ(line.textFormat(), Qt::PlainText);
    EXPECT_EQ(line.toolTipText(), "Playing <b>x</b> for less than a minute");
    clock.advance(std::chrono::minutes(59));
    EXPECT_EQ(line.toolTipText(), "Playing <b>x</b> for 59 min");
    clock.advance(std::chrono::minutes(66));
    EXPECT_EQ(line.toolTipText(), "Playing <b>x</b> for 2 h 5 min");
    // Shown as plain text in the tooltip too.
    EXPECT_FALSE(line.toolTip().contains("<b>"));
}

}  // namespace
}  // namespace velmarth::screens
