/*
 * Measures and paints the message list's rows. `geometry()` places the time, author, rule and
 * content boxes in one of two layouts. In compact mode the header line sits above the content and
 * a one-pixel vertical rule runs to the left of it. In wide mode the row is split into columns:
 * time, author, separator, content. `sizeHint()`, `paint()` and the list view's hit tests all
 * share this placement, so a painted row matches its measured height. Heights are cached per row
 * key together with the width and mode they were measured for, and the cache is emptied through
 * `forget`/`forgetAll`.
 */
#include "chat/message_delegate.h"

#include "chat/chat_rules.h"
#include "chat/message_list.h"
#include "chat/message_text_layout.h"
#include "common/theme.h"

#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace velmarth::screens {

using namespace message_text;

namespace {

// Day-divider rows have this fixed height at every width.
constexpr int kDayRuleHeight = 32;
constexpr int kSide = 12;  // left and right padding of a row
constexpr int kTimeWidth = 48;
constexpr int kAuthorWidth = 120;
constexpr int kGap = 8;
constexpr qreal kTimeSize = 12.5;
// Space above and below an inline image; geometry shifts the image down by it and `sizeHint` adds
// it again under the image.
constexpr int kImagePad = 4;
constexpr int kBottomPad = 2;
constexpr int kCompactIndent = 10;  // from the rule to the text

// Drawn between the author and the content in wide mode; its advance width is also taken out of
// the content width.
const QString kSeparator = QStringLiteral("\u2502");
// Drawn after edited text in a smaller font; the leading spaces keep it apart from the text.
const QString kEdited = QStringLiteral("  ~edited");

}  // namespace

// The view is both the Qt parent and the source of the compact flag, hover state and pictures read
// while painting.
MessageDelegate::MessageDelegate(MessageListView* view) : QStyledItemDelegate(view), view_(view) {}

// Compact: 400 px row → 400 − 24 − 1 − 10 = 365. Wide: 400 − 24 − 48 − 120 − 24 − separator width.
// Both are clamped to at least 40 so a very narrow row still lays out.
int MessageDelegate::contentWidth(int rowWidth) const
{
    if (view_->compact()) return std::max(40, rowWidth - 2 * kSide - 1 - kCompactIndent);
    return std::max(40, rowWidth - 2 * kSide - kTimeWidth - kAuthorWidth - 3 * kGap
                            - QFontMetrics(monoFont(kTextSize)).horizontalAdvance(kSeparator));
}

int MessageDelegate::textHeight(const QString& text, bool edited, int width) const
{
    // Built once on first call, so they keep whatever `monoFont` returned then.
    static const QFont font = monoFont(kTextSize);
    static const QFontMetrics fm(font);
    static const int editedWidth = QFontMetrics(monoFont(11)).horizontalAdvance(kEdited);
    const int lh = lineHeight();
    // Single-line case. If text and mark fit, the row needs one line. If only the text fits, the
    // mark wraps onto a second line, as `paint` draws it. Example: width 200, text 180, mark 60 →
    // 240 > 200 but 180 ≤ 200 → 2 × lh. Text wider than the box falls through to the full layout.
    if (!text.contains(QLatin1Char('\n'))) {
        // Most messages are one line: no layout needed.
        const int w = fm.horizontalAdvance(text);
        if (w + (edited ? editedWidth : 0) <= width) return lh;
        if (w <= width) return 2 * lh;
    }
    // Newlines become Unicode line separators so `QTextLayout` breaks lines inside one paragraph.
    QString shown = text;
    shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(shown, font);
    // Only measuring, so the callback does nothing; `last` is compared below as the width taken by
    // the final line.
    auto [height, last] = layoutText(layout, width, [](QTextLine&, int) {});
    // Same wrap rule `paint` uses for the edited mark, so the reserved extra line matches what is
    // drawn.
    if (edited && last + editedWidth > width) height += lh;
    return height;
}

// Header rows get 10 px (compact) or 6 px (wide) of space above to mark a new group; continuation
// rows get 1 px.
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
    // Compact rows stack vertically: an optional author line, then content indented past the rule
    // at `kSide`.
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
        // The rule's height is `bottom − y + 1` because `QRect::bottom()` is top + height − 1. It
        // spans from below the author line to the content's end, including the image's bottom pad.
        g.rule = QRect(rect.left() + kSide, y, 1, bottom - y + 1);
        return g;
    }
    // Wide columns from a left edge of 0: time at 12, author at 68 (12 + 48 + 8), separator at 196
    // (68 + 120 + 8), content one gap after the separator. All header boxes are one line tall at
    // `top`.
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

// Rows always span the viewport width. A cached height is reused only if it was measured at the
// same width and in the same mode; otherwise the row is measured from a rect at the origin, so
// bottom coordinates equal heights.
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
    // The `+ 1` turns `QRect::bottom()` into an exclusive edge. Example, wide text row with a
    // header and lh 20: content 6..25 → 26, time 6..25 → 26, plus `kBottomPad` → 28.
    int bottom = row->message.image ? g.content.bottom() + 1 + kImagePad : g.content.bottom() + 1;
    // Keeps a wide row at least as tall as its header line, for example when an inline image is
    // shorter than the time box.
    if (!compact) bottom = std::max(bottom, g.time.bottom() + 1);
    const int height = bottom + kBottomPad;
    // Entries are removed through `forget` when the model reports a row changed, and through
    // `forgetAll` on a channel or mode switch.
    heights_.insert(row->key, {width, compact, height});
    return {width, height};
}

void MessageDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const auto* row = view_->messages()->rowAt(index.row());
    if (!row) return;
    const QRect rect = option.rect;
    painter->save();
    // Day rows: a centred label with a rule line on each side, each line stopping `kGap` short of
    // the label.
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
    // Hover comes from the view's hovered id, not from the style state, so it follows
    // `setHovered`.
    const bool hovered = view_->hoveredId() == row->key;
    // The message the keyboard is on looks hovered, in a ring.
    const bool focused = option.state & QStyle::State_HasFocus;
    if (hovered || focused) painter->fillRect(rect, QColor(palette::hover));
    if (focused) {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(QPen(QColor(palette::accent), 2));
        painter->setBrush(Qt::NoBrush);
        // The focus ring is inset 3 px sideways and 1 px vertically so its 2 px pen stays inside
        // the row.
        painter->drawRoundedRect(QRectF(rect).adjusted(3, 1, -3, -1), 4, 4);
        painter->restore();
    }
    // Recomputed with the real row rect using the same function as `sizeHint`, so the boxes line
    // up with the measured height.
    const Geometry g = geometry(*row, rect);
    const QColor authorColor = AppColors::userColor(m.authorId);
    const QString time = timeText(m.createdAt);

    if (view_->compact()) {
        if (row->showHeader) {
            const QFont bold = monoFont(kTextSize, true);
            painter->setFont(bold);
            painter->setPen(authorColor);
            // The name is elided to half the header width, and the time is drawn right after the
            // name's actual width, so the time always has the rest of the line.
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
        // Continuation rows show their time only while hovered or focused.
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
        // Drawn on every row, so the separators form one continuous column.
        painter->drawText(g.rule, Qt::AlignCenter, kSeparator);
    }

    // A loaded picture is cover-scaled: it grows until it fills the box, keeps its aspect ratio,
    // is centred and clipped. Example: 400×200 into a 200×200 box → 400×200, cropping 100 px from
    // each side.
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
            // While the picture is missing, each paint asks the view for it and draws a
            // placeholder whose text depends on whether the view reports the load as failed.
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
        // The same layout gives both the drawn lines and the height and last-line width used to
        // place the edited mark.
        auto [height, last] = layoutText(layout, g.content.width(), placeLine);
        // The hovered row's live text draws itself.
        if (view_->liveText() == nullptr || view_->hoveredId() != row->key) {
            painter->setPen(QColor(palette::text));
            layout.draw(painter, g.content.topLeft());
        }
        if (m.edited) {
            const QFont small = monoFont(11);
            const int ew = QFontMetrics(small).horizontalAdvance(kEdited);
            // The mark goes on the last line's row, right after its text (`ceil` of the fractional
            // width). If it would overflow the box, it moves to the start of the next line, which
            // `textHeight` reserved.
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
    // Pairs with the save at the top, so font, pen and brush changes do not leak into the next
    // row.
    painter->restore();
}

}  // namespace velmarth::screens
