/*
 * Builds the home screen's top row from a ChatStore and keeps it current. The row holds a fixed
 * wordmark, a sideways-scrolling strip (the "@ dms" tab, one ServerTab per server, then new and
 * join), and either the suggest, inbox and sign-out buttons or, in compact mode, a single menu
 * button. The constructor wires every button and connects the store's changed signal to refresh,
 * which runs refreshTabs and then refreshButtons; setCompact switches visibility and refreshes
 * too. refreshTabs reuses ServerTab widgets by server id, moves them into list order and resets
 * keyboard tab order and focus stops. Work that could tear down the screen or run inside a menu's
 * signal is deferred with zero-delay timers.
 */
#include "home/top_bar.h"

#include "async.h"
#include "common/accessibility.h"
#include "common/dialogs.h"
#include "common/guarded.h"
#include "common/theme.h"
#include "home/bar_style.h"
#include "inbox/inbox_dialog.h"
#include "manage/invite_dialogs.h"
#include "chat_store.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>

namespace velmarth::screens {

namespace {

// Height of the whole bar. Children are one pixel shorter, so the frame's 1px bottom rule stays
// visible under them.
constexpr int kBarHeight = 40;

// A flat button whose face is the given label; `&` stays literal.
QPushButton* barButton(const QString& objectName, const QString& label, const QString& toolTip, QWidget* parent)
{
    auto* button = new QPushButton(literalLabel(label), parent);
    button->setObjectName(objectName);
    button->setToolTip(plainToolTip(toolTip));
    button->setAccessibleName(label);
    button->setAccessibleDescription(toolTip);
    button->setCursor(Qt::PointingHandCursor);
    // One pixel under the bar height, so the bottom rule drawn by the frame is not covered.
    button->setFixedHeight(kBarHeight - 1);
    button->setFont(monoFont(12));
    // Return presses it too, as on the dialogs' buttons.
    button->setAutoDefault(true);
    restyle(button, flatButtonStyle(palette::faint, false));
    return button;
}

}  // namespace

// One server: its number (first nine only) and its name in lower case, on
// accent while selected, with a rule line on its right.
class ServerTab : public QPushButton {
public:
    // The labels start empty; nothing is shown or styled until present is first called.
    ServerTab(QString id, QWidget* parent) : QPushButton(parent), id_(std::move(id))
    {
        setObjectName(QStringLiteral("server-tab"));
        setCursor(Qt::PointingHandCursor);
        setFixedHeight(kBarHeight - 1);
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(12, 0, 12, 0);
        layout->setSpacing(0);
        number_ = new QLabel(this);
        number_->setObjectName(QStringLiteral("tab-number"));
        name_ = new QLabel(this);
        name_->setObjectName(QStringLiteral("tab-name"));
        // Plain text, so a server name is never read as rich text. The labels pass mouse events
        // through, so hover and clicks reach the button itself.
        for (QLabel* label : {number_, name_}) {
            label->setTextFormat(Qt::PlainText);
            label->setAttribute(Qt::WA_TransparentForMouseEvents);
            label->setFont(monoFont(12));
            layout->addWidget(label);
        }
    }

    const QString& id() const { return id_; }

    // Restyles only when the number, the name or the selection differs from what is shown, or on
    // the first call. Calling present(0, "lobby", true) twice restyles once; the second call only
    // resets the tooltip and description.
    void present(int index, const QString& serverName, bool selected)
    {
        const ServerTabText text = serverTabText(index, serverName);
        // first_ forces the first styling even when the new values equal the defaults, such as an
        // empty number on an unselected tab.
        if (text.number != shownNumber_ || text.name != name_->text() || selected != selected_ || first_) {
            first_ = false;
            selected_ = selected;
            shownNumber_ = text.number;
            // The blank after the number takes the number's colour.
            number_->setText(text.number.isEmpty() ? QString() : text.number + u' ');
            number_->setVisible(!text.number.isEmpty());
            name_->setText(text.name);
            restyle(number_, labelStyle(selected ? palette::ink : palette::faint, false));
            restyle(name_, labelStyle(selected ? palette::ink : palette::muted, selected));
            restyle(this, QStringLiteral("QPushButton { background: %1; border: none; border-right: 1px solid %2; }"
                                         "QPushButton:hover, QPushButton:focus { background: %3; }")
                              .arg(css(selected ? palette::accent : palette::ink), css(palette::rule),
                                   css(selected ? palette::accent : palette::hover)));
            setAccessibleName(serverName);
            setProperty("selected", selected);
            setItemState(this, ItemState::Selected, selected);
            // The size hint depends on the label texts, so the strip must lay the tab out again.
            updateGeometry();
        }
        // Set on every call, outside the check: the tooltip can change while number, name and
        // selection stay the same.
        setToolTip(plainToolTip(text.toolTip));
        setAccessibleDescription(text.toolTip);
    }

    bool selected() const { return selected_; }

    // The minimum equals the hint, so the strip cannot squeeze a tab below its text. When the tabs
    // do not fit, the scroll area scrolls instead.
    QSize sizeHint() const override { return layout()->sizeHint().expandedTo(QSize(0, kBarHeight - 1)); }
    QSize minimumSizeHint() const override { return sizeHint(); }

private:
    QString id_;
    // Kept apart from the label, whose text carries an extra trailing blank.
    QString shownNumber_;
    QLabel* number_ = nullptr;
    QLabel* name_ = nullptr;
    bool selected_ = false;
    bool first_ = true;
};

TopBar::TopBar(ChatStore& store, QWidget* parent) : QFrame(parent), store_(store)
{
    setObjectName(QStringLiteral("top-bar"));
    setFixedHeight(kBarHeight);
    setAttribute(Qt::WA_StyledBackground);
    restyle(this, QStringLiteral("#top-bar { background: %1; border: none; border-bottom: 1px solid %2; }")
                      .arg(css(palette::ink), css(palette::rule)));

    auto* row = new QHBoxLayout(this);
    // A bottom margin of one pixel keeps every child above the frame's 1px bottom border.
    row->setContentsMargins(0, 0, 0, 1);
    row->setSpacing(0);

    wordmark_ = new QLabel(this);
    wordmark_->setObjectName(QStringLiteral("wordmark"));
    wordmark_->setPixmap(emblem(26));
    wordmark_->setAlignment(Qt::AlignCenter);
    // Emblem of 26 plus 10 on each side plus 1 for the right rule: 47 pixels wide.
    wordmark_->setFixedSize(26 + 2 * 10 + 1, kBarHeight - 1);
    wordmark_->setAccessibleName(QStringLiteral("Velmarth Chat"));
    restyle(wordmark_, QStringLiteral("QLabel { background: transparent; border: none; border-right: 1px solid %1; }")
                           .arg(css(palette::rule)));
    row->addWidget(wordmark_);

    // The strip scrolls sideways when the tabs do not fit; no bar is drawn,
    // the wheel and the keyboard focus move it.
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("tab-strip"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Resizable, so the strip widget is at least as wide as the viewport; the trailing stretch
    // takes any spare width.
    scroll_->setWidgetResizable(true);
    // The tabs take the focus, and bring themselves into view; the strip
    // itself would be a stop without a name.
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->setAccessibleName(QStringLiteral("Servers"));
    restyle(scroll_, QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    auto* stripWidget = new QWidget(scroll_);
    strip_ = new QHBoxLayout(stripWidget);
    strip_->setContentsMargins(0, 0, 0, 0);
    strip_->setSpacing(0);
    scroll_->setWidget(stripWidget);
    // The viewport's wheel events go through eventFilter, which turns them into sideways
    // scrolling.
    scroll_->viewport()->installEventFilter(this);
    row->addWidget(scroll_, 1);

    dmsTab_ = new QPushButton(QStringLiteral("@ dms"), stripWidget);
    dmsTab_->setObjectName(QStringLiteral("dms-tab"));
    dmsTab_->setToolTip(plainToolTip(QStringLiteral("Direct messages")));
    dmsTab_->setAccessibleName(QStringLiteral("direct messages"));
    dmsTab_->setAccessibleDescription(QStringLiteral("Direct messages"));
    dmsTab_->setCursor(Qt::PointingHandCursor);
    dmsTab_->setFixedHeight(kBarHeight - 1);
    dmsTab_->setFont(monoFont(12));
    connect(dmsTab_, &QPushButton::clicked, this, [this] {
        // The coroutine captures only the store pointer, so its body never touches this bar after
        // it suspends.
        ChatStore* store = &store_;
        unawaited(runGuarded(this, [store]() -> QCoro::Task<void> { co_await store->showDms(); }));
    });
    makeTab(dmsTab_);
    strip_->addWidget(dmsTab_);

    newButton_ = barButton(QStringLiteral("new-server-button"), QStringLiteral("+ new"),
                           QStringLiteral("Create a server"), stripWidget);
    newButton_->setAccessibleName(QStringLiteral("new server"));
    connect(newButton_, &QPushButton::clicked, this, [this] { unawaited(createServer()); });
    joinButton_ = barButton(QStringLiteral("join-server-button"), QStringLiteral("→ join"),
                            QStringLiteral("Join a server with an invite"), stripWidget);
    joinButton_->setAccessibleName(QStringLiteral("join server"));
    connect(joinButton_, &QPushButton::clicked, this,
            [this] { unawaited(showJoinServerDialog(this, store_, std::nullopt)); });
    strip_->addWidget(newButton_);
    strip_->addWidget(joinButton_);
    // Keeps "@ dms", the server tabs, new and join packed to the left.
    strip_->addStretch(1);

    buttons_ = new QWidget(this);
    auto* buttons = new QHBoxLayout(buttons_);
    buttons->setContentsMargins(0, 0, 4, 0);
    buttons->setSpacing(0);
    suggestButton_ = barButton(QStringLiteral("suggest-button"), QStringLiteral("suggest"),
                               QStringLiteral("Suggest a feature"), buttons_);
    connect(suggestButton_, &QPushButton::clicked, this, [this] { unawaited(showSuggestDialog(this, store_)); });
    inboxButton_ = barButton(QStringLiteral("inbox-button"), QStringLiteral("inbox 0"),
                             QStringLiteral("Reports and suggestions (you're the admin)"), buttons_);
    connect(inboxButton_, &QPushButton::clicked, this, [this] { unawaited(showInboxDialog(this, store_)); });
    signOutButton_ = new QPushButton(buttons_);
    signOutButton_->setObjectName(QStringLiteral("sign-out-button"));
    signOutButton_->setIcon(powerIcon(16, QColor::fromRgba(palette::muted)));
    signOutButton_->setIconSize(QSize(16, 16));
    signOutButton_->setFixedSize(32, kBarHeight - 1);
    setPlainToolTip(signOutButton_, QStringLiteral("Sign out"));
    signOutButton_->setAccessibleName(QStringLiteral("sign out"));
    signOutButton_->setCursor(Qt::PointingHandCursor);
    signOutButton_->setAutoDefault(true);
    restyle(signOutButton_, flatButtonStyle(palette::muted, false));
    connect(signOutButton_, &QPushButton::clicked, this, &TopBar::signOut);
    buttons->addWidget(suggestButton_);
    buttons->addWidget(inboxButton_);
    buttons->addWidget(signOutButton_);
    row->addWidget(buttons_);

    menuButton_ = new QPushButton(QStringLiteral("≡"), this);
    menuButton_->setObjectName(QStringLiteral("more-button"));
    setPlainToolTip(menuButton_, QStringLiteral("More"));
    menuButton_->setAccessibleName(QStringLiteral("More"));
    menuButton_->setCursor(Qt::PointingHandCursor);
    menuButton_->setAutoDefault(true);
    menuButton_->setFixedHeight(kBarHeight - 1);
    menuButton_->setFont(monoFont(18));
    connect(menuButton_, &QPushButton::clicked, this, &TopBar::openMenu);
    row->addWidget(menuButton_);

    // Each store change refreshes the whole bar. The setCompact(false) call makes the first
    // refresh and hides the menu button.
    connect(&store_, &ChatStore::changed, this, &TopBar::refresh);
    setCompact(false);
}

TopBar::~TopBar() = default;

// Uses the horizontal wheel delta when there is one, else the vertical. The value is halved and
// subtracted: a notch reporting y = 120 moves the strip 60 pixels left. Returning true stops the
// viewport from also handling the event.
bool TopBar::eventFilter(QObject* watched, QEvent* event)
{
    // The strip has no scroll bar: an ordinary wheel moves it sideways.
    if (watched == scroll_->viewport() && event->type() == QEvent::Wheel) {
        auto* wheel = static_cast<QWheelEvent*>(event);
        const QPoint delta = wheel->angleDelta();
        const int step = delta.x() != 0 ? delta.x() : delta.y();
        QScrollBar* bar = scroll_->horizontalScrollBar();
        bar->setValue(bar->value() - step / 2);
        return true;
    }
    return QFrame::eventFilter(watched, event);
}

// refresh is needed here because the inbox button's visibility also depends on compact_.
void TopBar::setCompact(bool compact)
{
    compact_ = compact;
    wordmark_->setVisible(!compact);
    newButton_->setVisible(!compact);
    joinButton_->setVisible(!compact);
    buttons_->setVisible(!compact);
    menuButton_->setVisible(compact);
    if (compact && menu_) menu_->close();
    refresh();
}

void TopBar::refresh()
{
    refreshTabs();
    refreshButtons();
}

void TopBar::refreshTabs()
{
    // While direct messages are shown, the dms tab is filled with the accent and no server tab
    // counts as selected.
    const bool dms = store_.showingDms;
    dmsTab_->setFont(monoFont(12, dms));
    restyle(dmsTab_, dms ? filledButtonStyle(palette::accent, palette::ink) : flatButtonStyle(palette::muted, false));

    const std::vector<ServerSummary> servers = store_.realServers();
    // No open id when there is no current server, so no server tab is selected.
    const std::optional<QString> openId =
        store_.current ? std::optional<QString>(store_.current->summary.id) : std::nullopt;

    // Keyed by server id: a tab keeps its widget (hover, focus) while the
    // list around it changes; only tabs of servers gone are removed.
    const std::vector<ServerTab*> shownBefore = tabs_;
    std::vector<ServerTab*> next;
    next.reserve(servers.size());
    for (size_t i = 0; i < servers.size(); ++i) {
        const ServerSummary& server = servers[i];
        // A reused tab is erased from tabs_, so after the loop tabs_ holds only the tabs of
        // servers no longer listed. If two servers share an id, the second gets a new tab.
        auto found = std::find_if(tabs_.begin(), tabs_.end(), [&](ServerTab* t) { return t->id() == server.id; });
        ServerTab* tab = nullptr;
        if (found != tabs_.end()) {
            tab = *found;
            tabs_.erase(found);
        } else {
            // Parented to the strip widget, inside the scroll area.
            tab = new ServerTab(server.id, strip_->parentWidget());
            makeTab(tab);
            const QString id = server.id;
            // The id is captured by value; the tab keeps its click handler for as long as it
            // exists.
            connect(tab, &QPushButton::clicked, this, [this, id] {
                ChatStore* store = &store_;
                unawaited(runGuarded(this, [store, id]() -> QCoro::Task<void> { co_await store->selectServer(id); }));
            });
        }
        const bool selected = !store_.showingDms && openId == server.id;
        // Read before present updates the tab's selection, so this is true only on the refresh
        // where the tab becomes selected.
        const bool newlySelected = selected && !tab->selected();
        tab->present(static_cast<int>(i), server.name, selected);
        if (newlySelected) {
            // Once laid out, scroll the strip to the server just opened.
            QPointer<ServerTab> shown(tab);
            // The zero-delay timer waits until the layout has placed the tab. The QPointer skips
            // the scroll if the tab was deleted in between.
            QTimer::singleShot(0, this, [this, shown] {
                if (shown) scroll_->ensureWidgetVisible(shown, 0, 0);
            });
        }
        // After "@ dms", in list order.
        const int want = static_cast<int>(i) + 1;
        if (strip_->indexOf(tab) != want) {
            strip_->removeWidget(tab);
            strip_->insertWidget(want, tab);
        }
        // A widget created under an already shown parent stays hidden until shown.
        tab->setVisible(true);
        next.push_back(tab);
    }
    // Taken out of the layout and hidden at once; deleteLater leaves the destruction to the event
    // loop.
    for (ServerTab* gone : tabs_) {
        strip_->removeWidget(gone);
        gone->hide();
        gone->deleteLater();
    }
    tabs_ = std::move(next);
    // The vectors differ when a tab was added, removed or moved, so the tab order is rebuilt only
    // then.
    const bool reordered = tabs_ != shownBefore;
    if (reordered) {
        // Tab order as shown: tabs made later would otherwise come last in
        // the window.
        QWidget* before = dmsTab_;
        for (ServerTab* tab : tabs_) {
            QWidget::setTabOrder(before, tab);
            before = tab;
        }
        QWidget::setTabOrder(before, newButton_);
    }

    // One stop for Tab in the strip, the open tab; the arrows reach the rest.
    QWidget* open = dmsTab_;
    for (ServerTab* tab : tabs_)
        if (tab->selected()) open = tab;
    setItemState(dmsTab_, ItemState::Selected, dms);
    dmsTab_->setFocusPolicy(dmsTab_ == open ? Qt::StrongFocus : Qt::ClickFocus);
    for (ServerTab* tab : tabs_) tab->setFocusPolicy(tab == open ? Qt::StrongFocus : Qt::ClickFocus);
}

void TopBar::makeTab(QPushButton* tab)
{
    // Registers the tab as a page tab whose activation clicks it, grouped under the strip widget.
    makeKeyboardItem(tab, {QAccessible::PageTab, [tab] { tab->click(); }, {}, strip_->parentWidget(), true});
}

void TopBar::refreshButtons()
{
    // Admin needs a signed-in user; with no user, the inbox button stays hidden.
    const bool admin = store_.user && store_.user->isAdmin;
    const int sum = inboxCount(store_);
    // Hidden for non-admins and in compact mode, where the menu carries the inbox instead.
    inboxButton_->setVisible(admin && !compact_);
    const QString inboxLabel = QStringLiteral("inbox ") + QString::number(sum);
    // Text and accessible name are set only on change, so an unchanged count makes no needless
    // update.
    if (inboxButton_->text() != inboxLabel) {
        inboxButton_->setText(inboxLabel);
        inboxButton_->setAccessibleName(inboxLabel);
    }
    inboxButton_->setFont(monoFont(12, sum > 0));
    restyle(inboxButton_, flatButtonStyle(sum > 0 ? palette::amber : palette::faint, sum > 0));

    // The menu button is amber and bold only for an admin with a nonzero count.
    const bool attention = admin && sum > 0;
    const QString face = compactMenuFace(admin, sum);
    if (menuButton_->text() != face) menuButton_->setText(face);
    setAccessibleNameIfChanged(menuButton_,
                               attention ? QStringLiteral("More, inbox %1").arg(sum) : QStringLiteral("More"));
    menuButton_->setFont(monoFont(18, attention));
    restyle(menuButton_, flatButtonStyle(attention ? palette::amber : palette::muted, attention));
}

void TopBar::openMenu()
{
    // popup does not block, so an earlier menu may still exist; it is deleted once control returns
    // to the event loop.
    if (menu_) menu_->deleteLater();
    const bool admin = store_.user && store_.user->isAdmin;
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("more-menu"));
    // A closed menu deletes itself, which sets menu_ to null.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (const MenuEntry& entry : compactMenuEntries(admin, inboxCount(store_))) {
        QAction* action = menu->addAction(literalLabel(entry.label));
        action->setData(entry.value);
    }
    // The action runs after the menu has closed, never inside its signal.
    connect(menu, &QMenu::triggered, this, [this](QAction* action) {
        // The value is copied out now, because the action belongs to a menu that deletes itself on
        // close.
        const QString value = action->data().toString();
        QTimer::singleShot(0, this, [this, value] { choose(value); });
    });
    menu_ = menu;
    // popup, not exec: no nested event loop under a store notification.
    menu->popup(menuButton_->mapToGlobal(QPoint(0, menuButton_->height())));
}

// Any value other than the four names signs out.
void TopBar::choose(const QString& value)
{
    if (value == QLatin1String("new"))
        unawaited(createServer());
    else if (value == QLatin1String("join"))
        unawaited(showJoinServerDialog(this, store_, std::nullopt));
    else if (value == QLatin1String("suggest"))
        unawaited(showSuggestDialog(this, store_));
    else if (value == QLatin1String("inbox"))
        unawaited(showInboxDialog(this, store_));
    else
        signOut();
}

void TopBar::signOut()
{
    // Not guarded: signing out works without the service. Started from the
    // event loop, so the home screen is not torn down inside this click.
    ChatStore* store = &store_;
    // The timer's context is the store, not the bar, so sign-out still runs if the bar is
    // destroyed before the timer fires.
    QTimer::singleShot(0, store, [store] { unawaited(store->logout(), "sign out"); });
}

QCoro::Task<void> TopBar::createServer()
{
    // The prompt suspends this coroutine, and the bar may be destroyed meanwhile; self is checked
    // after it.
    QPointer<TopBar> self(this);
    const QString label = QStringLiteral("Server name");
    const QString title = QStringLiteral("Create a server");
    PromptOptions options;
    options.action = QStringLiteral("Create");
    const std::optional<QString> name = co_await promptForText(this, label, title, options);
    // A cancelled prompt gives no name and ends here with no store call.
    if (!name || !alive(self)) co_return;
    ChatStore* store = &store_;
    const QString serverName = *name;
    // The lambda captures the store pointer and a copy of the name, not this.
    std::function<QCoro::Task<void>()> action = [store, serverName]() -> QCoro::Task<void> {
        co_await store->createServer(serverName);
    };
    co_await runGuarded(this, action);
}

}  // namespace velmarth::screens
