/*
 * Shows the open server's name and options menu in a header, a hint when no server is open, a
 * scrolling list of category headers, channel tiles and voice participant lists, and a voice panel
 * at the bottom. refresh runs on every ChatStore::changed signal. It matches rows by key against
 * those kept from the last run, reuses and syncs them, makes the missing ones, removes the gone
 * ones and reorders the layout only when the order is wrong. Server menu choices go through
 * onMenu. Creating a category and leaving the server run as coroutines that hold a QPointer to the
 * sidebar and check it, and the open server, again after their dialog.
 */
#include "channels/channel_sidebar.h"

#include "channels/channel_rows.h"
#include "channels/sidebar_menus.h"
#include "common/accessibility.h"
#include "common/eliding_label.h"
#include "common/dialogs.h"
#include "common/guarded.h"
#include "common/sidebar_panel.h"
#include "common/theme.h"
#include "common/widgets.h"
#include "manage/invite_dialogs.h"
#include "manage/manage_flows.h"
#include "manage/more_menu.h"
#include "voice/voice_panel.h"
#include "voice/voice_participants.h"

#include "async.h"
#include "chat_store.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include <map>

namespace velmarth::screens {

namespace {

// Create category, then leave: both wait on a dialog, and the sidebar can be
// gone by the time it ends.
QCoro::Task<void> createCategory(QPointer<ChannelSidebar> sidebar, ChatStore* store)
{
    // Nothing to create into without an open server. The id is taken before the dialog so it can
    // be compared after it.
    if (!store->current) co_return;
    const QString serverId = store->current->summary.id;
    const std::optional<QString> name =
        co_await promptForText(sidebar, QStringLiteral("Category name"), QStringLiteral("Create category"));
    // A cancelled prompt gives no name, and a sidebar destroyed during the prompt ends the flow
    // too.
    if (!name || !alive(sidebar)) co_return;
    if (!isOpenServer(*store, serverId)) {
        showNotice(sidebar, QStringLiteral("The category wasn't created: its server is no longer open."));
        co_return;
    }
    const QString chosen = *name;
    // The name is copied into the action, so the task does not depend on this coroutine's locals.
    std::function<QCoro::Task<void>()> action = [store, chosen]() { return store->createCategory(chosen); };
    co_await runGuarded(sidebar, action);
}

QCoro::Task<void> leaveServer(QPointer<ChannelSidebar> sidebar, ChatStore* store)
{
    if (!store->current) co_return;
    // The confirm names this server: a yes leaves it and no other, so nothing
    // happens when another one was opened while the dialog was up.
    const QString serverId = store->current->summary.id;
    const QString title = leaveTitle(store->current->summary.name);
    const bool confirmed = co_await confirm(sidebar, title, QStringLiteral("You'll need a new invite to come back."),
                                            QStringLiteral("Leave"));
    if (!confirmed || !alive(sidebar)) co_return;
    // Also ends quietly when no server is open any more.
    if (!store->current || store->current->summary.id != serverId) co_return;
    std::function<QCoro::Task<void>()> action = [store]() { return store->leaveServer(); };
    co_await runGuarded(sidebar, action);
}

}  // namespace

// Holds the sidebar's widgets out of the header. byKey holds QPointers, so a row already deleted
// reads as null instead of dangling.
struct ChannelSidebar::State {
    ElidingLabel* serverName = nullptr;
    MoreMenu* serverOptions = nullptr;
    QWidget* empty = nullptr;
    QScrollArea* scroll = nullptr;
    QVBoxLayout* rows = nullptr;
    // Rows by key: "cat:" ("cat+:" for those who manage), "ch:" or "vp:" + id.
    std::map<QString, QPointer<QWidget>> byKey;
};

// state_ is allocated here and freed only in the destructor.
ChannelSidebar::ChannelSidebar(ChatStore& store, QWidget* parent) : QFrame(parent), state_(new State), store_(store)
{
    setObjectName(QStringLiteral("channel-sidebar"));
    const SidebarPanel panel =
        buildSidebarPanel(this, QStringLiteral("sidebarHeader"), QStringLiteral("noServersHint"),
                          {QStringLiteral("No servers yet."), QStringLiteral("Use \"+ new\" or \"→ join\" up top.")},
                          QStringLiteral("channelList"));
    // The header row's layout belongs to the header widget, which becomes the parent of the name
    // and menu.
    QWidget* header = panel.headerRow->parentWidget();
    QHBoxLayout* headerRow = panel.headerRow;
    state_->serverName = new ElidingLabel(header);
    state_->serverName->setObjectName(QStringLiteral("serverName"));
    QFont nameFont = monoFont(12, true);
    nameFont.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
    state_->serverName->setFont(nameFont);
    setLabelColor(state_->serverName, palette::text);
    headerRow->addWidget(state_->serverName, 1);
    // The menu starts with no entries; refresh fills them for the open server.
    state_->serverOptions = new MoreMenu(
        {}, [this](const QString& value) { onMenu(value); }, QStringLiteral("Server options"), header);
    state_->serverOptions->setObjectName(QStringLiteral("serverOptions"));
    headerRow->addWidget(state_->serverOptions);
    state_->empty = panel.hint;
    state_->scroll = panel.scroll;
    state_->rows = panel.rows;
    // The rows take the focus, not the area around them.
    state_->scroll->setFocusPolicy(Qt::NoFocus);
    state_->scroll->setAccessibleName(QStringLiteral("Channels"));
    setAccessibleRole(state_->scroll->widget(), QAccessible::List);
    state_->scroll->widget()->setAccessibleName(QStringLiteral("Channels"));
    // At the bottom while a call runs; it shows and hides itself.
    layout()->addWidget(new VoicePanel(store_, this));

    // Connected first, then one refresh shows the current state without waiting for a change.
    connect(&store_, &ChatStore::changed, this, &ChannelSidebar::refresh);
    refresh();
}

ChannelSidebar::~ChannelSidebar() { delete state_; }

void ChannelSidebar::refresh()
{
    State& s = *state_;
    const bool open = store_.current.has_value();
    // The server name is shown in capitals, or "NO SERVER" while none is open.
    s.serverName->setFullText(open ? store_.current->summary.name.toUpper() : QStringLiteral("NO SERVER"));
    s.serverOptions->setEntries(open ? serverMenuEntries(store_.current->summary) : MenuEntries{});
    // The hint shows exactly when no server is open and the list exactly when one is. Each is
    // changed only when it is in the wrong state.
    if (s.empty->isHidden() == !open) s.empty->setVisible(!open);
    if (s.scroll->isHidden() == open) s.scroll->setVisible(open);

    QWidget* list = s.scroll->widget();
    std::vector<QWidget*> wanted;
    std::map<QString, QPointer<QWidget>> kept;
    // Gives the row last kept under this key, or null if there was none or it has been deleted.
    // The caller's qobject_cast also gives null for a missing row, and a new row is then made.
    auto take = [&](const QString& key) -> QWidget* {
        auto it = s.byKey.find(key);
        return it == s.byKey.end() ? nullptr : it->second.data();
    };
    // Records the row under its key for the next refresh and appends it to the order the list must
    // show.
    auto place = [&](const QString& key, QWidget* widget) {
        kept[key] = widget;
        wanted.push_back(widget);
    };
    // Tree marks: three channels in a category get "├", "├", "└"; channels outside any category
    // get none. Each voice channel is followed by its participant list, indented 54 px inside a
    // category and 30 px outside one.
    auto addChannels = [&](const std::vector<Channel>& channels, bool inCategory) {
        for (size_t i = 0; i < channels.size(); ++i) {
            const Channel& channel = channels[i];
            const QString mark = !inCategory                ? QString()
                                 : i + 1 == channels.size() ? QStringLiteral("└")
                                                            : QStringLiteral("├");
            const QString key = QStringLiteral("ch:") + channel.id;
            auto* tile = qobject_cast<ChannelTile*>(take(key));
            if (!tile) tile = new ChannelTile(store_, channel, list);
            tile->sync(channel, mark);
            place(key, tile);
            if (!channel.isVoice()) continue;
            const QString peopleKey = QStringLiteral("vp:") + channel.id;
            auto* people = qobject_cast<VoiceParticipantList*>(take(peopleKey));
            if (!people) people = new VoiceParticipantList(store_, channel.id, list);
            people->sync(inCategory ? 54 : 30);
            place(peopleKey, people);
        }
    };
    if (open) {
        const ServerDetail& server = *store_.current;
        const bool manage = server.summary.canManage();
        // Channels outside any category come first; then each category header is followed by its
        // own channels.
        addChannels(server.channelsIn(std::nullopt), false);
        for (const Category& category : server.categories) {
            // A header is made anew when the user's rights change: only
            // those who manage meet it from the keyboard.
            const QString key = (manage ? QStringLiteral("cat+:") : QStringLiteral("cat:")) + category.id;
            auto* header = qobject_cast<CategoryHeader*>(take(key));
            if (!header) header = new CategoryHeader(store_, category, manage, list);
            header->sync(category, manage);
            place(key, header);
            addChannels(server.channelsIn(category.id), true);
        }
    }

    // Rows that went: out of the layout now, deleted once the event that
    // led here (maybe one of their own) has finished.
    for (auto& [key, widget] : s.byKey) {
        // Kept rows stay, and rows already destroyed need no work.
        if (kept.count(key) || !widget) continue;
        // Focus moves on before the row leaves, so keyboard users are not left with focus on a
        // hidden widget.
        passFocusOn(widget, list);
        s.rows->removeWidget(widget);
        widget->hide();
        widget->deleteLater();
    }
    // Rows not placed in this run are no longer in the map, so a later refresh cannot find them.
    s.byKey = std::move(kept);
    // Tab enters the list once, at the open channel until a row had the focus.
    QWidget* initial = nullptr;
    // The first selected tile, if any, becomes the list's tab stop.
    for (QWidget* widget : wanted)
        if (auto* tile = qobject_cast<ChannelTile*>(widget); tile && !initial && tile->selected()) initial = tile;
    keepOneTabStop(list, initial);
    // A row that is new here is not in the layout yet, and indexOf gives -1, which also forces a
    // reorder. Example: the layout holds [A, B] and wanted is [B, A]; B is at index 1, not 0, so
    // every wanted row is removed and reinserted in order.
    bool inOrder = true;
    for (size_t i = 0; i < wanted.size() && inOrder; ++i) inOrder = s.rows->indexOf(wanted[i]) == static_cast<int>(i);
    if (!inOrder) {
        for (QWidget* widget : wanted) s.rows->removeWidget(widget);
        for (size_t i = 0; i < wanted.size(); ++i) s.rows->insertWidget(static_cast<int>(i), wanted[i]);
    }
}

// The widget inside the scroll area that holds the rows.
QWidget* ChannelSidebar::rows() const { return state_->scroll->widget(); }

// The invite and channel dialogs get the sidebar itself. Creating a category and leaving get a
// QPointer because they check it after their dialog. Values that match no entry do nothing.
void ChannelSidebar::onMenu(const QString& value)
{
    QPointer<ChannelSidebar> self(this);
    if (value == QLatin1String("invite"))
        unawaited(showInviteDialog(this, store_));
    else if (value == QLatin1String("channel"))
        unawaited(showCreateChannelDialog(this, store_, std::nullopt));
    else if (value == QLatin1String("category"))
        unawaited(createCategory(self, &store_));
    else if (value == QLatin1String("leave"))
        unawaited(leaveServer(self, &store_));
}

}  // namespace velmarth::screens
