#pragma once
// The rows of the dialogs' and panels' lists as the keyboard meets them: a
// row's own menu, the Tab order through the rows and their buttons, and the
// focus kept near when the focused row goes.

#include "manage/more_menu.h"

#include <QString>

#include <cstddef>
#include <functional>
#include <vector>

class QMenu;
class QWidget;

namespace velmarth::screens {

// Opens `entries` as `row`'s menu, at its left edge under it, with its first
// item active (the keyboard asked for it). `chosen` as for popupEntries.
QMenu* openRowMenu(QWidget* row, const MenuEntries& entries, std::function<void(const QString&)> chosen);

// A menu the keyboard opened starts on its first item.
void activateFirstItem(QMenu* menu);

// Tab goes from `before` through each row and then the row's own focusable
// controls, in that order; returns the last of them (`before` when there are
// no rows). A null `before` leaves the first row where it stands.
QWidget* chainRows(QWidget* before, const std::vector<QWidget*>& rows);

// Which of `rows` holds the keyboard focus (itself or inside it); its index
// goes to `index`. Null when none does.
QWidget* rowWithFocus(const std::vector<QWidget*>& rows, size_t* index);

// After a refresh: when `had` held the focus and is no longer among `rows`,
// the focus goes to the row now at `index`, to the last row when the list got
// shorter, or to `fallback` when it is empty.
void keepFocusNear(QWidget* had, size_t index, const std::vector<QWidget*>& rows, QWidget* fallback);

// While a row's buttons are disabled for a request, the focus on one of them
// waits on the row rather than jumping to the next control.
void holdFocusOnRow(QWidget* row);

}  // namespace velmarth::screens
