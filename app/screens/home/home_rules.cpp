/*
 * Turns width, ChatStore and Updates state into the home screen's decisions without touching any
 * widget. statusInput copies everything the status bar needs into one StatusInput, and each
 * segment function reads only that struct, so the segments can be checked from hand-built inputs.
 * The layout, tab, shortcut and menu helpers likewise take plain values or read the store
 * directly.
 */
#include "home/home_rules.h"

#include "common/theme.h"
#include "chat_store.h"
#include "updates.h"
#include "voice_call.h"

namespace velmarth::screens {

namespace {
StatusText shown(QString text, QRgb colour, bool bold = false, QString toolTip = {})
{
    return StatusText{std::move(text), colour, bold, std::move(toolTip)};
}
}  // namespace

// Width 900 gives wide but not veryWide: sidebar inline, members (when allowed) only through the
// end drawer. Width 1200 with members allowed but hidden gives no inline panel and no drawer, so
// the members action only toggles the panel back.
HomeLayout homeLayout(int width, bool membersAllowed, bool showMembers)
{
    HomeLayout layout;
    layout.wide = width >= kWideWidth;
    layout.veryWide = width >= kVeryWideWidth;
    layout.memberPanelInline = layout.veryWide && membersAllowed && showMembers;
    layout.channelsAction = !layout.wide;
    layout.membersAction = membersAllowed;
    layout.memberDrawer = membersAllowed && !layout.veryWide;
    return layout;
}

bool membersAllowed(const ChatStore& store)
{
    // Needs an open server that is not a direct message and the DM view not shown; with no server
    // open the answer is false.
    return store.current && !store.current->summary.isDm && !store.showingDms;
}

ServerTabText serverTabText(int index, const QString& name)
{
    ServerTabText tab;
    tab.name = name.toLower();
    // `index` counts from 0: index 0 gets "1" and a tooltip ending "(Ctrl+1)". From index 9 on
    // there is no number and the tooltip is the bare name, matching the nine digit shortcuts.
    if (index < 9) {
        tab.number = QString::number(index + 1);
        tab.toolTip = name + QStringLiteral("  (Ctrl+") + QString::number(index + 1) + u')';
    } else {
        tab.toolTip = name;
    }
    return tab;
}

std::optional<QString> serverForShortcut(const std::vector<ServerSummary>& realServers, int digit)
{
    // Digits outside 1..9 and digits past the end of the list give none; digit 3 with two servers
    // is index 2, which is not below the size 2.
    if (digit < 1 || digit > 9) return std::nullopt;
    const size_t index = static_cast<size_t>(digit - 1);
    if (index >= realServers.size()) return std::nullopt;
    return realServers[index].id;
}

// The two sizes are added as unsigned counts and only then narrowed to int.
int inboxCount(const ChatStore& store) { return static_cast<int>(store.reports.size() + store.suggestions.size()); }

std::vector<MenuEntry> compactMenuEntries(bool globalAdmin, int inboxSum)
{
    std::vector<MenuEntry> entries{
        {QStringLiteral("new"), QStringLiteral("+ new server")},
        {QStringLiteral("join"), QStringLiteral("→ join with invite")},
        {QStringLiteral("suggest"), QStringLiteral("suggest a feature")},
    };
    // The inbox entry appears only for a global admin, after "suggest", so "sign out" stays last
    // in every case.
    if (globalAdmin)
        entries.push_back({QStringLiteral("inbox"), QStringLiteral("inbox (") + QString::number(inboxSum) + u')'});
    entries.push_back({QStringLiteral("logout"), QStringLiteral("sign out")});
    return entries;
}

QString compactMenuFace(bool globalAdmin, int inboxSum)
{
    // An admin with an empty inbox sees the same plain face as anyone else.
    if (globalAdmin && inboxSum > 0) return QStringLiteral("≡ ") + QString::number(inboxSum);
    return QStringLiteral("≡");
}

QString callChannelName(const std::optional<ServerDetail>& current, const QString& channelId)
{
    // With no server open, or the call's channel outside the open server, the fallback name is
    // used.
    if (current) {
        for (const Channel& channel : current->channels)
            if (channel.id == channelId) return channel.name;
    }
    return QStringLiteral("connected");
}

StatusInput statusInput(const ChatStore& store, const Updates& updates, bool compact)
{
    StatusInput in;
    in.compact = compact;
    in.online = store.online;
    in.serverOpen = store.current.has_value();
    in.epoch = store.currentEpoch();
    in.joiningVoice = store.joiningVoice;
    in.voiceNote = store.voiceNote;
    // The call and the user's name and game are only filled when the store has them, leaving the
    // optionals empty otherwise.
    if (store.call) {
        in.call = CallState{callChannelName(store.current, store.call->channelId()), store.call->muted(),
                            store.call->deafened()};
    }
    if (store.user) {
        in.userName = store.user->username;
        if (const std::optional<Activity> activity = store.myActivity()) in.game = activity->game;
    }
    in.newVersion = updates.version;
    in.installing = updates.installing;
    in.updateError = updates.error;
    return in;
}

StatusText connectionSegment(const StatusInput& in)
{
    if (in.online) return shown(QStringLiteral("online"), palette::accent);
    return shown(QStringLiteral("reconnecting"), palette::amber);
}

std::optional<StatusText> encryptionSegment(const StatusInput& in)
{
    // Hidden in compact mode and when no server is open; an open server without an epoch yet shows
    // the amber waiting notice.
    if (in.compact || !in.serverOpen) return std::nullopt;
    if (!in.epoch)
        return StatusText{QStringLiteral("e2ee: waiting"), palette::amber, false,
                          QStringLiteral("This device isn't in the encrypted group yet")};
    const QString epoch = QString::number(*in.epoch);
    return StatusText{QStringLiteral("e2ee: mls · epoch ") + epoch, palette::muted, false,
                      QStringLiteral("Messaging Layer Security group, key generation ") + epoch};
}

std::optional<StatusText> voiceSegment(const StatusInput& in)
{
    // Connecting takes precedence over an active call, and a voice note only shows when there is
    // no call at all.
    if (in.joiningVoice) return shown(QStringLiteral("voice: connecting…"), palette::teal);
    if (!in.call) {
        if (in.voiceNote) return shown(QStringLiteral("voice: ") + *in.voiceNote, palette::amber);
        return std::nullopt;
    }
    QString text = QStringLiteral("voice: ") + in.call->channelName;
    if (in.call->muted) text += QStringLiteral(" · muted");
    if (in.call->deafened) text += QStringLiteral(" · deafened");
    return shown(text, palette::teal);
}

std::optional<UpdateSegmentText> updateSegment(const StatusInput& in)
{
    // Without a known newer version the compact bar shows nothing, while the full bar shows the
    // running version in faint. The tooltip is the update error when there is one, else the
    // product name with the running version.
    if (!in.newVersion && in.compact) return std::nullopt;
    UpdateSegmentText out;
    out.text.toolTip =
        in.updateError.value_or(QStringLiteral("Velmarth Chat ") + versionLabel(QString::fromLatin1(kRunningVersion)));
    if (!in.newVersion) {
        out.text.text = versionLabel(QString::fromLatin1(kRunningVersion));
        out.text.colour = palette::faint;
    } else if (in.installing) {
        out.text.text = QStringLiteral("updating to ") + versionLabel(*in.newVersion) + QStringLiteral("…");
        out.text.colour = palette::accent;
    } else {
        out.text.text = versionLabel(*in.newVersion) + QStringLiteral(" available · [update]");
        out.text.colour = palette::accent;
        out.text.bold = true;
        out.installAction = true;
    }
    return out;
}

std::optional<OwnSegmentText> ownSegment(const StatusInput& in)
{
    // Signed out gives no segment. A game wins over the prompt, and compact mode with no game
    // leaves the suffix empty.
    if (!in.userName) return std::nullopt;
    OwnSegmentText out;
    out.name = *in.userName;
    if (in.game)
        out.suffix = QStringLiteral(" · playing ") + *in.game;
    else if (!in.compact)
        out.suffix = QStringLiteral(" · set status");
    out.toolTip = QStringLiteral("Set what you're playing");
    return out;
}

}  // namespace velmarth::screens
