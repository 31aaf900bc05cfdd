// The sidebar's menus by role and channel kind, and the leave title.

#include "channels/sidebar_menus.h"

#include <gtest/gtest.h>

namespace velmarth::screens {
namespace {

// Flattens entries into "value=label" strings, so one EXPECT_EQ checks a whole menu's values,
// labels and order.
QStringList labels(const MenuEntries& entries)
{
    QStringList out;
    for (const auto& [value, label] : entries) out << value + "=" + label;
    return out;
}

TEST(SidebarMenus, ServerOptionsByRole)
{
    struct Case {
        const char* role;
        QStringList want;
    };
    // An owner's menu has no leave entry, while an admin's has it; an empty role falls back to the
    // member menu.
    const Case cases[] = {
        {"owner", {"invite=Invite people", "channel=Create channel", "category=Create category"}},
        {"admin", {"invite=Invite people", "channel=Create channel", "category=Create category", "leave=Leave server"}},
        {"member", {"leave=Leave server"}},
        {"", {"leave=Leave server"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.role);
        EXPECT_EQ(labels(serverMenuEntries(ServerSummary{.id = "s", .name = "S", .role = c.role})), c.want);
    }
}

// A voice channel gets only rename and delete whatever its protection. A text channel adds the
// timer and a protect entry whose label flips to "Unprotect" when the channel is protected.
TEST(SidebarMenus, ChannelOptionsByKindAndProtection)
{
    struct Case {
        const char* kind;
        bool isProtected;
        QStringList want;
    };
    const Case cases[] = {
        {"text",
         false,
         {"rename=Rename channel", "timer=Disappearing messages…", "protect=Protect channel…",
          "delete=Delete channel"}},
        {"text",
         true,
         {"rename=Rename channel", "timer=Disappearing messages…", "protect=Unprotect channel…",
          "delete=Delete channel"}},
        {"voice", false, {"rename=Rename channel", "delete=Delete channel"}},
        {"voice", true, {"rename=Rename channel", "delete=Delete channel"}},
    };
    for (const Case& c : cases) {
        // Names each case in failure output, e.g. "text protected" or just "voice".
        SCOPED_TRACE(std::string(c.kind) + (c.isProtected ? " protected" : ""));
        Channel channel{.id = "c", .name = "x", .kind = c.kind, .isProtected = c.isProtected};
        EXPECT_EQ(labels(channelMenuEntries(channel)), c.want);
    }
    // The category menu takes no input, so one check covers it.
    EXPECT_EQ(labels(categoryMenuEntries()), (QStringList{"rename=Rename category", "delete=Delete category"}));
}

TEST(SidebarMenus, LeaveTitleNamesTheServer)
{
    EXPECT_EQ(leaveTitle("Ops & Co"), "Leave Ops & Co?");
    // An empty server name falls back to "this server". The previous check shows a name with "&"
    // is kept as is.
    EXPECT_EQ(leaveTitle(""), "Leave this server?");
}

}  // namespace
}  // namespace velmarth::screens
