/*
 * Lays out its items left to right at their size hints and starts a new line when the next item
 * would pass the right edge; an optional trailing item goes last and is pushed to the right end of
 * its line. itemAt and takeAt report the ordinary items in insertion order, then the trailing item
 * at index items_.size(). heightForWidth and setGeometry both go through arrange, the first only
 * measuring, so the height reported for a width matches the placement. The layout deletes its
 * items when it is destroyed.
 */
#include "common/flow_row.h"

#include <QWidget>
#include <QWidgetItem>

#include <algorithm>

namespace velmarth::screens {

FlowRow::FlowRow(int spacing, QWidget* parent) : QLayout(parent), spacing_(spacing) { setContentsMargins(0, 0, 0, 0); }

// takeAt(0) empties items_ first; once it is empty, index 0 equals its size and yields the
// trailing item, so every item is deleted.
FlowRow::~FlowRow()
{
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowRow::setTrailing(QWidget* widget)
{
    // The widget is reparented to the layout's widget because it enters through this method rather
    // than addItem. Deleting the previous QWidgetItem leaves its widget alive.
    addChildWidget(widget);
    delete trailing_;
    trailing_ = new QWidgetItem(widget);
    // Without this, Qt would keep the old geometry until something else invalidated the layout.
    invalidate();
}

void FlowRow::addItem(QLayoutItem* item) { items_.push_back(item); }

int FlowRow::count() const { return static_cast<int>(items_.size()) + (trailing_ ? 1 : 0); }

QLayoutItem* FlowRow::itemAt(int index) const
{
    if (index >= 0 && index < static_cast<int>(items_.size())) return items_[static_cast<size_t>(index)];
    // Index items_.size() is the trailing slot and may be null when no trailing widget is set.
    if (index == static_cast<int>(items_.size())) return trailing_;
    return nullptr;
}

QLayoutItem* FlowRow::takeAt(int index)
{
    if (index >= 0 && index < static_cast<int>(items_.size())) {
        QLayoutItem* item = items_[static_cast<size_t>(index)];
        items_.erase(items_.begin() + index);
        return item;
    }
    if (index == static_cast<int>(items_.size()) && trailing_) {
        QLayoutItem* item = trailing_;
        trailing_ = nullptr;
        return item;
    }
    return nullptr;
}

int FlowRow::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

QSize FlowRow::sizeHint() const
{
    // One line, as wide as everything side by side.
    int width = 0;
    int height = 0;
    int shown = 0;
    for (int i = 0; i < count(); ++i) {
        QLayoutItem* item = itemAt(i);
        if (item->isEmpty()) continue;
        // Spacing goes only between shown items: widths 40 and 60 with spacing 6 give 106.
        width += item->sizeHint().width() + (shown++ ? spacing_ : 0);
        height = std::max(height, item->sizeHint().height());
    }
    return {width, height};
}

QSize FlowRow::minimumSize() const
{
    QSize size;
    for (int i = 0; i < count(); ++i) {
        QLayoutItem* item = itemAt(i);
        // Each item may end up on a line of its own, so the minimum is the largest single item
        // minimum rather than a sum.
        if (!item->isEmpty()) size = size.expandedTo(item->minimumSize());
    }
    return size;
}

void FlowRow::setGeometry(const QRect& rect)
{
    // The base class records the rectangle before the items are moved inside it.
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int FlowRow::arrange(const QRect& rect, bool apply) const
{
    int x = rect.x();
    int y = rect.y();
    int lineHeight = 0;
    auto place = [&](QLayoutItem* item, bool trailing) {
        const QSize size = item->sizeHint();
        // An item wraps only when its line already holds something, so an item wider than the rect
        // stays on its own line and overflows. With x 0, width 100 and x at 70, a 40-wide item
        // ends at 110 > 100 and wraps.
        const bool lineUsed = x > rect.x();
        if (lineUsed && x + size.width() > rect.right() + 1) {
            x = rect.x();
            y += lineHeight + spacing_;
            lineHeight = 0;
        }
        // With right edge 99 and a 30-wide trailing item, left is 70; if x is already 80, it wraps
        // first, and then left is max(0, 70) = 70.
        const int left = trailing ? std::max(x, rect.right() + 1 - size.width()) : x;
        if (apply) item->setGeometry(QRect(QPoint(left, y), size));
        x = left + size.width() + spacing_;
        lineHeight = std::max(lineHeight, size.height());
    };
    for (QLayoutItem* item : items_)
        if (!item->isEmpty()) place(item, false);
    if (trailing_ && !trailing_->isEmpty()) place(trailing_, true);
    // Returns the height from the rect's top to the bottom of the last line; a layout with nothing
    // visible gives 0.
    return y + lineHeight - rect.y();
}

}  // namespace velmarth::screens
