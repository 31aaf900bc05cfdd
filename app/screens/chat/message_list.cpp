/*
 * Shows one channel's messages in a `QListView` whose model rows are day rules and messages,
 * painted and measured by `MessageDelegate`. Only a window of the newest messages is modelled;
 * scrolling within a viewport of the top grows it by `kWindowStep`, keeping the distance from the
 * bottom. Content shorter than the viewport is pinned to the bottom with a top margin. The hovered
 * row gets a bar of action buttons and a `SelectableText` over its text, rebuilt when their
 * signatures change and moved on scroll and resize. The keyboard moves only between message rows,
 * while menus, long presses and image clicks start the message flows without awaiting them.
 */
#include "chat/message_list.h"

#include "async.h"
#include "chat/chat_rules.h"
#include "chat/message_flows.h"
#include "chat/message_text_layout.h"
#include "chat/selectable_text.h"
#include "common/accessibility.h"
#include "common/guarded.h"
#include "common/theme.h"
#include "images/image_view.h"
#include "chat_store.h"

#include <QAccessible>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScrollBar>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <functional>

namespace velmarth::screens {

using namespace message_text;

namespace {

// A magnifier with a plus: Qt has no zoom-in shape of its own.
const QCursor& zoomInCursor()
{
    // Built once at double pixel ratio for sharp high-DPI edges. A thick black stroke under a thin
    // white one keeps it visible on any background, and the hotspot is the lens centre (10,10).
    static const QCursor cursor = [] {
        const qreal ratio = 2;
        QPixmap pixmap(QSize(24, 24) * ratio);
        pixmap.setDevicePixelRatio(ratio);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        for (const auto& [color, width] : {std::pair{QColor(Qt::black), 3.5}, std::pair{QColor(Qt::white), 1.6}}) {
            p.setPen(QPen(color, width, Qt::SolidLine, Qt::RoundCap));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(QPointF(10, 10), 6.5, 6.5);
            p.drawLine(QPointF(15, 15), QPointF(21, 21));
            p.drawLine(QPointF(7, 10), QPointF(13, 10));
            p.drawLine(QPointF(10, 7), QPointF(10, 13));
        }
        return QCursor(pixmap, 10, 10);
    }();
    return cursor;
}

}  // namespace

MessageListView::MessageListView(ChatStore& store, QWidget* parent)
    : QListView(parent), store_(store), model_(new MessageListModel(this)), delegate_(new MessageDelegate(this))
{
    setObjectName(QStringLiteral("message-list"));
    setAccessibleName(QStringLiteral("messages"));
    setModel(model_);
    setItemDelegate(delegate_);
    // Rows differ in height, so scrolling is per pixel rather than per item.
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The keyboard's message is the current and selected one. Tab only: a
    // click on a message leaves the focus where it was (in the composer).
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setFocusPolicy(Qt::TabFocus);
    // Each row's own `sizeHint` is used, since rows differ in height.
    setUniformItemSizes(false);
    setResizeMode(QListView::Adjust);
    // Lays out every row in one pass, so `contentsSize()` is the full height right after
    // `doItemsLayout()`, as `alignToBottom` needs.
    setLayoutMode(QListView::SinglePass);
    setFrameShape(QFrame::NoFrame);
    // Tracking on both widgets makes moves without a pressed button reach `mouseMoveEvent`, which
    // drives hover.
    setMouseTracking(true);
    viewport()->setMouseTracking(true);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QListView { background: %1; border: none; }").arg(css(palette::surface)));
    verticalScrollBar()->setSingleStep(24);
    // `growing_` keeps a burst of scroll steps from queuing several grows; the zero-delay timer
    // runs `growWindow` after this step has finished.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        // Near the top: older messages get rows, after this scroll step.
        if (growing_ || value > viewport()->height()) return;
        growing_ = true;
        QTimer::singleShot(0, this, &MessageListView::growWindow);
    });
    // A changed row's cached height is dropped so its next `sizeHint` measures it again.
    connect(model_, &MessageListModel::rowChanged, this, [this](const QString& key) { delegate_->forget(key); });
    // Qt keeps its accessible items in step with the rows only while
    // assistive technology listens; in-process readers (tests) meet stale
    // items otherwise.
    auto refreshItems = [this] {
        // While assistive technology is active, Qt already sends these updates itself.
        if (QAccessible::isActive()) return;
        QAccessibleInterface* self = QAccessible::queryAccessibleInterface(this);
        if (QAccessibleTableInterface* table = self ? self->tableInterface() : nullptr) {
            QAccessibleTableModelChangeEvent reset(this, QAccessibleTableModelChangeEvent::ModelReset);
            table->modelChange(&reset);
        }
    };
    connect(model_, &QAbstractItemModel::rowsInserted, this, refreshItems);
    connect(model_, &QAbstractItemModel::rowsRemoved, this, refreshItems);
    // The keyboard's message went: its neighbour takes its place, never a day rule.
    connect(model_, &QAbstractItemModel::rowsRemoved, this, [this] {
        const QModelIndex current = currentIndex();
        const auto* row = model_->rowAt(current.row());
        if (!row || !row->isDay) return;
        const int next = nearestMessage(current.row());
        if (next >= 0) selectionModel()->setCurrentIndex(model_->index(next), QItemSelectionModel::ClearAndSelect);
    });
    // Started by a left press; stopped by moving more than 8 px, a release, leaving the viewport,
    // or a context menu. If it times out, the menu opens at the press point.
    longPress_ = new QTimer(this);
    longPress_->setSingleShot(true);
    longPress_->setInterval(500);
    connect(longPress_, &QTimer::timeout, this, [this] { openMenuAt(pressPos_); });
}

MessageListView::~MessageListView() = default;

// 0 means scrolled to the very bottom.
int MessageListView::distanceFromBottom() const
{
    const QScrollBar* bar = verticalScrollBar();
    return bar->maximum() - bar->value();
}

void MessageListView::scrollToBottomNow()
{
    QScrollBar* bar = verticalScrollBar();
    bar->setValue(bar->maximum());
}

// A new channel resets the model, height cache, hover, window size and anchor before the rows are
// filled.
void MessageListView::setMessages(const QString& channelId, const std::vector<Message>& messages)
{
    const bool newChannel = channelId != channelId_;
    if (newChannel) {
        channelId_ = channelId;
        model_->clear();
        delegate_->forgetAll();
        hoveredId_.clear();
        window_ = kWindowStep;
        firstId_.clear();
        // The store forgets failed fetches: a channel opened again asks
        // for those pictures once more.
        for (auto it = pictures_.begin(); it != pictures_.end();) {
            // An entry that is not loading and has no image is a failed fetch.
            if (!it->loading && it->image.isNull())
                it = pictures_.erase(it);
            else
                ++it;
        }
    }
    // A list at the bottom stays there; otherwise the distance from the bottom is restored after
    // the update.
    const bool bottom = newChannel || atBottom();
    const int distance = distanceFromBottom();
    // By default the window holds the newest `window_` messages: 500 messages with a window of 100
    // → from 400.
    size_t from = messages.size() > size_t(window_) ? messages.size() - size_t(window_) : 0;
    // The oldest shown message stays the oldest shown while it exists.
    if (!firstId_.isEmpty()) {
        // Searches back from the newest, at most `window_` + 256 messages. Example: window 100,
        // anchor at index 400 of 500, three new messages (503) → found at k = 103 → from 400, and
        // the window grows to 103 instead of dropping the oldest row.
        const size_t limit = std::min(messages.size(), size_t(window_) + 256);
        for (size_t k = 1; k <= limit; ++k) {
            if (messages[messages.size() - k].id == firstId_) {
                from = messages.size() - k;
                break;
            }
        }
    }
    window_ = int(messages.size() - from);
    if (window_ < kWindowStep) window_ = kWindowStep;
    // An empty list leaves no anchor.
    firstId_ = from < messages.size() ? messages[from].id : QString();
    model_->setMessages(messages, from);
    // Lay out now, not later: the place is restored against the new size.
    doItemsLayout();
    alignToBottom();
    updateGeometries();
    QScrollBar* bar = verticalScrollBar();
    bar->setValue(bottom ? bar->maximum() : std::max(0, bar->maximum() - distance));
    // A hovered message that left the model is no longer hovered.
    if (!hoveredId_.isEmpty() && model_->rowOf(hoveredId_) < 0) hoveredId_.clear();
    updateHoverBar();
    viewport()->update();
    // Another channel, or the first messages, under the keyboard.
    if (hasFocus() && !currentIndex().isValid()) {
        startOnScreen();
        tellCurrent();
    }
}

// Clears the flag first so later scrolls can queue again. It returns if there is nothing older, or
// if the user has scrolled away since. Clearing the anchor lets `setMessages` take the newest
// `window_` messages; its kept distance from the bottom holds the view still as older rows appear
// above.
void MessageListView::growWindow()
{
    growing_ = false;
    auto it = store_.messages.find(channelId_);
    if (it == store_.messages.end() || it->second.size() <= size_t(window_)) return;
    if (verticalScrollBar()->value() > viewport()->height()) return;
    window_ += kWindowStep;
    firstId_.clear();
    setMessages(channelId_, it->second);
}

// Clearing both signatures makes `updateHoverBar` rebuild the bar and live text for the new
// geometry.
void MessageListView::setCompact(bool compact)
{
    if (compact == compact_) return;
    const bool bottom = atBottom();
    compact_ = compact;
    delegate_->forgetAll();
    hoverBarFor_.clear();
    liveTextFor_.clear();
    doItemsLayout();
    alignToBottom();
    updateGeometries();
    if (bottom) scrollToBottomNow();
    updateHoverBar();
}

void MessageListView::resizeEvent(QResizeEvent* event)
{
    // Read before the base class resizes, while the old scroll range still holds.
    const bool bottom = atBottom();
    const int distance = distanceFromBottom();
    QListView::resizeEvent(event);
    doItemsLayout();
    alignToBottom();
    updateGeometries();
    QScrollBar* bar = verticalScrollBar();
    bar->setValue(bottom ? bar->maximum() : std::max(0, bar->maximum() - distance));
    placeHoverBar();
}

// Example: area 600, content 450 → margin 150, so rows sit at the bottom; content 800 → 0.
// Unchanged margins are not set again.
void MessageListView::alignToBottom()
{
    // The content's height does not depend on the viewport's: no feedback.
    const int area = contentsRect().height();
    const int top = std::max(0, area - contentsSize().height());
    if (top == topMargin_) return;
    topMargin_ = top;
    setViewportMargins(0, top, 0, 0);
}

// A scroll rechecks failed pictures and carries the hover widgets along with their row.
void MessageListView::scrollContentsBy(int dx, int dy)
{
    QListView::scrollContentsBy(dx, dy);
    forgetFailedPicturesOutOfView();
    placeHoverBar();
}

void MessageListView::forgetFailedPicturesOutOfView()
{
    // A failed picture is asked for again when its row comes back into view
    // (the store forgets failed fetches).
    bool anyFailed = false;
    // The row scan below runs only if some fetch has failed.
    for (const Picture& p : std::as_const(pictures_)) anyFailed = anyFailed || (!p.loading && p.image.isNull());
    if (!anyFailed) return;
    const int rows = model_->rowCount();
    // Rows under the top and bottom edges of the viewport. No row at the top starts from 0; no row
    // at the bottom runs to the last row.
    int first = indexAt(QPoint(1, 0)).row();
    int last = indexAt(QPoint(1, viewport()->height() - 1)).row();
    if (first < 0) first = 0;
    if (last < 0) last = rows - 1;
    QSet<QString> inView;
    for (int r = first; r <= last; ++r) {
        const auto* row = model_->rowAt(r);
        if (row && !row->isDay && row->message.image) inView.insert(row->message.image->attachment);
    }
    // Failed entries are dropped only for attachments out of view; rows on screen keep theirs.
    for (auto it = pictures_.begin(); it != pictures_.end();) {
        if (!it->loading && it->image.isNull() && !inView.contains(it.key()))
            it = pictures_.erase(it);
        else
            ++it;
    }
}

// `painting_` is true while the base class paints, which is when delegate calls happen; `painted`
// follows each paint, and `paintGeneration_` counts them.
void MessageListView::paintEvent(QPaintEvent* event)
{
    ++paintGeneration_;
    painting_ = true;
    QListView::paintEvent(event);
    painting_ = false;
    emit painted();
}

// Actions depend on the signed-in user's id (empty if none) and on whether the open channel's
// summary grants managing.
std::vector<std::pair<QString, QString>> MessageListView::actionsFor(const Message& message) const
{
    const auto summary = openSummary(store_);
    const QString me = store_.user ? store_.user->id : QString();
    return messageActions(message, me, summary && summary->canManage());
}

// Only the previous and the new hovered rows are repainted.
void MessageListView::setHovered(const QString& id)
{
    if (id == hoveredId_) return;
    const QString before = hoveredId_;
    hoveredId_ = id;
    for (const QString& key : {before, id}) {
        const int row = model_->rowOf(key);
        if (row >= 0) viewport()->update(visualRect(model_->index(row)));
    }
    updateHoverBar();
}

void MessageListView::updateHoverBar()
{
    // The bar's signature is the hovered id plus each action value, and empty when there are no
    // actions. The bar is rebuilt only when the signature changes.
    const int row = hoveredId_.isEmpty() ? -1 : model_->rowOf(hoveredId_);
    const auto* r = model_->rowAt(row);
    std::vector<std::pair<QString, QString>> actions;
    if (r && !r->isDay) actions = actionsFor(r->message);
    QString signature = hoveredId_;
    for (const auto& a : actions) signature += QLatin1Char('|') + a.first;
    if (actions.empty()) signature.clear();
    if (signature != hoverBarFor_) {
        // Later: this may run inside a click on one of its buttons.
        if (hoverBar_) {
            hoverBar_->hide();
            hoverBar_->deleteLater();
        }
        hoverBar_ = nullptr;
        hoverBarFor_ = signature;
        if (!actions.empty()) {
            auto* bar = new QFrame(viewport());
            bar->setObjectName(QStringLiteral("hover-bar"));
            bar->setStyleSheet(QStringLiteral("#hover-bar { background: %1; border: 1px solid %2; }")
                                   .arg(css(palette::raised), css(palette::outline)));
            auto* row = new QHBoxLayout(bar);
            row->setContentsMargins(4, 1, 4, 1);
            row->setSpacing(2);
            const QString id = hoveredId_;
            for (const auto& [value, label] : actions) {
                // Edit is muted, delete uses the error colour, and any other value is shown amber
                // as "report".
                const QRgb color = value == QLatin1String("edit")     ? palette::muted
                                   : value == QLatin1String("delete") ? palette::error
                                                                      : palette::amber;
                const QString text = value == QLatin1String("edit")     ? QStringLiteral("edit")
                                     : value == QLatin1String("delete") ? QStringLiteral("del")
                                                                        : QStringLiteral("report");
                auto* button = new QPushButton(text, bar);
                button->setObjectName(QStringLiteral("hover-") + value);
                setPlainToolTip(button, label);
                button->setAccessibleName(label);
                button->setFlat(true);
                // The mouse's; the keyboard has the message's menu (the bar
                // goes with the pointer, and would take the focus with it).
                button->setFocusPolicy(Qt::NoFocus);
                button->setCursor(Qt::PointingHandCursor);
                button->setFont(monoFont(12));
                button->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: none; "
                                                     "padding: 2px 6px; } QPushButton:hover { background: %2; }")
                                          .arg(css(color), css(palette::hover)));
                const QString actionValue = value;
                // Captures the id, not the row; the row is looked up again on click since the
                // model may have changed.
                connect(button, &QPushButton::clicked, this, [this, id, actionValue] {
                    const auto* current = model_->rowAt(model_->rowOf(id));
                    if (current && !current->isDay) runAction(actionValue, current->message);
                });
                row->addWidget(button);
            }
            hoverBar_ = bar;
            bar->show();
        }
    }
    // Includes the text, so an edited message gets a new live text widget; image rows get none.
    const QString textSignature =
        r && !r->isDay && !r->message.image ? hoveredId_ + QLatin1Char('|') + r->message.content : QString();
    if (textSignature != liveTextFor_) {
        if (liveText_) {
            liveText_->hide();
            liveText_->deleteLater();
        }
        liveText_ = nullptr;
        liveTextFor_ = textSignature;
        if (!textSignature.isEmpty()) {
            QPointer<MessageListView> self(this);
            // A long press on the live text opens the menu there; the `QPointer` covers a view
            // destroyed first.
            auto longPress = [self](QPoint at) {
                if (alive(self)) self->openMenuAt(at);
            };
            liveText_ = new SelectableText(r->message.content, longPress, viewport());
            liveText_->show();
        }
    }
    placeHoverBar();
}

// The live text is given the content box and its width so it wraps like the painted text. The bar
// sits 12 px inside the row's right edge, vertically centred, raised above its siblings.
void MessageListView::placeHoverBar()
{
    const int row = model_->rowOf(hoveredId_);
    if (row < 0) return;
    const QRect rect = visualRect(model_->index(row));
    if (liveText_) {
        const QRect content = delegate_->geometry(*model_->rowAt(row), rect).content;
        static_cast<SelectableText*>(liveText_.data())->setTextWidth(content.width());
        liveText_->setGeometry(content);
    }
    if (!hoverBar_) return;
    hoverBar_->adjustSize();
    const QSize size = hoverBar_->sizeHint();
    hoverBar_->setGeometry(rect.right() - 12 - size.width(), rect.center().y() - size.height() / 2, size.width(),
                           size.height());
    hoverBar_->raise();
}

// Any value other than edit or delete runs the report flow; each flow is started without awaiting
// it.
void MessageListView::runAction(const QString& value, const Message& message)
{
    if (value == QLatin1String("edit"))
        unawaited(editMessageFlow(this, store_, message), "editMessageFlow");
    else if (value == QLatin1String("delete"))
        unawaited(deleteMessageFlow(this, store_, message), "deleteMessageFlow");
    else
        unawaited(reportMessageFlow(this, store_, message), "reportMessageFlow");
}

// The pointer path: the row under the point, and no action pre-selected.
void MessageListView::openMenuAt(const QPoint& pos) { openMenuFor(indexAt(pos).row(), pos, false); }

void MessageListView::openMenuForCurrent()
{
    const int r = currentIndex().row();
    const auto* row = model_->rowAt(r);
    if (!row || row->isDay) return;
    scrollTo(currentIndex());
    // Below the first line of the message, where its text starts.
    const auto g = delegate_->geometry(*row, visualRect(currentIndex()));
    // The menu appears one line below the content's top, or at its bottom if the content is
    // shorter than a line.
    openMenuFor(r, QPoint(g.content.left(), g.content.top() + std::min(g.content.height(), lineHeight())), true);
}

QString MessageListView::currentId() const
{
    const auto* row = model_->rowAt(currentIndex().row());
    // Empty for day rows and when there is no current row.
    return row && !row->isDay ? row->key : QString();
}

// The menu frees itself on close; `popup` does not block, so the action handlers check the view
// and row again.
void MessageListView::openMenuFor(int r, const QPoint& pos, bool keyboard)
{
    const auto* row = model_->rowAt(r);
    if (!row || row->isDay) return;
    const auto actions = actionsFor(row->message);
    if (actions.empty()) return;
    // One menu at a time (a menu key may also arrive as a context menu event).
    for (QMenu* open : findChildren<QMenu*>(QStringLiteral("message-menu"), Qt::FindDirectChildrenOnly))
        if (open->isVisible()) return;
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("message-menu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const QString id = row->key;
    QPointer<MessageListView> self(this);
    for (const auto& [value, label] : actions) {
        QAction* action = menu->addAction(literalLabel(label));
        action->setObjectName(QStringLiteral("menu-") + value);
        const QString actionValue = value;
        connect(action, &QAction::triggered, this, [self, id, actionValue] {
            if (!alive(self)) return;
            // The tile may have gone while the menu was open.
            const auto* current = self->model_->rowAt(self->model_->rowOf(id));
            if (current && !current->isDay) self->runAction(actionValue, current->message);
        });
    }
    menu->popup(viewport()->mapToGlobal(pos));
    if (keyboard && !menu->actions().isEmpty()) menu->setActiveAction(menu->actions().constFirst());
}

void MessageListView::openCurrent()
{
    const auto* row = model_->rowAt(currentIndex().row());
    if (!row || row->isDay || !row->message.image) return;
    // As a click: only a picture that is there opens.
    const QImage* picture = this->picture(row->message.image->attachment);
    if (!picture || picture->isNull()) return;
    // Saving is not allowed in protected channels.
    const bool allowSave = !(store_.channel && store_.channel->isProtected);
    unawaited(showImageView(this, store_, *row->message.image, allowSave), "showImageView");
}

// First message row at or after `from`, else the nearest before it, else −1. Example: [day, msg,
// day], from 2 → none forward → back from 1 → 1.
int MessageListView::nearestMessage(int from) const
{
    const int rows = model_->rowCount();
    for (int r = std::max(0, from); r < rows; ++r)
        if (!model_->rowAt(r)->isDay) return r;
    for (int r = std::min(from, rows) - 1; r >= 0; --r)
        if (!model_->rowAt(r)->isDay) return r;
    return -1;
}

// Reports the current row to accessibility as focus, with the row number as the child.
void MessageListView::tellCurrent()
{
    const QModelIndex current = currentIndex();
    if (!current.isValid()) return;
    QAccessibleEvent event(this, QAccessible::Focus);
    event.setChild(current.row());
    notifyAccessibility(event);
}

// Moves only between message rows; with no target in that direction the current row stays.
QModelIndex MessageListView::moveCursor(CursorAction action, Qt::KeyboardModifiers)
{
    const int rows = model_->rowCount();
    if (rows == 0) return {};
    const QModelIndex current = currentIndex();
    auto message = [this, rows](int from, int step) {
        for (int r = from; r >= 0 && r < rows; r += step)
            if (!model_->rowAt(r)->isDay) return r;
        return -1;
    };
    // Without a current message the keyboard starts from the newest.
    if (!current.isValid()) return model_->index(std::max(0, message(rows - 1, -1)));
    const int at = current.row();
    int target = -1;
    switch (action) {
    case MoveUp:
    case MovePrevious:
        target = message(at - 1, -1);
        break;
    case MoveDown:
    case MoveNext:
        target = message(at + 1, 1);
        break;
    case MoveHome:
        target = message(0, 1);
        break;
    case MoveEnd:
        target = message(rows - 1, -1);
        break;
    case MovePageUp:
    // Looks a viewport height beyond the current row and takes the first message from there back
    // toward it. A result that is not strictly past the current row becomes a single step instead.
    // No row at that point means the first or last message.
    case MovePageDown: {
        // The message a page away, or the last one that way.
        const bool up = action == MovePageUp;
        const QRect rect = visualRect(current);
        const int y = up ? rect.top() - viewport()->height() : rect.bottom() + viewport()->height();
        const QModelIndex there = indexAt(QPoint(rect.center().x(), y));
        if (there.isValid()) target = up ? message(there.row(), 1) : message(there.row(), -1);
        if (target < 0 || (up ? target >= at : target <= at)) target = up ? message(at - 1, -1) : message(at + 1, 1);
        if (!there.isValid()) target = up ? message(0, 1) : message(rows - 1, -1);
        break;
    }
    default:
        break;
    }
    return target >= 0 ? model_->index(target) : current;
}

void MessageListView::currentChanged(const QModelIndex& current, const QModelIndex& previous)
{
    // Not QListView's: it tells assistive technology past the screens' notifier.
    // Scrolled to only for the keyboard: a neighbour taking the place of a
    // deleted message must not move a list read with the mouse.
    const bool scroll = hasAutoScroll();
    // Auto-scroll is switched off for the base call while the list lacks focus, then restored.
    setAutoScroll(scroll && hasFocus());
    QAbstractItemView::currentChanged(current, previous);
    setAutoScroll(scroll);
    // `quietCurrent_` silences the change `startOnScreen` makes; its callers announce the row once
    // themselves.
    if (current.isValid() && hasFocus() && !quietCurrent_) tellCurrent();
}

void MessageListView::focusInEvent(QFocusEvent* event)
{
    startOnScreen();
    QListView::focusInEvent(event);
    tellCurrent();
}

void MessageListView::startOnScreen()
{
    // The keyboard starts on what is on screen: the message it was on, or the
    // newest one in view.
    const QRect area = viewport()->rect();
    const QModelIndex current = currentIndex();
    const auto* row = model_->rowAt(current.row());
    // Kept only if the current row is a message that is at least partly on screen.
    if (!row || row->isDay || !area.intersects(visualRect(current))) {
        int target = -1;
        // Walks from newest to oldest. The newest message starting above the viewport's bottom is
        // the fallback; the first one ending inside the view wins. The walk stops once rows lie
        // above the view.
        for (int r = model_->rowCount() - 1; r >= 0; --r) {
            if (model_->rowAt(r)->isDay) continue;
            const QRect rect = visualRect(model_->index(r));
            if (rect.top() < area.bottom() && target < 0) target = r;
            if (area.intersects(rect) && rect.bottom() <= area.bottom()) {
                target = r;
                break;
            }
            if (rect.bottom() < area.top()) break;
        }
        if (target >= 0) {
            quietCurrent_ = true;
            selectionModel()->setCurrentIndex(model_->index(target), QItemSelectionModel::ClearAndSelect);
            quietCurrent_ = false;
        }
    }
}

void MessageListView::focusOutEvent(QFocusEvent* event)
{
    QListView::focusOutEvent(event);
    viewport()->update();
}

// Left empty so typing does not move the current row.
void MessageListView::keyboardSearch(const QString&)
{
    // Typed letters do not jump around the conversation.
}

void MessageListView::keyPressEvent(QKeyEvent* event)
{
    // The keypad flag is dropped so keypad Enter matches Enter.
    const auto mods = event->modifiers() & ~Qt::KeypadModifier;
    const int key = event->key();
    // The Menu key, or Shift+F10, opens the current message's menu.
    if ((key == Qt::Key_Menu && mods == Qt::NoModifier) || (key == Qt::Key_F10 && mods == Qt::ShiftModifier)) {
        openMenuForCurrent();
        event->accept();
        return;
    }
    if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) && mods == Qt::NoModifier) {
        openCurrent();
        event->accept();
        return;
    }
    QListView::keyPressEvent(event);
}

void MessageListView::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint pos = event->position().toPoint();
    // Movement beyond 8 px (Manhattan) cancels the long press.
    if (longPress_->isActive() && (pos - pressPos_).manhattanLength() > 8) longPress_->stop();
    const auto* row = model_->rowAt(indexAt(pos).row());
    setHovered(row && !row->isDay ? row->key : QString());
    bool overPicture = false;
    if (row && !row->isDay && row->message.image) {
        const auto g = delegate_->geometry(*row, visualRect(indexAt(pos)));
        const QImage* picture = this->picture(row->message.image->attachment);
        // The zoom cursor shows only over a loaded picture's box.
        overPicture = g.content.contains(pos) && picture && !picture->isNull();
    }
    if (overPicture)
        viewport()->setCursor(zoomInCursor());
    else
        viewport()->unsetCursor();
    QListView::mouseMoveEvent(event);
}

void MessageListView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        pressPos_ = event->position().toPoint();
        longPress_->start();
    }
    QListView::mousePressEvent(event);
}

void MessageListView::mouseReleaseEvent(QMouseEvent* event)
{
    // A click counts as short only if the long-press timer was still running; once the menu has
    // opened, the release does nothing more.
    const bool wasShort = longPress_->isActive();
    longPress_->stop();
    QListView::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton || !wasShort) return;
    const QPoint pos = event->position().toPoint();
    const QModelIndex at = indexAt(pos);
    const auto* row = model_->rowAt(at.row());
    if (!row || row->isDay || !row->message.image) return;
    const auto g = delegate_->geometry(*row, visualRect(at));
    const QImage* picture = this->picture(row->message.image->attachment);
    // As in `openCurrent`, only a loaded picture opens, and only when the click is inside its box.
    if (!g.content.contains(pos) || !picture || picture->isNull()) return;
    const bool allowSave = !(store_.channel && store_.channel->isProtected);
    unawaited(showImageView(this, store_, *row->message.image, allowSave), "showImageView");
}

bool MessageListView::viewportEvent(QEvent* event)
{
    const bool handled = QListView::viewportEvent(event);
    if (event->type() != QEvent::Leave) return handled;
    // Leaving the viewport cancels a pending long press.
    longPress_->stop();
    // The pointer went onto the hover bar: the row stays hovered.
    if (hoverBar_ && hoverBar_->underMouse()) return handled;
    setHovered(QString());
    return handled;
}

void MessageListView::contextMenuEvent(QContextMenuEvent* event)
{
    longPress_->stop();
    // A keyboard request uses the current message; a pointer request uses the row under the global
    // position, mapped to viewport coordinates.
    if (event->reason() == QContextMenuEvent::Keyboard)
        openMenuForCurrent();
    else
        openMenuAt(viewport()->mapFromGlobal(event->globalPos()));
}

}  // namespace velmarth::screens
