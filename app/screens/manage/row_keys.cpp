/*
 * Keyboard support for list rows. Row menus open under the row with their first item active.
 * chainRows links the Tab order through each row and its focusable children. rowWithFocus and
 * keepFocusNear work as a pair around a refresh: the first records the focused row and its index
 * before, and the second moves focus to a nearby row after.
 */
#include "manage/row_keys.h"

#include <QApplication>
#include <QMenu>
#include <QWidget>

#include <algorithm>

namespace velmarth::screens {

QMenu* openRowMenu(QWidget* row, const MenuEntries& entries, std::function<void(const QString&)> chosen)
{
    if (!row || entries.empty()) return nullptr;
    // The point (0, height) mapped to global coordinates is the row's bottom-left corner, so the
    // menu opens just under the row.
    QMenu* menu = popupEntries(row, entries, row->mapToGlobal(QPoint(0, row->height())), std::move(chosen));
    activateFirstItem(menu);
    return menu;
}

void activateFirstItem(QMenu* menu)
{
    if (menu && !menu->actions().isEmpty()) menu->setActiveAction(menu->actions().first());
}

QWidget* chainRows(QWidget* before, const std::vector<QWidget*>& rows)
{
    QWidget* last = before;
    // Each call links `last` to `next` and advances; while `last` is null, as with a null
    // `before`, the first widget is only remembered.
    auto follow = [&last](QWidget* next) {
        if (last) QWidget::setTabOrder(last, next);
        last = next;
    };
    for (QWidget* row : rows) {
        follow(row);
        // findChildren searches the whole subtree, so controls nested inside the row's inner
        // widgets are chained too, each right after its own row.
        for (QWidget* control : row->findChildren<QWidget*>())
            if (control->focusPolicy() & Qt::TabFocus) follow(control);
    }
    return last;
}

namespace {

// The focus in the rows' window, also while another window (or none) is
// active: it is where the keyboard lands when the window is back.
QWidget* focusIn(const QWidget* row)
{
    // QApplication::focusWidget() is null when no window of the application is active. The
    // window's own focus widget then tells where the focus returns.
    if (QWidget* focus = QApplication::focusWidget()) return focus;
    return row ? row->window()->focusWidget() : nullptr;
}

}  // namespace

QWidget* rowWithFocus(const std::vector<QWidget*>& rows, size_t* index)
{
    QWidget* focus = focusIn(rows.empty() ? nullptr : rows.front());
    if (!focus) return nullptr;
    for (size_t i = 0; i < rows.size(); ++i) {
        // isAncestorOf also matches a focused button inside the row, which then counts as that
        // row.
        if (rows[i] == focus || rows[i]->isAncestorOf(focus)) {
            if (index) *index = i;
            return rows[i];
        }
    }
    return nullptr;
}

void keepFocusNear(QWidget* had, size_t index, const std::vector<QWidget*>& rows, QWidget* fallback)
{
    // Nothing moves when nothing was focused or the focused row survived the refresh.
    if (!had || std::find(rows.begin(), rows.end(), had) != rows.end()) return;
    // The index is clamped: a row at index 4 that went from a list now three long gives rows[2].
    QWidget* next = rows.empty() ? fallback : rows[std::min(index, rows.size() - 1)];
    if (next) next->setFocus(Qt::OtherFocusReason);
}

void holdFocusOnRow(QWidget* row)
{
    QWidget* focus = focusIn(row);
    // The focus moves onto the row only when it sits inside it and the row can take Tab focus.
    if (row && focus && row->isAncestorOf(focus) && (row->focusPolicy() & Qt::TabFocus))
        row->setFocus(Qt::OtherFocusReason);
}

}  // namespace velmarth::screens
