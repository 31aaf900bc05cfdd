#include "screens/chat/message_list.h"

#include "async.h"
#include "images/prepare_image.h"
#include "screens/chat/chat_rules.h"
#include "screens/chat/message_flows.h"
#include "screens/common/accessibility.h"
#include "screens/common/guarded.h"
#include "screens/common/theme.h"
#include "screens/images/image_view.h"
#include "store/chat_store.h"

#include <QAccessible>
#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QCoro/QCoroFuture>
#include <QHBoxLayout>
#include <QImageReader>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScrollBar>
#include <QSet>
#include <QTextLayout>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <functional>
#include <cmath>

namespace velmarth::screens {

namespace {

constexpr int kDayRuleHeight = 32;
constexpr int kSide = 12;  // left and right padding of a row
constexpr int kTimeWidth = 48;
constexpr int kAuthorWidth = 120;
constexpr int kGap = 8;
constexpr qreal kTextSize = 13;
constexpr qreal kTimeSize = 12.5;
constexpr int kImagePad = 4;
constexpr int kBottomPad = 2;
constexpr int kCompactIndent = 10;  // from the rule to the text
constexpr int64_t kInlineDecodeBytes = int64_t{64} * 1024 * 1024;

const QString kSeparator = QStringLiteral("\u2502");
const QString kEdited = QStringLiteral("  ~edited");

int lineHeight()
{
    static const int h = std::max(QFontMetrics(monoFont(kTextSize)).height(), int(std::lround(kTextSize * 1.45)));
    return h;
}

// Lays the text out at `width`; calls `line(l, y)` per line. Returns the
// height and the width of the last line.
template <typename F>
std::pair<int, qreal> layoutText(QTextLayout& layout, int width, F&& line)
{
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int y = 0;
    qreal last = 0;
    const int lh = lineHeight();
    for (;;) {
        QTextLine l = layout.createLine();
        if (!l.isValid()) break;
        l.setLineWidth(width);
        line(l, y);
        last = l.naturalTextWidth();
        y += lh;
    }
    layout.endLayout();
    return {std::max(y, lh), last};
}

QString authorName(const Message& m)
{
    return m.authorUsername.isEmpty() ? QStringLiteral("someone") : m.authorUsername;
}

// A magnifier with a plus: Qt has no zoom-in shape of its own.
const QCursor& zoomInCursor()
{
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

void placeLine(QTextLine& l, int y) { l.setPosition(QPointF(0, y + (lineHeight() - l.height()) / 2)); }

// The hovered message's text, laid out and drawn exactly as the delegate
// draws it, but selectable with the mouse and copied with the copy key.
class SelectableText : public QWidget {
public:
    // `longPress` gets the place of a long press, in the parent's coordinates:
    // the text takes the press, and the menu must still open.
    SelectableText(const QString& text, std::function<void(QPoint)> longPress, QWidget* parent)
        : QWidget(parent), text_(text), longPress_(std::move(longPress))
    {
        hold_.setSingleShot(true);
        hold_.setInterval(500);
        QObject::connect(&hold_, &QTimer::timeout, this, [this] {
            if (longPress_) longPress_(mapToParent(pressAt_));
        });
        setObjectName(QStringLiteral("message-text"));
        setAccessibleName(text);
        setCursor(Qt::IBeamCursor);
        setFocusPolicy(Qt::ClickFocus);
        QString shown = text;
        shown.replace(QLatin1Char('\n'), QChar::LineSeparator);  // one for one: positions match the text
        layout_.setText(shown);
        layout_.setFont(monoFont(kTextSize));
    }
    void setTextWidth(int width)
    {
        if (width == width_) return;
        width_ = width;
        layoutText(layout_, width_, placeLine);
        update();
    }
    QString selectedText() const
    {
        if (anchor_ < 0 || anchor_ == cursor_) return {};
        const auto [a, b] = std::minmax(anchor_, cursor_);
        return text_.mid(a, b - a);
    }
    void select(int from, int to)
    {
        anchor_ = from;
        cursor_ = to;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setPen(QColor(palette::text));
        QList<QTextLayout::FormatRange> selection;
        if (anchor_ >= 0 && anchor_ != cursor_) {
            QTextLayout::FormatRange range;
            range.start = std::min(anchor_, cursor_);
            range.length = std::abs(cursor_ - anchor_);
            range.format.setBackground(QColor(palette::outline));
            range.format.setForeground(QColor(palette::text));
            selection << range;
        }
        layout_.draw(&painter, QPointF(0, 0), selection);
    }
    void mousePressEvent(QMouseEvent* event) override
    {
        if (event->button() != Qt::LeftButton) return event->ignore();
        pressAt_ = event->position().toPoint();
        hold_.start();
        anchor_ = cursor_ = hit(event->position().toPoint());
        update();
    }
    void mouseMoveEvent(QMouseEvent* event) override
    {
        if (!(event->buttons() & Qt::LeftButton)) return event->ignore();
        // Selecting, not holding.
        if ((event->position().toPoint() - pressAt_).manhattanLength() > 8) hold_.stop();
        cursor_ = hit(event->position().toPoint());
        update();
    }
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        hold_.stop();
        if (event->button() != Qt::LeftButton) return event->ignore();
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (!selectedText().isEmpty() && clipboard->supportsSelection())
            clipboard->setText(selectedText(), QClipboard::Selection);
    }
    void mouseDoubleClickEvent(QMouseEvent*) override { select(0, int(text_.size())); }
    void keyPressEvent(QKeyEvent* event) override
    {
        if (event->matches(QKeySequence::Copy) && !selectedText().isEmpty())
            QGuiApplication::clipboard()->setText(selectedText());
        else if (event->matches(QKeySequence::SelectAll))
            select(0, int(text_.size()));
        else
            event->ignore();
    }

private:
    int hit(const QPoint& pos) const
    {
        const int lines = layout_.lineCount();
        for (int i = 0; i < lines; ++i) {
            const QTextLine line = layout_.lineAt(i);
            if (pos.y() < int(line.y()) + lineHeight() || i == lines - 1) return line.xToCursor(pos.x());
        }
        return 0;
    }
    QString text_;
    std::function<void(QPoint)> longPress_;
    QTimer hold_;
    QPoint pressAt_;
    QTextLayout layout_;
    int width_ = -1;
    int anchor_ = -1;
    int cursor_ = -1;
};

}  // namespace

// ---- model ------------------------------------------------------------------

MessageListModel::MessageListModel(QObject* parent) : QAbstractListModel(parent) {}

qint64 MessageListModel::dayOf(UtcTime time) const
{
    auto it = dayCache_.constFind(time.micros());
    if (it != dayCache_.constEnd()) return *it;
    const qint64 day = time.toDateTime().toLocalTime().date().toJulianDay();
    dayCache_.insert(time.micros(), day);
    return day;
}

namespace {
struct NewRow {
    QString key;
    bool isDay;
    qint64 day;
    const Message* message;
    bool showHeader;
};

bool sameRow(const MessageListModel::Row& row, const NewRow& next)
{
    if (row.isDay != next.isDay) return false;
    if (row.isDay) return row.day == next.day;
    return row.showHeader == next.showHeader && row.message == *next.message;
}
}  // namespace

void MessageListModel::setMessages(const std::vector<Message>& messages, size_t from)
{
    from = std::min(from, messages.size());
    std::vector<NewRow> next;
    next.reserve(messages.size() - from + (messages.size() - from) / 8 + 1);
    const Message* previous = from > 0 ? &messages[from - 1] : nullptr;
    qint64 previousDay = previous ? dayOf(previous->createdAt) : 0;
    for (size_t k = from; k < messages.size(); ++k) {
        const Message& m = messages[k];
        const qint64 day = dayOf(m.createdAt);
        const bool newDay = !previous || day != previousDay;
        // Keyed by the message it heads: one day can come round twice when
        // clocks disagree (own messages carry the local one).
        if (newDay) next.push_back({QStringLiteral("day:") + m.id, true, day, &m, false});
        const bool grouped = isGrouped(previous, m, newDay);
        next.push_back({m.id, false, day, &m, !grouped});
        previous = &m;
        previousDay = day;
    }
    // The update below needs every key once, whatever the messages hold.
    QSet<QString> seen;
    seen.reserve(int(next.size()));
    for (NewRow& n : next) {
        if (seen.contains(n.key)) {
            const QString base = n.key;
            for (int copy = 2; seen.contains(n.key); ++copy) n.key = base + QLatin1Char('#') + QString::number(copy);
        }
        seen.insert(n.key);
    }

    auto makeRow = [](const NewRow& n) {
        Row row;
        row.key = n.key;
        row.isDay = n.isDay;
        if (n.isDay) {
            row.day = n.day;
            row.dayText = dayRuleText(n.message->createdAt, QTimeZone::systemTimeZone());
        } else {
            row.message = *n.message;
            row.showHeader = n.showHeader;
        }
        return row;
    };
    auto update = [this](int i, const NewRow& n) {
        Row& row = rows_[size_t(i)];
        if (sameRow(row, n)) return;
        if (row.isDay) {
            row.day = n.day;
            row.dayText = dayRuleText(n.message->createdAt, QTimeZone::systemTimeZone());
        } else {
            row.message = *n.message;
            row.showHeader = n.showHeader;
        }
        emit rowChanged(row.key);
        const QModelIndex at = index(i);
        emit dataChanged(at, at);
    };
    auto insertRun = [this, &next, &makeRow](int at, int from, int count) {
        beginInsertRows({}, at, at + count - 1);
        std::vector<Row> added;
        added.reserve(size_t(count));
        for (int k = 0; k < count; ++k) added.push_back(makeRow(next[size_t(from + k)]));
        rows_.insert(rows_.begin() + at, std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
        reindex(at);
        endInsertRows();
    };

    // The common case: the rows so far are a prefix of the new ones.
    size_t p = 0;
    while (p < rows_.size() && p < next.size() && rows_[p].key == next[p].key) {
        update(int(p), next[p]);
        ++p;
    }
    if (p == rows_.size()) {
        if (p < next.size()) insertRun(int(p), int(p), int(next.size() - p));
        return;
    }

    // Otherwise: remove what went, then insert and update by id.
    QHash<QString, int> nextIndex;
    nextIndex.reserve(int(next.size() - p));
    for (size_t i = p; i < next.size(); ++i) nextIndex.insert(next[i].key, int(i));
    for (int i = int(rows_.size()) - 1; i >= int(p);) {
        if (nextIndex.contains(rows_[size_t(i)].key)) {
            --i;
            continue;
        }
        int first = i;
        while (first - 1 >= int(p) && !nextIndex.contains(rows_[size_t(first - 1)].key)) --first;
        beginRemoveRows({}, first, i);
        for (int k = first; k <= i; ++k) index_.remove(rows_[size_t(k)].key);
        rows_.erase(rows_.begin() + first, rows_.begin() + i + 1);
        reindex(first);
        endRemoveRows();
        i = first - 1;
    }
    // What is left must keep its order; a reordered list is replaced row by
    // row (still without a reset).
    int last = -1;
    bool ordered = true;
    for (size_t i = p; i < rows_.size(); ++i) {
        const int at = nextIndex.value(rows_[i].key);
        if (at < last) {
            ordered = false;
            break;
        }
        last = at;
    }
    if (!ordered) {
        beginRemoveRows({}, int(p), int(rows_.size()) - 1);
        for (size_t k = p; k < rows_.size(); ++k) index_.remove(rows_[k].key);
        rows_.erase(rows_.begin() + std::ptrdiff_t(p), rows_.end());
        endRemoveRows();
    }
    for (size_t i = p; i < next.size();) {
        if (i < rows_.size() && rows_[i].key == next[i].key) {
            update(int(i), next[i]);
            ++i;
            continue;
        }
        size_t end = i;
        while (end < next.size() && !index_.contains(next[end].key)) ++end;
        insertRun(int(i), int(i), int(end - i));
        i = end;
    }
}

void MessageListModel::clear()
{
    if (rows_.empty()) return;
    beginRemoveRows({}, 0, int(rows_.size()) - 1);
    rows_.clear();
    index_.clear();
    endRemoveRows();
}

void MessageListModel::reindex(int from)
{
    for (size_t i = size_t(from); i < rows_.size(); ++i) index_.insert(rows_[i].key, int(i));
}

int MessageListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

const MessageListModel::Row* MessageListModel::rowAt(int row) const
{
    if (row < 0 || size_t(row) >= rows_.size()) return nullptr;
    return &rows_[size_t(row)];
}

int MessageListModel::rowOf(const QString& key) const { return index_.value(key, -1); }

QVariant MessageListModel::data(const QModelIndex& index, int role) const
{
    const Row* row = rowAt(index.row());
    if (!row) return {};
    const Message& m = row->message;
    const QString text = m.image ? QStringLiteral("[image]") : m.content;
    switch (role) {
    case Qt::DisplayRole:
        return row->isDay ? row->dayText : text;
    case Qt::AccessibleTextRole:
        return row->isDay ? row->dayText : spokenMessage(m);
    case IdRole:
        return row->key;
    case KindRole:
        return row->isDay ? QStringLiteral("day") : QStringLiteral("message");
    case AuthorRole:
        return row->isDay ? QVariant() : QVariant(authorName(m));
    case TimeRole:
        return row->isDay ? QVariant() : QVariant(timeText(m.createdAt));
    case TextRole:
        return row->isDay ? QVariant() : QVariant(text);
    case ShowHeaderRole:
        return row->showHeader;
    case DayTextRole:
        return row->isDay ? QVariant(row->dayText) : QVariant();
    default:
        return {};
    }
}

Qt::ItemFlags MessageListModel::flags(const QModelIndex& index) const
{
    const Row* row = rowAt(index.row());
    if (!row) return Qt::NoItemFlags;
    if (row->isDay) return Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
    return QAbstractListModel::flags(index);
}

QHash<int, QByteArray> MessageListModel::roleNames() const
{
    auto names = QAbstractListModel::roleNames();
    names.insert(IdRole, "id");
    names.insert(KindRole, "kind");
    names.insert(AuthorRole, "author");
    names.insert(TimeRole, "time");
    names.insert(TextRole, "text");
    names.insert(ShowHeaderRole, "showHeader");
    names.insert(DayTextRole, "dayText");
    return names;
}

// ---- delegate ---------------------------------------------------------------

MessageDelegate::MessageDelegate(MessageListView* view) : QStyledItemDelegate(view), view_(view) {}

int MessageDelegate::contentWidth(int rowWidth) const
{
    if (view_->compact()) return std::max(40, rowWidth - 2 * kSide - 1 - kCompactIndent);
    return std::max(40, rowWidth - 2 * kSide - kTimeWidth - kAuthorWidth - 3 * kGap
                            - QFontMetrics(monoFont(kTextSize)).horizontalAdvance(kSeparator));
}

int MessageDelegate::textHeight(const QString& text, bool edited, int width) const
{
    static const QFont font = monoFont(kTextSize);
    static const QFontMetrics fm(font);
    static const int editedWidth = QFontMetrics(monoFont(11)).horizontalAdvance(kEdited);
    const int lh = lineHeight();
    if (!text.contains(QLatin1Char('\n'))) {
        // Most messages are one line: no layout needed.
        const int w = fm.horizontalAdvance(text);
        if (w + (edited ? editedWidth : 0) <= width) return lh;
        if (w <= width) return 2 * lh;
    }
    QString shown = text;
    shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(shown, font);
    auto [height, last] = layoutText(layout, width, [](QTextLine&, int) {});
    if (edited && last + editedWidth > width) height += lh;
    return height;
}

MessageDelegate::Geometry MessageDelegate::geometry(const MessageListModel::Row& row, const QRect& rect) const
{
    Geometry g;
    const Message& m = row.message;
    const bool compact = view_->compact();
    const int top = rect.top() + (row.showHeader ? (compact ? 10 : 6) : 1);
    const int cw = contentWidth(rect.width());
    int contentH = 0;
    if (m.image) {
        const QSize box = inlineImageSize(m.image->width, m.image->height);
        contentH = box.height() + 2 * kImagePad;
    }
    const int lh = lineHeight();
    if (compact) {
        int y = top;
        if (row.showHeader) {
            g.author = QRect(rect.left() + kSide, y, rect.width() - 2 * kSide, lh);
            y += lh;
        }
        const int x = rect.left() + kSide + 1 + kCompactIndent;
        if (m.image) {
            const QSize box = inlineImageSize(m.image->width, m.image->height);
            g.content = QRect(x, y + kImagePad, box.width(), box.height());
        } else {
            g.content = QRect(x, y, cw, textHeight(m.content, m.edited, cw));
        }
        const int bottom = m.image ? g.content.bottom() + kImagePad : g.content.bottom();
        g.rule = QRect(rect.left() + kSide, y, 1, bottom - y + 1);
        return g;
    }
    int x = rect.left() + kSide;
    g.time = QRect(x, top, kTimeWidth, lh);
    x += kTimeWidth + kGap;
    g.author = QRect(x, top, kAuthorWidth, lh);
    x += kAuthorWidth + kGap;
    const int sepW = QFontMetrics(monoFont(kTextSize)).horizontalAdvance(kSeparator);
    g.rule = QRect(x, top, sepW, lh);
    x += sepW + kGap;
    if (m.image) {
        const QSize box = inlineImageSize(m.image->width, m.image->height);
        g.content = QRect(x, top + kImagePad, box.width(), box.height());
    } else {
        g.content = QRect(x, top, cw, textHeight(m.content, m.edited, cw));
    }
    (void)contentH;
    return g;
}

QSize MessageDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const
{
    const auto* row = view_->messages()->rowAt(index.row());
    const int width = view_->viewport()->width();
    if (!row) return {width, 0};
    if (row->isDay) return {width, kDayRuleHeight};
    const bool compact = view_->compact();
    auto it = heights_.constFind(row->key);
    if (it != heights_.constEnd() && it->width == width && it->compact == compact) return {width, it->height};
    const Geometry g = geometry(*row, QRect(0, 0, width, 0));
    int bottom = row->message.image ? g.content.bottom() + 1 + kImagePad : g.content.bottom() + 1;
    if (!compact) bottom = std::max(bottom, g.time.bottom() + 1);
    const int height = bottom + kBottomPad;
    heights_.insert(row->key, {width, compact, height});
    return {width, height};
}

void MessageDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const auto* row = view_->messages()->rowAt(index.row());
    if (!row) return;
    const QRect rect = option.rect;
    painter->save();
    if (row->isDay) {
        const QFont font = monoFont(11.5);
        painter->setFont(font);
        const QFontMetrics fm(font);
        const int tw = fm.horizontalAdvance(row->dayText);
        const int cx = rect.center().x();
        const int cy = rect.center().y();
        const QRect textRect(cx - tw / 2 - 1, rect.top(), tw + 2, rect.height());
        painter->setPen(QColor(palette::rule));
        painter->drawLine(rect.left() + kSide, cy, textRect.left() - kGap, cy);
        painter->drawLine(textRect.right() + kGap, cy, rect.right() - kSide, cy);
        painter->setPen(QColor(palette::muted));
        painter->drawText(textRect, Qt::AlignCenter, row->dayText);
        painter->restore();
        return;
    }
    const Message& m = row->message;
    const bool hovered = view_->hoveredId() == row->key;
    // The message the keyboard is on looks hovered, in a ring.
    const bool focused = option.state & QStyle::State_HasFocus;
    if (hovered || focused) painter->fillRect(rect, QColor(palette::hover));
    if (focused) {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(QPen(QColor(palette::accent), 2));
        painter->setBrush(Qt::NoBrush);
        painter->drawRoundedRect(QRectF(rect).adjusted(3, 1, -3, -1), 4, 4);
        painter->restore();
    }
    const Geometry g = geometry(*row, rect);
    const QColor authorColor = AppColors::userColor(m.authorId);
    const QString time = timeText(m.createdAt);

    if (view_->compact()) {
        if (row->showHeader) {
            const QFont bold = monoFont(kTextSize, true);
            painter->setFont(bold);
            painter->setPen(authorColor);
            const QString name = QFontMetrics(bold).elidedText(authorName(m), Qt::ElideRight, g.author.width() / 2);
            painter->drawText(g.author, Qt::AlignLeft | Qt::AlignVCenter, name);
            const int nameW = QFontMetrics(bold).horizontalAdvance(name);
            painter->setFont(monoFont(12));
            painter->setPen(QColor(palette::faint));
            painter->drawText(g.author.adjusted(nameW, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                              QStringLiteral("  ") + time);
        }
        painter->fillRect(g.rule, QColor(palette::rule));
    } else {
        if (row->showHeader || hovered || focused) {
            painter->setFont(monoFont(kTimeSize));
            painter->setPen(QColor(palette::faint));
            painter->drawText(g.time, Qt::AlignLeft | Qt::AlignVCenter, time);
        }
        if (row->showHeader) {
            const QFont bold = monoFont(kTextSize, true);
            painter->setFont(bold);
            painter->setPen(authorColor);
            painter->drawText(g.author, Qt::AlignRight | Qt::AlignVCenter,
                              QFontMetrics(bold).elidedText(authorName(m), Qt::ElideRight, g.author.width()));
        }
        painter->setFont(monoFont(kTextSize));
        painter->setPen(QColor(palette::rule));
        painter->drawText(g.rule, Qt::AlignCenter, kSeparator);
    }

    if (m.image) {
        const QImage* picture = view_->picture(m.image->attachment);
        if (picture && !picture->isNull()) {
            const QSize box = g.content.size();
            const QSize cover = picture->size().scaled(box, Qt::KeepAspectRatioByExpanding);
            QRect target(QPoint(0, 0), cover);
            target.moveCenter(g.content.center());
            painter->save();
            painter->setClipRect(g.content);
            painter->setRenderHint(QPainter::SmoothPixmapTransform);
            painter->drawImage(target, *picture);
            painter->restore();
            painter->setPen(QColor(palette::rule));
            painter->setBrush(Qt::NoBrush);
            painter->drawRect(g.content.adjusted(0, 0, -1, -1));
        } else {
            view_->requestPicture(*m.image);
            painter->fillRect(g.content, QColor(palette::raised));
            painter->setPen(QColor(palette::rule));
            painter->drawRect(g.content.adjusted(0, 0, -1, -1));
            painter->setFont(monoFont(11.5));
            painter->setPen(QColor(palette::muted));
            painter->drawText(g.content, Qt::AlignCenter,
                              view_->pictureFailed(m.image->attachment) ? QStringLiteral("couldn't load image")
                                                                        : QStringLiteral("loading image\u2026"));
        }
    } else {
        const QFont font = monoFont(kTextSize);
        QString shown = m.content;
        shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
        QTextLayout layout(shown, font);
        auto [height, last] = layoutText(layout, g.content.width(), placeLine);
        // The hovered row's live text draws itself.
        if (view_->liveText() == nullptr || view_->hoveredId() != row->key) {
            painter->setPen(QColor(palette::text));
            layout.draw(painter, g.content.topLeft());
        }
        if (m.edited) {
            const QFont small = monoFont(11);
            const int ew = QFontMetrics(small).horizontalAdvance(kEdited);
            int x = g.content.left() + int(std::ceil(last));
            int y = g.content.top() + height - lineHeight();
            if (last + ew > g.content.width()) {
                x = g.content.left();
                y += lineHeight();
            }
            painter->setFont(small);
            painter->setPen(QColor(palette::faint));
            painter->drawText(QRect(x, y, ew + 2, lineHeight()), Qt::AlignLeft | Qt::AlignVCenter, kEdited);
        }
    }
    painter->restore();
}

// ---- view -------------------------------------------------------------------

MessageListView::MessageListView(ChatStore& store, QWidget* parent)
    : QListView(parent), store_(store), model_(new MessageListModel(this)), delegate_(new MessageDelegate(this))
{
    setObjectName(QStringLiteral("message-list"));
    setAccessibleName(QStringLiteral("messages"));
    setModel(model_);
    setItemDelegate(delegate_);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The keyboard's message is the current and selected one. Tab only: a
    // click on a message leaves the focus where it was (in the composer).
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setFocusPolicy(Qt::TabFocus);
    setUniformItemSizes(false);
    setResizeMode(QListView::Adjust);
    setLayoutMode(QListView::SinglePass);
    setFrameShape(QFrame::NoFrame);
    setMouseTracking(true);
    viewport()->setMouseTracking(true);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QListView { background: %1; border: none; }").arg(css(palette::surface)));
    verticalScrollBar()->setSingleStep(24);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        // Near the top: older messages get rows, after this scroll step.
        if (growing_ || value > viewport()->height()) return;
        growing_ = true;
        QTimer::singleShot(0, this, &MessageListView::growWindow);
    });
    connect(model_, &MessageListModel::rowChanged, this, [this](const QString& key) { delegate_->forget(key); });
    // Qt keeps its accessible items in step with the rows only while
    // assistive technology listens; in-process readers (tests) meet stale
    // items otherwise.
    auto refreshItems = [this] {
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
    longPress_ = new QTimer(this);
    longPress_->setSingleShot(true);
    longPress_->setInterval(500);
    connect(longPress_, &QTimer::timeout, this, [this] { openMenuAt(pressPos_); });
}

MessageListView::~MessageListView() = default;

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
            if (!it->loading && it->image.isNull())
                it = pictures_.erase(it);
            else
                ++it;
        }
    }
    const bool bottom = newChannel || atBottom();
    const int distance = distanceFromBottom();
    size_t from = messages.size() > size_t(window_) ? messages.size() - size_t(window_) : 0;
    // The oldest shown message stays the oldest shown while it exists.
    if (!firstId_.isEmpty()) {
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
    firstId_ = from < messages.size() ? messages[from].id : QString();
    model_->setMessages(messages, from);
    // Lay out now, not later: the place is restored against the new size.
    doItemsLayout();
    alignToBottom();
    updateGeometries();
    QScrollBar* bar = verticalScrollBar();
    bar->setValue(bottom ? bar->maximum() : std::max(0, bar->maximum() - distance));
    if (!hoveredId_.isEmpty() && model_->rowOf(hoveredId_) < 0) hoveredId_.clear();
    updateHoverBar();
    viewport()->update();
    // Another channel, or the first messages, under the keyboard.
    if (hasFocus() && !currentIndex().isValid()) {
        startOnScreen();
        tellCurrent();
    }
}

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

void MessageListView::alignToBottom()
{
    // The content's height does not depend on the viewport's: no feedback.
    const int area = contentsRect().height();
    const int top = std::max(0, area - contentsSize().height());
    if (top == topMargin_) return;
    topMargin_ = top;
    setViewportMargins(0, top, 0, 0);
}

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
    for (const Picture& p : std::as_const(pictures_)) anyFailed = anyFailed || (!p.loading && p.image.isNull());
    if (!anyFailed) return;
    const int rows = model_->rowCount();
    int first = indexAt(QPoint(1, 0)).row();
    int last = indexAt(QPoint(1, viewport()->height() - 1)).row();
    if (first < 0) first = 0;
    if (last < 0) last = rows - 1;
    QSet<QString> inView;
    for (int r = first; r <= last; ++r) {
        const auto* row = model_->rowAt(r);
        if (row && !row->isDay && row->message.image) inView.insert(row->message.image->attachment);
    }
    for (auto it = pictures_.begin(); it != pictures_.end();) {
        if (!it->loading && it->image.isNull() && !inView.contains(it.key()))
            it = pictures_.erase(it);
        else
            ++it;
    }
}

void MessageListView::paintEvent(QPaintEvent* event)
{
    ++paintGeneration_;
    painting_ = true;
    QListView::paintEvent(event);
    painting_ = false;
    emit painted();
}

std::vector<std::pair<QString, QString>> MessageListView::actionsFor(const Message& message) const
{
    const auto summary = openSummary(store_);
    const QString me = store_.user ? store_.user->id : QString();
    return messageActions(message, me, summary && summary->canManage());
}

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
            auto longPress = [self](QPoint at) {
                if (alive(self)) self->openMenuAt(at);
            };
            liveText_ = new SelectableText(r->message.content, longPress, viewport());
            liveText_->show();
        }
    }
    placeHoverBar();
}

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

void MessageListView::runAction(const QString& value, const Message& message)
{
    if (value == QLatin1String("edit"))
        unawaited(editMessageFlow(this, store_, message), "editMessageFlow");
    else if (value == QLatin1String("delete"))
        unawaited(deleteMessageFlow(this, store_, message), "deleteMessageFlow");
    else
        unawaited(reportMessageFlow(this, store_, message), "reportMessageFlow");
}

void MessageListView::openMenuAt(const QPoint& pos) { openMenuFor(indexAt(pos).row(), pos, false); }

void MessageListView::openMenuForCurrent()
{
    const int r = currentIndex().row();
    const auto* row = model_->rowAt(r);
    if (!row || row->isDay) return;
    scrollTo(currentIndex());
    // Below the first line of the message, where its text starts.
    const auto g = delegate_->geometry(*row, visualRect(currentIndex()));
    openMenuFor(r, QPoint(g.content.left(), g.content.top() + std::min(g.content.height(), lineHeight())), true);
}

QString MessageListView::currentId() const
{
    const auto* row = model_->rowAt(currentIndex().row());
    return row && !row->isDay ? row->key : QString();
}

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
    const bool allowSave = !(store_.channel && store_.channel->isProtected);
    unawaited(showImageView(this, store_, *row->message.image, allowSave), "showImageView");
}

int MessageListView::nearestMessage(int from) const
{
    const int rows = model_->rowCount();
    for (int r = std::max(0, from); r < rows; ++r)
        if (!model_->rowAt(r)->isDay) return r;
    for (int r = std::min(from, rows) - 1; r >= 0; --r)
        if (!model_->rowAt(r)->isDay) return r;
    return -1;
}

void MessageListView::tellCurrent()
{
    const QModelIndex current = currentIndex();
    if (!current.isValid()) return;
    QAccessibleEvent event(this, QAccessible::Focus);
    event.setChild(current.row());
    notifyAccessibility(event);
}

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
    setAutoScroll(scroll && hasFocus());
    QAbstractItemView::currentChanged(current, previous);
    setAutoScroll(scroll);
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
    if (!row || row->isDay || !area.intersects(visualRect(current))) {
        int target = -1;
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

void MessageListView::keyboardSearch(const QString&)
{
    // Typed letters do not jump around the conversation.
}

void MessageListView::keyPressEvent(QKeyEvent* event)
{
    const auto mods = event->modifiers() & ~Qt::KeypadModifier;
    const int key = event->key();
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
    if (longPress_->isActive() && (pos - pressPos_).manhattanLength() > 8) longPress_->stop();
    const auto* row = model_->rowAt(indexAt(pos).row());
    setHovered(row && !row->isDay ? row->key : QString());
    bool overPicture = false;
    if (row && !row->isDay && row->message.image) {
        const auto g = delegate_->geometry(*row, visualRect(indexAt(pos)));
        const QImage* picture = this->picture(row->message.image->attachment);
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
    if (!g.content.contains(pos) || !picture || picture->isNull()) return;
    const bool allowSave = !(store_.channel && store_.channel->isProtected);
    unawaited(showImageView(this, store_, *row->message.image, allowSave), "showImageView");
}

bool MessageListView::viewportEvent(QEvent* event)
{
    const bool handled = QListView::viewportEvent(event);
    if (event->type() != QEvent::Leave) return handled;
    longPress_->stop();
    // The pointer went onto the hover bar: the row stays hovered.
    if (hoverBar_ && hoverBar_->underMouse()) return handled;
    setHovered(QString());
    return handled;
}

void MessageListView::contextMenuEvent(QContextMenuEvent* event)
{
    longPress_->stop();
    if (event->reason() == QContextMenuEvent::Keyboard)
        openMenuForCurrent();
    else
        openMenuAt(viewport()->mapFromGlobal(event->globalPos()));
}

const QImage* MessageListView::picture(const QString& attachment) const
{
    auto it = pictures_.find(attachment);
    if (it == pictures_.end() || it->loading) return nullptr;
    it->used = ++pictureTick_;
    if (painting_) it->shownIn = paintGeneration_;
    return &it->image;
}

qint64 MessageListView::pictureBytes() const { return pictureBytes_; }

void MessageListView::keepPicturesWithinBudget(const QString& keep)
{
    // The least recently used go first; never what the last paint showed, so
    // the pictures on screen do not go and come back for ever.
    while (pictureBytes_ > kPictureBudget) {
        auto oldest = pictures_.end();
        for (auto it = pictures_.begin(); it != pictures_.end(); ++it) {
            if (it->loading || it->image.isNull() || it.key() == keep || it->shownIn == paintGeneration_) continue;
            if (oldest == pictures_.end() || it->used < oldest->used) oldest = it;
        }
        if (oldest == pictures_.end()) return;
        pictureBytes_ -= oldest->image.sizeInBytes();
        pictures_.erase(oldest);
    }
}

bool MessageListView::pictureFailed(const QString& attachment) const
{
    auto it = pictures_.constFind(attachment);
    return it != pictures_.constEnd() && !it->loading && it->image.isNull();
}

void MessageListView::requestPicture(const MessageImage& image) const
{
    if (pictures_.contains(image.attachment)) return;
    pictures_.insert(image.attachment, Picture{});
    // Not from inside the paint that asked: the fetch may notify the store.
    QPointer<MessageListView> self(const_cast<MessageListView*>(this));
    QTimer::singleShot(0, self, [self, image] {
        if (alive(self)) unawaited(self->loadPicture(image), "inline picture");
    });
}

namespace {
// Decodes at the size it is shown (covering the box). The size the header
// declares is checked first: the sender chose it, and an inline picture gets
// no more than a sent photo can need.
QImage decodePicture(const QByteArray& bytes, QSize box)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    setImageDecodeLimit();
    QImageReader reader(&buffer);
    const QSize full = reader.size();
    if (!fitsDecodeBudget(full, kInlineDecodeBytes) || box.isEmpty()) return {};
    const QSize cover = full.scaled(box, Qt::KeepAspectRatioByExpanding);
    if (cover.width() < full.width()) reader.setScaledSize(cover);
    QImage image = reader.read();
    if (image.isNull()) return {};
    // The sender declared the box: a picture of another shape keeps only
    // the part the box shows (it is drawn covering the box, centred).
    const double scale = std::max(double(box.width()) / image.width(), double(box.height()) / image.height());
    const QSize shown =
        QSize(int(std::ceil(box.width() / scale)), int(std::ceil(box.height() / scale))).boundedTo(image.size());
    if (shown != image.size())
        image = image.copy(
            QRect(QPoint((image.width() - shown.width()) / 2, (image.height() - shown.height()) / 2), shown));
    return image;
}
}  // namespace

QCoro::Task<void> MessageListView::loadPicture(MessageImage image)
{
    QPointer<MessageListView> self(this);
    ChatStore* store = &store_;
    QByteArray bytes;
    try {
        bytes = co_await store->imageFor(image);
    } catch (...) {
        bytes.clear();
    }
    if (!alive(self)) co_return;
    QImage decoded;
    if (!bytes.isEmpty()) {
        const qreal ratio = devicePixelRatioF();
        const QSize box = inlineImageSize(image.width, image.height) * ratio;
        QFuture<QImage> work = QtConcurrent::run(decodePicture, bytes, box);
        decoded = co_await work;
        if (!alive(self)) co_return;
    }
    // Decoded pictures are cheap to make again (the store keeps the bytes):
    // past a budget of bytes, the least recently shown go.
    auto it = pictures_.find(image.attachment);
    if (it != pictures_.end() && !it->loading) pictureBytes_ -= it->image.sizeInBytes();
    pictures_.insert(image.attachment, Picture{false, decoded, ++pictureTick_, 0});
    pictureBytes_ += decoded.sizeInBytes();
    keepPicturesWithinBudget(image.attachment);
    viewport()->update();
}

}  // namespace velmarth::screens
