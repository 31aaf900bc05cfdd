// The home screen's pure rules: layout by width, tab texts, the compact menu
// and every status-bar segment.

#include "common/theme.h"
#include "home/home_rules.h"

#include <gtest/gtest.h>

namespace velmarth::screens {
namespace {

// Builds a segment that the tests expect from plain status texts: the given text and colour, the
// third field false and an empty tooltip, unlike the update segment, whose clickable form sets
// that flag to true.
StatusText colored(const char* text, QRgb colour) { return StatusText{text, colour, false, {}}; }

// Reads the table as a ladder of widths. Below 800 the layout is narrow and gets the channels
// action. From 800 it is wide, and from 1100 it is also veryWide. Width 0 lands on the narrow
// rung, the same as 799. Below 1100 members are a drawer.
TEST(HomeLayoutRule, BreakpointsAndMemberPlaces)
{
    struct Case {
        int width;
        bool allowed;
        bool show;
        HomeLayout want;
    };
    // wide, veryWide, memberPanelInline, channelsAction, membersAction, memberDrawer
    const Case cases[] = {
        {799, true, true, {false, false, false, true, true, true}},
        {800, true, true, {true, false, false, false, true, true}},
        {1099, true, true, {true, false, false, false, true, true}},
        {1100, true, true, {true, true, true, false, true, false}},
        {1280, true, false, {true, true, false, false, true, false}},
        {1280, false, true, {true, true, false, false, false, false}},
        {799, false, true, {false, false, false, true, false, false}},
        {0, true, true, {false, false, false, true, true, true}},
    };
    // In the width-1280 rows the member panel is not inline when show is false. When allowed is
    // false there is neither a members action nor a drawer, even though veryWide stays true.
    for (const Case& c : cases) {
        // One loop body runs every row, so the trace adds the row's inputs to any failure message;
        // without it a failure would not say which row broke.
        SCOPED_TRACE(testing::Message() << "width " << c.width << " allowed " << c.allowed << " show " << c.show);
        EXPECT_EQ(homeLayout(c.width, c.allowed, c.show), c.want);
    }
}

// Only indexes 0 to 8 get a number, which is index + 1, matching Ctrl+1 to Ctrl+9. From index 9
// on, the number is empty and the tooltip is just the name. The shown name is lowercased, while
// the tooltip keeps the original case plus two spaces and the shortcut.
TEST(ServerTabRule, NumbersAndTooltips)
{
    struct Case {
        int index;
        QString name;
        QString number;
        QString shown;
        QString toolTip;
    };
    // The last row shows that markup characters are neither escaped nor stripped by this rule.
    // They are lowercased like any other text, so "<b>X</b>" becomes "<b>x</b>".
    const Case cases[] = {
        {0, "General", "1", "general", "General  (Ctrl+1)"},
        {8, "Ninth", "9", "ninth", "Ninth  (Ctrl+9)"},
        {9, "Tenth", "", "tenth", "Tenth"},
        {14, "Later One", "", "later one", "Later One"},
        {1, "<b>X</b> & Co", "2", "<b>x</b> & co", "<b>X</b> & Co  (Ctrl+2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        // serverTabText takes the zero-based position, so index 1 produces number "2".
        const ServerTabText tab = serverTabText(c.index, c.name);
        EXPECT_EQ(tab.number, c.number);
        EXPECT_EQ(tab.name, c.shown);
        EXPECT_EQ(tab.toolTip, c.toolTip);
    }
}

// The digit is one-based: with four servers, 4 gives "d". The digits 5 and 9 run past the list, 0
// lies before it, and an empty list has nothing, so each of these gives nullopt rather than a
// server.
TEST(ServerTabRule, ShortcutsReachOnlyExistingServers)
{
    std::vector<ServerSummary> four;
    // Each summary uses the same string as id and name, so the returned id can be compared to the
    // letter directly.
    for (const char* id : {"a", "b", "c", "d"}) four.push_back(ServerSummary{.id = id, .name = id});
    EXPECT_EQ(serverForShortcut(four, 1), QString("a"));
    EXPECT_EQ(serverForShortcut(four, 2), QString("b"));
    EXPECT_EQ(serverForShortcut(four, 4), QString("d"));
    EXPECT_EQ(serverForShortcut(four, 5), std::nullopt);
    EXPECT_EQ(serverForShortcut(four, 9), std::nullopt);
    EXPECT_EQ(serverForShortcut(four, 0), std::nullopt);
    EXPECT_EQ(serverForShortcut({}, 1), std::nullopt);
}

// The admin list differs only by an inbox entry placed after suggest and before logout, so logout
// stays the last entry for both roles.
TEST(CompactMenuRule, EntriesAndFace)
{
    const std::vector<MenuEntry> member{{"new", "+ new server"},
                                        {"join", "→ join with invite"},
                                        {"suggest", "suggest a feature"},
                                        {"logout", "sign out"}};
    EXPECT_EQ(compactMenuEntries(false, 3), member);
    const std::vector<MenuEntry> admin{{"new", "+ new server"},
                                       {"join", "→ join with invite"},
                                       {"suggest", "suggest a feature"},
                                       {"inbox", "inbox (3)"},
                                       {"logout", "sign out"}};
    EXPECT_EQ(compactMenuEntries(true, 3), admin);
    // Index 3 is the inbox entry in the admin list, and its label still shows the count when the
    // count is 0.
    EXPECT_EQ(compactMenuEntries(true, 0)[3].label, "inbox (0)");

    // The face shows the count only when both conditions hold, admin and a count above 0. A
    // non-admin with 5 and an admin with 0 both get the bare "≡".
    EXPECT_EQ(compactMenuFace(false, 5), "≡");
    EXPECT_EQ(compactMenuFace(true, 0), "≡");
    EXPECT_EQ(compactMenuFace(true, 5), "≡ 5");
}

TEST(StatusBarRule, ConnectionAndEncryption)
{
    // A default StatusInput must read as not online, so the first connection segment is the amber
    // "reconnecting".
    StatusInput in;
    EXPECT_EQ(connectionSegment(in), colored("reconnecting", palette::amber));
    in.online = true;
    EXPECT_EQ(connectionSegment(in), colored("online", palette::accent));

    struct Case {
        const char* what;
        bool compact;
        bool serverOpen;
        std::optional<int64_t> epoch;
        std::optional<StatusText> want;
    };
    // There is no encryption segment when no server is open or the layout is compact. A missing
    // epoch reads as amber "waiting", while epoch 0 is an epoch in its own right and is shown as a
    // number.
    const Case cases[] = {
        {"no server", false, false, 3, std::nullopt},
        {"waiting", false, true, std::nullopt,
         StatusText{"e2ee: waiting", palette::amber, false, "This device isn't in the encrypted group yet"}},
        {"epoch 0 is an epoch", false, true, 0,
         StatusText{"e2ee: mls · epoch 0", palette::muted, false, "Messaging Layer Security group, key generation 0"}},
        {"epoch", false, true, 42,
         StatusText{"e2ee: mls · epoch 42", palette::muted, false,
                    "Messaging Layer Security group, key generation 42"}},
        {"compact hides it", true, true, 42, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts from a fresh StatusInput so that fields set by an earlier row cannot
        // leak into this one.
        StatusInput e;
        e.compact = c.compact;
        e.serverOpen = c.serverOpen;
        e.epoch = c.epoch;
        EXPECT_EQ(encryptionSegment(e), c.want);
    }
}

TEST(StatusBarRule, Voice)
{
    struct Case {
        const char* what;
        std::optional<QString> joining;
        std::optional<QString> note;
        // In the rows, CallState's second argument is muted and its third is deafened, which is
        // the order of the suffixes added after the channel name.
        std::optional<CallState> call;
        std::optional<StatusText> want;
    };
    // Precedence across the rows runs joining, then call, then note. A note alone is amber;
    // joining and calls are teal. With no input at all there is no segment.
    const Case cases[] = {
        {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"note", std::nullopt, "Microphone blocked", std::nullopt,
         colored("voice: Microphone blocked", palette::amber)},
        {"joining wins over a call", "c1", "note", CallState{"lounge"}, colored("voice: connecting…", palette::teal)},
        {"call", std::nullopt, std::nullopt, CallState{"lounge"}, colored("voice: lounge", palette::teal)},
        {"call wins over a note", std::nullopt, "note", CallState{"lounge"}, colored("voice: lounge", palette::teal)},
        {"muted", std::nullopt, std::nullopt, CallState{"lounge", true, false},
         colored("voice: lounge · muted", palette::teal)},
        {"deafened", std::nullopt, std::nullopt, CallState{"lounge", false, true},
         colored("voice: lounge · deafened", palette::teal)},
        {"muted and deafened", std::nullopt, std::nullopt, CallState{"lounge", true, true},
         colored("voice: lounge · muted · deafened", palette::teal)},
        {"another server's call", std::nullopt, std::nullopt, CallState{"connected"},
         colored("voice: connected", palette::teal)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StatusInput in;
        in.joiningVoice = c.joining;
        in.voiceNote = c.note;
        in.call = c.call;
        EXPECT_EQ(voiceSegment(in), c.want);
    }
}

// The call's channel id is looked up among the open server's channels. The name comes back only on
// a match. An unknown id, or no open server, falls back to "connected".
TEST(StatusBarRule, CallChannelIsLookedUpInTheOpenServer)
{
    ServerDetail open;
    open.summary.id = "s1";
    open.channels.push_back(Channel{.id = "c1", .serverId = "s1", .name = "general"});
    open.channels.push_back(Channel{.id = "c2", .serverId = "s1", .name = "lounge"});
    EXPECT_EQ(callChannelName(open, "c2"), "lounge");
    EXPECT_EQ(callChannelName(open, "elsewhere"), "connected");
    EXPECT_EQ(callChannelName(std::nullopt, "c2"), "connected");
}

// Only the up-to-date case disappears in compact mode; an available update shows at every width.
// Installing keeps the text but drops the clickable flag. An error replaces the running-version
// tooltip while the action stays.
TEST(StatusBarRule, UpdateSegment)
{
    const QString running = "Velmarth Chat v1.04";
    struct Case {
        const char* what;
        bool compact;
        std::optional<QString> version;
        bool installing;
        std::optional<QString> error;
        std::optional<UpdateSegmentText> want;
    };
    // In every row the outer flag of UpdateSegmentText equals the inner segment's clickable flag.
    const Case cases[] = {
        {"up to date", false, std::nullopt, false, std::nullopt,
         UpdateSegmentText{{"v1.04", palette::faint, false, running}, false}},
        {"up to date, compact", true, std::nullopt, false, std::nullopt, std::nullopt},
        {"available", false, "1.05", false, std::nullopt,
         UpdateSegmentText{{"v1.05 available · [update]", palette::accent, true, running}, true}},
        {"available, compact", true, "1.05", false, std::nullopt,
         UpdateSegmentText{{"v1.05 available · [update]", palette::accent, true, running}, true}},
        {"installing", false, "1.05", true, std::nullopt,
         UpdateSegmentText{{"updating to v1.05…", palette::accent, false, running}, false}},
        {"failed: the action stays, the error is the tooltip", false, "1.05", false,
         "Couldn't update: Unsupported operation: no installer here",
         UpdateSegmentText{{"v1.05 available · [update]", palette::accent, true,
                            "Couldn't update: Unsupported operation: no installer here"},
                           true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StatusInput in;
        in.compact = c.compact;
        in.newVersion = c.version;
        in.installing = c.installing;
        in.updateError = c.error;
        EXPECT_EQ(updateSegment(in), c.want);
    }
}

// With no user name there is no segment. Compact drops only the " · set status" hint and keeps " ·
// playing …". The tooltip is the same in every row, and a name containing markup passes through
// unchanged.
TEST(StatusBarRule, OwnSegment)
{
    struct Case {
        const char* what;
        std::optional<QString> name;
        std::optional<QString> game;
        bool compact;
        std::optional<OwnSegmentText> want;
    };
    const QString tip = "Set what you're playing";
    const Case cases[] = {
        {"signed out", std::nullopt, std::nullopt, false, std::nullopt},
        {"no game", "ann", std::nullopt, false, OwnSegmentText{"ann", " · set status", tip}},
        {"no game, compact", "ann", std::nullopt, true, OwnSegmentText{"ann", "", tip}},
        {"playing", "ann", "Chess", false, OwnSegmentText{"ann", " · playing Chess", tip}},
        {"playing, compact", "ann", "Chess", true, OwnSegmentText{"ann", " · playing Chess", tip}},
        {"markup stays text", "<b>x</b>", std::nullopt, false, OwnSegmentText{"<b>x</b>", " · set status", tip}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StatusInput in;
        in.userName = c.name;
        in.game = c.game;
        in.compact = c.compact;
        EXPECT_EQ(ownSegment(in), c.want);
    }
}

}  // namespace
}  // namespace velmarth::screens
