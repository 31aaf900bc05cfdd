/*
 * Keeps one widget per id across refreshes of a QVBoxLayout. During a pass, row() records each
 * asked id in asked_ and its widget in order_, reusing the widget from rows_ or making a new one.
 * finish() then deletes the rows that were not asked for, turns asked_ into the new rows_ and
 * moves each kept row to its index in the layout.
 */
#include "common/keyed_rows.h"

#include <QFrame>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

namespace velmarth::screens {

QWidget* KeyedRows::row(const QString& id, const std::function<QWidget*()>& make)
{
    // A repeated id returns early, so its row enters order_ only once per pass.
    if (auto asked = asked_.find(id); asked != asked_.end()) return asked->second;
    auto found = rows_.find(id);
    // make runs only for ids that are not known from the previous pass.
    QWidget* widget = found != rows_.end() ? found->second : make();
    asked_[id] = widget;
    order_.push_back(widget);
    return widget;
}

std::vector<QWidget*> KeyedRows::finish()
{
    for (auto& [id, widget] : rows_) {
        if (asked_.count(id)) continue;
        layout_->removeWidget(widget);
        widget->hide();
        widget->deleteLater();
    }
    rows_ = std::move(asked_);
    asked_.clear();
    std::vector<QWidget*> order = std::move(order_);
    order_.clear();
    for (size_t i = 0; i < order.size(); ++i) {
        // Only misplaced rows are moved. With layout [A, B, stretch] and order [B, A], B moves to
        // index 0, and A is then already at 1.
        if (layout_->indexOf(order[i]) != static_cast<int>(i)) {
            layout_->removeWidget(order[i]);
            layout_->insertWidget(static_cast<int>(i), order[i]);
        }
        order[i]->show();
    }
    return order;
}

QScrollArea* scrollingRows(QWidget* parent, QVBoxLayout** rows)
{
    auto* scroll = new QScrollArea(parent);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // With no horizontal scroll, the column keeps the viewport's width; the trailing stretch holds
    // the rows at the top.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    auto* column = new QWidget(scroll);
    *rows = new QVBoxLayout(column);
    (*rows)->setContentsMargins(0, 0, 8, 0);
    (*rows)->setSpacing(0);
    (*rows)->addStretch(1);
    scroll->setWidget(column);
    return scroll;
}

}  // namespace velmarth::screens
