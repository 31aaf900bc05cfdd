/*
 * Shows the user's direct conversations as DmTile rows under a header whose "+" opens the
 * new-conversation dialog, with a VoicePanel at the bottom. The constructor lays out the panel
 * through buildSidebarPanel and connects ChatStore::changed to refresh. refresh reconciles the
 * rows by conversation id: existing tiles are synced, new ones are created, and tiles of
 * conversations gone from the store are taken out and deleted later. The layout is reordered only
 * when it differs from the store's order. State is heap-held behind state_ and deleted in the
 * destructor.
 */
#include "dms/dm_sidebar.h"

#include "common/accessibility.h"
#include "common/dialogs.h"
#include "common/overlay_host.h"
#include "common/sidebar_panel.h"
#include "common/theme.h"
#include "common/widgets.h"
#include "dms/dm_tile.h"
#include "dms/new_dm_dialog.h"
#include "voice/voice_panel.h"

#include "async.h"
#include "chat_store.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <map>

namespace velmarth::screens {

// Holds the hint shown when there are no conversations, the scroll area, its rows layout, and the
// tiles keyed by conversation id. A QPointer turns null if its tile is destroyed elsewhere.
struct DmSidebar::State {
    QWidget* hint = nullptr;
    QScrollArea* scroll = nullptr;
    QVBoxLayout* rows = nullptr;
    std::map<QString, QPointer<DmTile>> tiles;
};

DmSidebar::DmSidebar(ChatStore& store, QWidget* parent) : QFrame(parent), state_(new State), store_(store)
{
    setObjectName(QStringLiteral("dm-sidebar"));
    const SidebarPanel panel = buildSidebarPanel(
        this, QStringLiteral("dmHeader"), QStringLiteral("dmEmptyHint"),
        {QStringLiteral("No conversations yet."), QStringLiteral("Start one with +.")}, QStringLiteral("dmList"));
    // The header row's layout belongs to the header widget, so the title and "+" are made its
    // children.
    QWidget* header = panel.headerRow->parentWidget();
    QHBoxLayout* headerRow = panel.headerRow;
    QLabel* title = plainLabel(QStringLiteral("DIRECT MESSAGES"), 12, palette::text, true, header);
    QFont titleFont = title->font();
    titleFont.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
    title->setFont(titleFont);
    headerRow->addWidget(title, 1);
    auto* plus = new QToolButton(header);
    plus->setObjectName(QStringLiteral("newDmButton"));
    plus->setText(QStringLiteral("+"));
    plus->setFont(monoFont(18, true));
    setPlainToolTip(plus, QStringLiteral("New message"));
    plus->setAccessibleName(QStringLiteral("New message"));
    plus->setAutoRaise(true);
    plus->setCursor(Qt::PointingHandCursor);
    plus->setStyleSheet(
        QStringLiteral("QToolButton { color: %1; border: none; background: transparent; padding: 0 6px; }"
                       "QToolButton:hover { color: %2; }")
            .arg(css(palette::muted), css(palette::accent)));
    connect(plus, &QToolButton::clicked, this, [this] { unawaited(showNewDmDialog(this, store_)); });
    headerRow->addWidget(plus);
    state_->hint = panel.hint;
    state_->scroll = panel.scroll;
    state_->rows = panel.rows;
    // The rows take the focus, not the area around them.
    state_->scroll->setFocusPolicy(Qt::NoFocus);
    state_->scroll->setAccessibleName(QStringLiteral("Direct messages"));
    // Assistive technology sees the scroll area's inner widget as a list of the rows.
    setAccessibleRole(state_->scroll->widget(), QAccessible::List);
    state_->scroll->widget()->setAccessibleName(QStringLiteral("Direct messages"));
    // At the bottom while a call runs; it shows and hides itself.
    layout()->addWidget(new VoicePanel(store_, this));

    connect(&store_, &ChatStore::changed, this, &DmSidebar::refresh);
    refresh();
}

DmSidebar::~DmSidebar() { delete state_; }

QWidget* DmSidebar::rows() const { return state_->scroll->widget(); }

void DmSidebar::refresh()
{
    State& s = *state_;
    const std::vector<ServerSummary> conversations = store_.dms();
    const bool none = conversations.empty();
    // Visibility is set only when it would change. With no conversations, none is true; a hidden
    // hint has isHidden() equal to none, so it is shown.
    if (s.hint->isHidden() == none) s.hint->setVisible(none);
    if (s.scroll->isHidden() == !none) s.scroll->setVisible(!none);

    QWidget* list = s.scroll->widget();
    std::map<QString, QPointer<DmTile>> kept;
    std::vector<DmTile*> wanted;
    // Empty when no conversation is open, so then no tile is selected.
    const QString currentId = store_.current ? store_.current->summary.id : QString();
    for (const ServerSummary& dm : conversations) {
        const QString label = dmLabel(dm.dmWith);
        // The avatar is keyed by the other user's id, falling back to the conversation id.
        const QString avatarId = dm.dmWithId.value_or(dm.id);
        const bool selected = dm.id == currentId;
        DmTile* tile = nullptr;
        // A tile whose QPointer went null counts as missing, and a new one is created.
        if (auto it = s.tiles.find(dm.id); it != s.tiles.end()) tile = it->second.data();
        if (tile) {
            tile->sync(label, avatarId, selected);
        } else {
            ChatStore* store = &store_;
            const QString id = dm.id;
            // The tap callback checks this pointer before touching the sidebar.
            QPointer<DmSidebar> self(this);
            tile = new DmTile(
                label, avatarId, selected,
                [self, store, id] {
                    if (!self) return;
                    // Closing the drawer may take this sidebar
                    // with it: failures then show on the host.
                    QWidget* context = self;
                    if (OverlayHost* host = OverlayHost::of(self); host && host->drawer()) {
                        context = host;
                        host->closeDrawer();
                    }
                    // store and id are captured by value, so the selection itself never touches
                    // the sidebar.
                    unawaited(runGuarded(context, [store, id]() { return store->selectServer(id); }));
                },
                list);
            tile->setObjectName(QStringLiteral("dm-") + dm.id);
        }
        // kept is built fresh, so after the loop s.tiles holds only ids the store still lists.
        kept[dm.id] = tile;
        wanted.push_back(tile);
    }
    // Tiles whose id is not kept, and that still exist, leave the layout and are hidden at once,
    // then destroyed through deleteLater once control returns to the event loop, not while a
    // handler is still on the stack.
    for (auto& [id, tile] : s.tiles) {
        if (kept.count(id) || !tile) continue;
        passFocusOn(tile, list);
        s.rows->removeWidget(tile);
        tile->hide();
        tile->deleteLater();
    }
    s.tiles = std::move(kept);
    // Tab enters the list once, at the open conversation until a row had the focus.
    QWidget* initial = nullptr;
    // Uses the first selected tile in store order, or null when none is selected.
    for (DmTile* tile : wanted)
        if (!initial && tile->selected()) initial = tile;
    keepOneTabStop(list, initial);
    bool inOrder = true;
    // Stops at the first tile not at its index. For the store order A, B, C and the layout order
    // A, C, B, B is at 2 instead of 1, so all tiles are reinserted at 0, 1, 2 in store order;
    // other layout items end up after them.
    for (size_t i = 0; i < wanted.size() && inOrder; ++i) inOrder = s.rows->indexOf(wanted[i]) == static_cast<int>(i);
    if (!inOrder) {
        for (DmTile* tile : wanted) s.rows->removeWidget(tile);
        for (size_t i = 0; i < wanted.size(); ++i) s.rows->insertWidget(static_cast<int>(i), wanted[i]);
    }
}

}  // namespace velmarth::screens
