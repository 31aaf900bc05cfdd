#include "home/home_screen.h"

#include "async.h"
#include "common/accessibility.h"
#include "common/dialogs.h"
#include "common/overlay_host.h"
#include "common/theme.h"
#include "chat/chat_pane.h"
#include "guard/screen_guard.h"
#include "home/regions.h"
#include "home/status_bar.h"
#include "home/top_bar.h"
#include "manage/invite_dialogs.h"
#include "members/member_panel.h"
#include "stream/stream_view.h"
#include "chat_store.h"
#include "updates.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPointer>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace velmarth::screens {

struct HomeScreen::State {
    State(ChatStore& s, Updates& u) : store(s), updates(u) {}
    ChatStore& store;
    Updates& updates;
    TopBar* topBar = nullptr;
    StatusBar* statusBar = nullptr;
    HomeSidebar* sidebar = nullptr;
    QFrame* sidebarRule = nullptr;
    ProtectedArea* protectedArea = nullptr;
    ChatPane* chatPane = nullptr;
    QFrame* streamView = nullptr;
    QFrame* memberRule = nullptr;
    MemberPanel* memberPanel = nullptr;
    bool showMembers = true;
    bool inviteChecked = false;
    HomeLayout layout;
    bool laidOut = false;
    QPointer<QWidget> sidebarDrawer;
    QPointer<QWidget> memberDrawer;
    // Where this screen last put the keyboard focus by itself, and what
    // opened the drawer that is up.
    QPointer<QWidget> placedFocus;
    QPointer<QWidget> drawerOpener;
    bool drawerWasOpen = false;
};

namespace {

QFrame* verticalRule(QWidget* parent)
{
    QFrame* rule = emptyRegion(QStringLiteral("rule"), palette::rule, parent);
    rule->setFixedWidth(1);
    return rule;
}

bool takesFocus(const QWidget* w) { return w && w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus); }

// The first control under `root` that Tab reaches.
QWidget* firstFocusable(QWidget* root)
{
    for (QWidget* w = root->nextInFocusChain(); w && w != root; w = w->nextInFocusChain())
        if (root->isAncestorOf(w) && takesFocus(w)) return w;
    return nullptr;
}

}  // namespace

HomeScreen::HomeScreen(ChatStore& store, QWidget* parent) : HomeScreen(store, Updates::instance(), parent) {}

HomeScreen::HomeScreen(ChatStore& store, Updates& updates, QWidget* parent)
    : QWidget(parent), state_(new State(store, updates))
{
    setObjectName(QStringLiteral("home"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("QWidget#home { background: %1; }").arg(css(palette::ink)));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    state_->topBar = new TopBar(store, this);
    column->addWidget(state_->topBar);

    auto* rowWidget = new QWidget(this);
    auto* row = new QHBoxLayout(rowWidget);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    state_->sidebar = new HomeSidebar(store, rowWidget);
    state_->sidebar->setFixedWidth(kSidebarWidth);
    row->addWidget(state_->sidebar);
    state_->sidebarRule = verticalRule(rowWidget);
    row->addWidget(state_->sidebarRule);

    // One area for the screen's life, its flag following the open channel: a
    // second area could release the window behind the current channel.
    state_->chatPane = new ChatPane(store);
    state_->protectedArea = new ProtectedArea(store.channel && store.channel->isProtected, state_->chatPane, rowWidget);
    row->addWidget(state_->protectedArea, 1);
    state_->streamView = emptyRegion(QStringLiteral("stream-view"), palette::ink, rowWidget);
    row->addWidget(state_->streamView, 1);

    state_->memberRule = verticalRule(rowWidget);
    row->addWidget(state_->memberRule);
    state_->memberPanel = new MemberPanel(store, rowWidget);
    state_->memberPanel->setFixedWidth(kMemberPanelWidth);
    row->addWidget(state_->memberPanel);
    column->addWidget(rowWidget, 1);

    state_->statusBar = new StatusBar(store, updates, this);
    column->addWidget(state_->statusBar);

    // Ctrl+1..9 anywhere in the window while the home screen is up, drawers
    // included.
    for (int digit = 1; digit <= 9; ++digit) {
        auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | static_cast<Qt::Key>(Qt::Key_0 + digit)), this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this, digit] { selectByShortcut(digit); });
    }

    // Every notice of the store, for as long as this screen exists.
    connect(&store, &ChatStore::notices, this, [this](const QString& text) {
        if (OverlayHost* host = OverlayHost::of(this)) host->showSnackBar(text);
    });
    connect(&store, &ChatStore::changed, this, &HomeScreen::relayout);
    connect(&store, &ChatStore::changed, this, [this] { keepFocus(false); });
    // The message field goes away for a moment while another channel or
    // server opens; what Qt moved the focus to only holds it till it is back.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget* old, QWidget* now) {
        if (!old || !now || !isAncestorOf(old) || takesFocus(old)) return;
        if (old == state_->placedFocus || old->objectName() == QLatin1String("composerField"))
            state_->placedFocus = now;
    });
    relayout();
}

HomeScreen::~HomeScreen()
{
    // The drawers belong to the overlay host; they show this screen's parts.
    if (OverlayHost* host = OverlayHost::of(this)) {
        if (host->drawer() && (host->drawer() == state_->sidebarDrawer || host->drawer() == state_->memberDrawer))
            host->closeDrawer();
    }
    delete state_;
}

HomeLayout HomeScreen::currentLayout() const { return state_->layout; }

bool HomeScreen::showMembers() const { return state_->showMembers; }

void HomeScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    relayout();
}

void HomeScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (state_->inviteChecked) return;
    state_->inviteChecked = true;
    if (OverlayHost* host = OverlayHost::of(this))
        connect(host, &OverlayHost::overlaysChanged, this,
                [this] { QTimer::singleShot(0, this, [this] { keepFocus(false); }); });
    // After the first frame, so the dialog opens over a drawn screen. The
    // focus first: whatever had it (the sign-in screen) is gone, and a
    // dialog opened now gives it back here.
    QTimer::singleShot(0, this, [this] {
        keepFocus(true);
        openPendingInvite();
    });
}

void HomeScreen::keepFocus(bool arriving)
{
    State& s = *state_;
    OverlayHost* host = OverlayHost::of(this);
    if (!isVisible() || (host && host->modalOpen())) return;
    if (host && host->drawer()) return;
    QWidget* now = window()->focusWidget();
    if (s.drawerWasOpen) {
        // Back to what opened the drawer; the user chose that place.
        s.drawerWasOpen = false;
        if (takesFocus(s.drawerOpener)) {
            s.placedFocus = nullptr;
            if (s.drawerOpener != now) s.drawerOpener->setFocus(Qt::OtherFocusReason);
            return;
        }
    }
    // The open channel's message field when there is one, else the first
    // control: on arrival, when the focus was lost, or when it is still
    // where it was put and the field has come since.
    auto* field = findChild<QWidget*>(QStringLiteral("composerField"));
    const bool lost = !now || !now->isVisible() || !window()->isAncestorOf(now);
    const bool waiting = now && now == s.placedFocus && now != field && takesFocus(field);
    if (!arriving && !lost && !waiting) return;
    QWidget* target = takesFocus(field) ? field : firstFocusable(this);
    if (!target || target == now) return;
    s.placedFocus = target;
    target->setFocus(Qt::OtherFocusReason);
}

std::vector<QWidget*> HomeScreen::tabStops() const
{
    const State& s = *state_;
    // The places, in the order Tab visits them.
    enum Place {
        Tabs,
        Channels,
        Messages,
        MessageField,
        Members,
        TopBar,
        Sidebar,
        Content,
        MemberPanel,
        StatusBar,
        Rest
    };
    QWidget* now = QApplication::focusWidget();
    auto placeOf = [&](QWidget* w) {
        QWidget* group = keyboardGroup(w);
        if (s.topBar->isAncestorOf(w)) return group ? Tabs : TopBar;
        if (s.sidebar->isAncestorOf(w)) return group && group == s.sidebar->rows() ? Channels : Sidebar;
        if (s.memberPanel->isAncestorOf(w)) return group && group == s.memberPanel->widget() ? Members : MemberPanel;
        if (s.statusBar->isAncestorOf(w)) return StatusBar;
        if (w->objectName() == QLatin1String("message-list")) return Messages;
        if (w->objectName() == QLatin1String("composerField")) return MessageField;
        if (s.protectedArea->isAncestorOf(w) || s.streamView->isAncestorOf(w)) return Content;
        return Rest;
    };
    struct Stop {
        QWidget* widget;
        Place place;
        QRect box;  // in this screen's coordinates
    };
    std::vector<Stop> stops;
    for (QWidget* w = nextInFocusChain(); w && w != this; w = w->nextInFocusChain()) {
        // The focused control counts even when only a click or the arrows
        // reach it (a list's row other than its stop).
        const bool stop = w == now || (w->focusPolicy() & Qt::TabFocus);
        if (stop && isAncestorOf(w) && w->isVisible() && w->isEnabled())
            stops.push_back({w, placeOf(w), QRect(w->mapTo(this, QPoint(0, 0)), w->size())});
    }
    // Within a place, line by line from the top, each line from the left.
    std::stable_sort(stops.begin(), stops.end(), [](const Stop& a, const Stop& b) {
        if (a.place != b.place) return a.place < b.place;
        return a.box.center().y() < b.box.center().y();
    });
    for (auto line = stops.begin(); line != stops.end();) {
        auto end = line + 1;
        int bottom = line->box.bottom();
        while (end != stops.end() && end->place == line->place && end->box.center().y() <= bottom) {
            bottom = std::max(bottom, end->box.bottom());
            ++end;
        }
        std::stable_sort(line, end, [](const Stop& a, const Stop& b) { return a.box.x() < b.box.x(); });
        line = end;
    }
    std::vector<QWidget*> order;
    order.reserve(stops.size());
    for (const Stop& stop : stops) order.push_back(stop.widget);
    return order;
}

bool HomeScreen::focusNextPrevChild(bool next)
{
    const std::vector<QWidget*> stops = tabStops();
    QWidget* now = QApplication::focusWidget();
    if (stops.empty() || !now || !isAncestorOf(now)) return QWidget::focusNextPrevChild(next);
    focusNextStop(stops, now, next);
    return true;
}

void HomeScreen::relayout()
{
    State& s = *state_;
    const HomeLayout layout = homeLayout(width(), membersAllowed(s.store), s.showMembers);
    const bool changed = !s.laidOut || !(layout == s.layout);
    s.layout = layout;
    s.laidOut = true;

    if (changed) {
        if (s.topBar->compact() != !layout.wide) s.topBar->setCompact(!layout.wide);
        if (s.statusBar->compact() != !layout.wide) s.statusBar->setCompact(!layout.wide);
        s.sidebar->setVisible(layout.wide);
        s.sidebarRule->setVisible(layout.wide);
        s.memberPanel->setVisible(layout.memberPanelInline);
        s.memberRule->setVisible(layout.memberPanelInline);
        s.chatPane->setCompact(!layout.wide);
        s.chatPane->setOpenChannelsAction(layout.channelsAction ? std::function<void()>([this] { openSidebarDrawer(); })
                                                                : std::function<void()>());
        s.chatPane->setMembersAction(layout.membersAction ? std::function<void()>([this] { membersAction(); })
                                                          : std::function<void()>());
    }

    const bool watching = s.store.watching.has_value();
    s.streamView->setVisible(watching);
    syncStreamView(s.streamView, s.store);
    // Hidden while a stream is watched, which releases the window.
    s.protectedArea->setVisible(!watching);
    s.protectedArea->setProtected(s.store.channel && s.store.channel->isProtected);

    // A drawer whose contents are now inline, or no longer allowed, goes.
    if (OverlayHost* host = OverlayHost::of(this)) {
        QWidget* open = host->drawer();
        if (open && ((open == s.sidebarDrawer && layout.wide) || (open == s.memberDrawer && !layout.memberDrawer)))
            host->closeDrawer();
    }
}

void HomeScreen::selectByShortcut(int digit)
{
    OverlayHost* host = OverlayHost::of(this);
    // A dialog or the image view above the screen keeps the keys to itself.
    if (!isVisible() || (host && host->modalOpen())) return;
    const std::optional<QString> id = serverForShortcut(state_->store.realServers(), digit);
    if (!id) return;
    ChatStore* store = &state_->store;
    const QString serverId = *id;
    unawaited(runGuarded(this, [store, serverId]() -> QCoro::Task<void> { co_await store->selectServer(serverId); }));
}

void HomeScreen::openPendingInvite()
{
    ChatStore& store = state_->store;
    if (!store.pendingInvite) return;
    const QString token = *store.pendingInvite;
    store.pendingInvite.reset();
    unawaited(showJoinServerDialog(this, store, token));
}

void HomeScreen::openSidebarDrawer()
{
    OverlayHost* host = OverlayHost::of(this);
    if (!host) return;
    auto* drawer = new HomeSidebar(state_->store);
    state_->sidebarDrawer = drawer;
    state_->drawerOpener = window()->focusWidget();
    state_->drawerWasOpen = true;
    host->openDrawer(drawer, Qt::LeftEdge, kSidebarDrawerWidth);
}

void HomeScreen::membersAction()
{
    State& s = *state_;
    if (s.layout.veryWide) {
        s.showMembers = !s.showMembers;
        relayout();
        return;
    }
    OverlayHost* host = OverlayHost::of(this);
    if (!host) return;
    auto* drawer = new MemberPanel(s.store);
    s.memberDrawer = drawer;
    s.drawerOpener = window()->focusWidget();
    s.drawerWasOpen = true;
    host->openDrawer(drawer, Qt::RightEdge, kMemberDrawerWidth);
}

}  // namespace velmarth::screens
