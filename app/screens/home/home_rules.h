#pragma once
// The home screen's decisions as plain functions of the state they read:
// layout by width, tab texts, the compact menu and the status-bar segments.

#include "models.h"

#include <QRgb>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace velmarth {
class ChatStore;
class Updates;
}  // namespace velmarth

namespace velmarth::screens {

// ---- layout ------------------------------------------------------------

inline constexpr int kWideWidth = 800;
inline constexpr int kVeryWideWidth = 1100;
inline constexpr int kSidebarWidth = 256;
inline constexpr int kSidebarDrawerWidth = 300;
inline constexpr int kMemberPanelWidth = 248;
inline constexpr int kMemberDrawerWidth = 260;

struct HomeLayout {
    bool wide = false;  // sidebar inline, full bars
    bool veryWide = false;
    bool memberPanelInline = false;  // very wide, members allowed and shown
    bool channelsAction = false;     // the chat header opens the sidebar drawer
    bool membersAction = false;      // the chat header toggles or opens the members
    bool memberDrawer = false;       // the members action opens the end drawer

    bool operator==(const HomeLayout&) const = default;
};

HomeLayout homeLayout(int width, bool membersAllowed, bool showMembers);

// A server is open, it is no conversation and the DM view is not shown.
bool membersAllowed(const ChatStore& store);

// ---- top bar -------------------------------------------------------------

struct ServerTabText {
    QString number;   // "1".."9", empty from the tenth tab on
    QString name;     // lower case
    QString toolTip;  // raw text; escape before showing
};
ServerTabText serverTabText(int index, const QString& name);

// The server Ctrl+digit selects, or none when there are fewer servers.
std::optional<QString> serverForShortcut(const std::vector<ServerSummary>& realServers, int digit);

// Reports plus suggestions waiting for a global admin.
int inboxCount(const ChatStore& store);

struct MenuEntry {
    QString value;
    QString label;
    bool operator==(const MenuEntry&) const = default;
};
std::vector<MenuEntry> compactMenuEntries(bool globalAdmin, int inboxSum);
// "≡", or "≡ N" for an admin with something to read.
QString compactMenuFace(bool globalAdmin, int inboxSum);

// ---- status bar ------------------------------------------------------------

// A piece of status text; `toolTip` is raw text, empty for none.
struct StatusText {
    QString text;
    QRgb colour = 0;
    bool bold = false;
    QString toolTip;
    bool operator==(const StatusText&) const = default;
};

struct CallState {
    QString channelName;  // "connected" when the channel is not in the open server
    bool muted = false;
    bool deafened = false;
};

// What the status bar reads from the store, the call and Updates.
struct StatusInput {
    bool compact = false;
    bool online = false;
    bool serverOpen = false;
    std::optional<int64_t> epoch;
    std::optional<QString> joiningVoice;
    std::optional<QString> voiceNote;
    std::optional<CallState> call;
    std::optional<QString> userName;  // none when signed out
    std::optional<QString> game;
    std::optional<QString> newVersion;  // a newer release is known
    bool installing = false;
    std::optional<QString> updateError;
};

StatusInput statusInput(const ChatStore& store, const Updates& updates, bool compact);
// The name of the call's channel in the open server, or "connected".
QString callChannelName(const std::optional<ServerDetail>& current, const QString& channelId);

// "● " in `colour`, then the label in the bar's muted.
StatusText connectionSegment(const StatusInput& in);
std::optional<StatusText> encryptionSegment(const StatusInput& in);
std::optional<StatusText> voiceSegment(const StatusInput& in);

struct UpdateSegmentText {
    StatusText text;
    bool installAction = false;  // a tap runs Updates::install
    bool operator==(const UpdateSegmentText&) const = default;
};
std::optional<UpdateSegmentText> updateSegment(const StatusInput& in);

struct OwnSegmentText {
    QString name;    // bold accent
    QString suffix;  // muted
    QString toolTip;
    bool operator==(const OwnSegmentText&) const = default;
};
std::optional<OwnSegmentText> ownSegment(const StatusInput& in);

}  // namespace velmarth::screens
