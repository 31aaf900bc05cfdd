/*
 * Builds the two kinds of row in the channel sidebar: a category header with its name, options
 * menu and create button, and a channel tile with a tree mark, a kind glyph, the name, a
 * disappearing-message mark, a connecting mark and an options menu. Each constructor lays out its
 * child widgets and then calls sync, so the first paint and every later update share one path.
 * ChannelTile::restate reads the open channel, the call and the voice join from the ChatStore each
 * time, so sync and hover changes can run it as often as they like. A left press starts a 500 ms
 * timer whose timeout opens the options menu and stops the release from tapping. Most setters run
 * only when the shown value changes, because restate runs on every store change and every hover.
 */
#include "channels/channel_rows.h"

#include "channels/sidebar_menus.h"
#include "common/accessibility.h"
#include "common/eliding_label.h"
#include "common/dialogs.h"
#include "common/overlay_host.h"
#include "common/theme.h"
#include "common/widgets.h"
#include "manage/manage_flows.h"
#include "manage/retention_labels.h"

#include "async.h"
#include "chat_store.h"
#include "voice_call.h"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QTimer>
#include <QToolButton>

namespace velmarth::screens {

namespace {

// The press timer's interval: holding the left button this long opens the options menu instead of
// tapping.
constexpr int kLongPressMs = 500;

// Letter spacing is absolute, in pixels. The category header asks for 11 px bold with 1.6 px
// between letters.
QFont spaced(qreal pixelSize, bool bold, qreal spacing)
{
    QFont font = monoFont(pixelSize, bold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
    return font;
}

// False while no server is open; otherwise the open server summary decides.
bool canManageOpenServer(const ChatStore& store) { return store.current && store.current->summary.canManage(); }

// Skips setText when nothing changed, so the label does no work when a restate leaves its text as
// it was.
void setTextIfChanged(QLabel* label, const QString& text)
{
    if (label->text() != text) label->setText(text);
}

}  // namespace

// Worked example: a voice channel "lobby" that the user is in gives "voice channel lobby, in
// call". The protected note is added only for text channels, and the retention phrase only when
// shownRetention gives a period.
QString spokenChannelName(const Channel& channel, bool inCall, bool connecting)
{
    QString name = (channel.isVoice() ? QStringLiteral("voice channel ") : QStringLiteral("channel ")) + channel.name;
    if (!channel.isVoice() && channel.isProtected) name += QStringLiteral(", protected");
    if (const std::optional<int64_t> period = shownRetention(channel.retentionSeconds))
        name += QStringLiteral(", messages disappear after ") + retentionLabel(*period);
    if (inCall) name += QStringLiteral(", in call");
    if (connecting) name += QStringLiteral(", connecting");
    return name;
}

// ---- category header ------------------------------------------------------

CategoryHeader::CategoryHeader(ChatStore& store, const Category& category, bool canManage, QWidget* parent)
    : QWidget(parent), store_(store), category_(category)
{
    // The id in the object name gives each header its own name to be found by.
    setObjectName(QStringLiteral("category-") + category.id);
    setFixedHeight(28);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 0, 6, 0);
    row->setSpacing(2);
    name_ = new ElidingLabel(this);
    name_->setFont(spaced(11, true, 1.6));
    setLabelColor(name_, palette::muted);
    row->addWidget(name_, 1);

    // Every value other than "rename" runs the delete flow.
    options_ = new MoreMenu(
        categoryMenuEntries(),
        [this](const QString& value) {
            if (value == QLatin1String("rename"))
                unawaited(renameCategoryFlow(this, store_, category_));
            else
                unawaited(deleteCategoryFlow(this, store_, category_));
        },
        QStringLiteral("Category options"), this);
    options_->setObjectName(QStringLiteral("categoryOptions"));
    options_->setFixedHeight(24);
    row->addWidget(options_);

    create_ = new QToolButton(this);
    create_->setObjectName(QStringLiteral("createChannelButton"));
    create_->setText(QStringLiteral("+"));
    create_->setFont(monoFont(16, true));
    setPlainToolTip(create_, QStringLiteral("Create channel"));
    create_->setAccessibleName(QStringLiteral("Create channel"));
    create_->setAutoRaise(true);
    create_->setCursor(Qt::PointingHandCursor);
    create_->setStyleSheet(QStringLiteral("QToolButton { color: %1; border: none; background: transparent; }"
                                          "QToolButton:hover { color: %2; }")
                               .arg(css(palette::muted), css(palette::accent)));
    // The dialog gets this category's id, unlike the sidebar menu's create entry, which passes
    // none.
    connect(create_, &QToolButton::clicked, this,
            [this] { unawaited(showCreateChannelDialog(this, store_, category_.id)); });
    row->addWidget(create_);
    // Only those who manage have something to do here: for the others the
    // header stays out of the keyboard's way.
    if (canManage)
        makeKeyboardItem(this,
                         {.role = QAccessible::ListItem, .openMenu = [this] { options_->open(); }, .group = parent});
    // The keyboard role set just above is fixed for this header's lifetime; sync only changes the
    // options and create button. This is why the sidebar builds a new header when the user's
    // rights change.
    sync(category, canManage);
}

// The name is shown in capitals with a trailing slash, so "general" shows as "GENERAL/". The
// canManage value is not stored and only sets the options menu and the create button.
void CategoryHeader::sync(const Category& category, bool canManage)
{
    category_ = category;
    name_->setFullText(category.name.toUpper() + QStringLiteral("/"));
    setAccessibleNameIfChanged(this, QStringLiteral("category ") + category.name);
    setAccessibleNameIfChanged(options_, QStringLiteral("Category options for ") + category.name);
    setAccessibleNameIfChanged(create_, QStringLiteral("Create channel in ") + category.name);
    options_->setWanted(canManage);
    // If hidden equals canManage, the button is in the wrong state, so only then is its visibility
    // changed.
    if (create_->isHidden() == canManage) create_->setVisible(canManage);
}

QString CategoryHeader::shownName() const { return name_->fullText(); }

// ---- channel row ----------------------------------------------------------

ChannelTile::ChannelTile(ChatStore& store, const Channel& channel, QWidget* parent)
    : QWidget(parent), store_(store), channel_(channel)
{
    setObjectName(QStringLiteral("channel-") + channel.id);
    setFixedHeight(30);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 0, 6, 0);
    row->setSpacing(0);
    // These labels start empty; restate fills them.
    tree_ = plainLabel(QString(), 13, palette::faint, false, this);
    kind_ = plainLabel(QString(), 13, palette::faint, false, this);
    name_ = new ElidingLabel(this);
    name_->setObjectName(QStringLiteral("channelName"));
    retention_ = plainLabel(QString(), 11, palette::amber, false, this);
    retention_->setObjectName(QStringLiteral("retentionMark"));
    retention_->setContentsMargins(6, 0, 0, 0);
    // The text is fixed here; restate only shows or hides the label.
    connecting_ = plainLabel(QStringLiteral("connecting…"), 11, palette::teal, false, this);
    connecting_->setObjectName(QStringLiteral("connectingMark"));
    connecting_->setContentsMargins(6, 0, 0, 0);
    options_ = new MoreMenu(
        channelMenuEntries(channel), [this](const QString& value) { choose(value); }, QStringLiteral("Channel options"),
        this);
    options_->setObjectName(QStringLiteral("channelOptions"));
    options_->setFixedHeight(24);
    row->addWidget(tree_);
    row->addWidget(kind_);
    row->addWidget(name_, 1);
    row->addWidget(retention_);
    row->addWidget(connecting_);
    row->addWidget(options_);

    // Single shot: one long press opens the menu once. The timeout sets longPressed_ before
    // opening the menu, so the release that follows does not tap.
    pressTimer_ = new QTimer(this);
    pressTimer_->setObjectName(QStringLiteral("longPressTimer"));
    pressTimer_->setSingleShot(true);
    pressTimer_->setInterval(kLongPressMs);
    connect(pressTimer_, &QTimer::timeout, this, [this] {
        longPressed_ = true;
        openOptionsMenu();
    });
    // Keyboard activation runs the same tap as a click. The empty tree mark here is replaced when
    // the sidebar calls sync with the row's real place.
    makeKeyboardItem(this, {.role = QAccessible::ListItem, .activate = [this] { tap(); }, .group = parent});
    sync(channel, QString());
}

bool ChannelTile::canManage() const { return canManageOpenServer(store_); }

void ChannelTile::sync(const Channel& channel, const QString& treeMark)
{
    // The channel is copied, so the tile keeps its own value between store updates.
    channel_ = channel;
    treeMark_ = treeMark;
    restate();
}

void ChannelTile::restate()
{
    // A row counts as selected when its channel is open or when it is the channel of the running
    // call. Both can be true for different rows at once.
    const bool open = store_.channel && store_.channel->id == channel_.id;
    const bool inCall = store_.call && store_.call->channelId() == channel_.id;
    const bool selected = open || inCall;
    // Only a change in selection needs a repaint from here, since paintEvent draws it. Hover
    // repaints come from enterEvent and leaveEvent.
    const bool repaint = selected != selected_;
    selected_ = selected;

    // A mark "├" shows as "├─ "; an empty mark hides the label altogether.
    setTextIfChanged(tree_, treeMark_.isEmpty() ? QString() : treeMark_ + QStringLiteral("─ "));
    if (tree_->isHidden() == !treeMark_.isEmpty()) tree_->setVisible(!treeMark_.isEmpty());
    if (channel_.isVoice()) {
        // Filled circle while the user is in this voice channel's call, open circle otherwise.
        setTextIfChanged(kind_, inCall ? QStringLiteral("◉ ") : QStringLiteral("○ "));
        setLabelColor(kind_, palette::teal);
    } else {
        setTextIfChanged(kind_, QStringLiteral("# "));
        setLabelColor(kind_, palette::faint);
    }
    name_->setFullText(channel_.name);
    // Bold and the full text colour only for the selected row.
    name_->setFont(monoFont(13, selected));
    setLabelColor(name_, selected ? palette::text : palette::muted);

    // The mark and its tool tip are both set or both cleared, so a removed retention period leaves
    // no old tool tip behind.
    const std::optional<int64_t> period = shownRetention(channel_.retentionSeconds);
    if (period) {
        setTextIfChanged(retention_, QStringLiteral("⏱") + retentionShort(*period));
        setPlainToolTip(retention_, QStringLiteral("Messages here disappear after ") + retentionLabel(*period));
    } else {
        setTextIfChanged(retention_, QString());
        setPlainToolTip(retention_, QString());
    }
    // Shown only when a period exists, with the same guard against changing visibility to what it
    // already is.
    if (retention_->isHidden() == period.has_value()) retention_->setVisible(period.has_value());
    const bool joining = connecting();
    if (connecting_->isHidden() == joining) connecting_->setVisible(joining);

    // The entries are rebuilt from the current channel on each restate.
    options_->setEntries(channelMenuEntries(channel_));
    const bool manage = canManage();
    // The options button is wanted only by those who manage, and even then only while the row is
    // hovered or selected.
    options_->setWanted(manage && (hovered_ || selected_));
    setAccessibleNameIfChanged(options_, QStringLiteral("Channel options for ") + channel_.name);
    // The menu key opens what a right click opens: nothing for members. Set
    // only on a change: a tap can land here while its action still runs.
    if (manage != menuKey_) {
        menuKey_ = manage;
        // For members the menu action is null, so the menu key does nothing.
        setItemActions(
            this, [this] { tap(); }, manage ? std::function<void()>([this] { openOptionsMenu(); }) : nullptr);
    }
    setAccessibleNameIfChanged(this, spokenChannelName(channel_, inCall, joining));
    setItemState(this, ItemState::Selected, selected);
    setItemState(this, ItemState::Busy, joining);
    if (repaint) QWidget::update();
}

QString ChannelTile::shownName() const { return name_->fullText(); }

// Reads as empty whenever the mark is hidden, whatever text the label holds.
QString ChannelTile::retentionMark() const { return retention_->isHidden() ? QString() : retention_->text(); }

// True only while the store is joining voice in this channel.
bool ChannelTile::connecting() const { return store_.joiningVoice && *store_.joiningVoice == channel_.id; }

void ChannelTile::enterEvent(QEnterEvent* event)
{
    // hovered_ feeds restate's choice of whether the options button is wanted; the update repaints
    // the hover fill.
    QWidget::enterEvent(event);
    hovered_ = true;
    restate();
    QWidget::update();
}

void ChannelTile::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    hovered_ = false;
    // Stopping the timer here means a press that leaves the tile never opens the menu.
    pressTimer_->stop();
    restate();
    QWidget::update();
}

void ChannelTile::mousePressEvent(QMouseEvent* event)
{
    // Other buttons go to the base class; a right click arrives through contextMenuEvent.
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    // Cleared at each press, so a long press before this one cannot block this tap.
    longPressed_ = false;
    // For everyone: a long press is never a tap, even where it opens nothing.
    pressTimer_->start();
    event->accept();
}

void ChannelTile::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    pressTimer_->stop();
    event->accept();
    // Taps only when no long press fired and the release is still inside the tile, so dragging out
    // of the row cancels the tap.
    if (!longPressed_ && rect().contains(event->position().toPoint())) tap();
    // Reset in both cases, so the next press starts clean.
    longPressed_ = false;
}

// A right click and a long press reach the same menu, which opens nothing for members.
void ChannelTile::contextMenuEvent(QContextMenuEvent* event)
{
    event->accept();
    openOptionsMenu();
}

void ChannelTile::openOptionsMenu()
{
    // Members get no menu from a long press, a right click or the menu key.
    if (!canManage()) return;
    // Closes any earlier popup so that at most one is open. pressMenu_ is a QPointer and reads
    // null once that menu is gone.
    if (pressMenu_) pressMenu_->close();
    // Placed under the tile, 24 px in from its left edge.
    pressMenu_ = popupEntries(this, channelMenuEntries(channel_), mapToGlobal(QPoint(24, height())),
                              [this](const QString& value) { choose(value); });
}

// Unknown values fall through to the delete flow, as in the category menu.
void ChannelTile::choose(const QString& value)
{
    if (value == QLatin1String("rename"))
        unawaited(renameChannelFlow(this, store_, channel_));
    else if (value == QLatin1String("timer"))
        unawaited(retentionFlow(this, store_, channel_));
    else if (value == QLatin1String("protect"))
        unawaited(protectFlow(this, store_, channel_));
    else
        unawaited(deleteChannelFlow(this, store_, channel_));
}

void ChannelTile::tap()
{
    // The store pointer and a copy of the channel go into the lambdas, not this, because refresh
    // can delete this tile while the join or select is still running.
    ChatStore* store = &store_;
    const Channel channel = channel_;
    if (channel.isVoice()) {
        // Voice channels join the call and stay in the drawer; failures show on this row.
        unawaited(runGuarded(this, [store, channel]() { return store->joinVoice(channel); }));
        return;
    }
    // In the narrow layout the sidebar sits in a drawer, and closing it takes
    // this row with it: failures then show on the window's host.
    QWidget* context = this;
    if (OverlayHost* host = OverlayHost::of(this); host && host->drawer()) {
        context = host;
        host->closeDrawer();
    }
    unawaited(runGuarded(context, [store, channel]() { return store->selectChannel(channel); }));
}

// Hover and selection share one fill, and selection adds a 2 px accent stripe at the left edge.
void ChannelTile::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (selected_ || hovered_) painter.fillRect(rect(), QColor::fromRgb(palette::hover));
    if (selected_) painter.fillRect(QRect(0, 0, 2, height()), QColor::fromRgb(palette::accent));
}

}  // namespace velmarth::screens
