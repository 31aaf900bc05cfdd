#pragma once
// What the keyboard and assistive technology need beyond Qt's defaults:
// widgets that act as list items or buttons (focus, arrow keys, Enter and
// Space, the menu key, a role, states and actions a screen reader can use),
// polite announcements and alerts.

#include <QAccessible>
#include <QString>

#include <functional>
#include <vector>

class QAccessibleEvent;

class QWidget;

namespace velmarth::screens {

// How a custom widget is met by the keyboard and by a screen reader.
struct ItemAccess {
    QAccessible::Role role = QAccessible::ListItem;
    // Enter, Space and the "Press" action. None: the item only takes focus.
    std::function<void()> activate{};
    // The Menu key, Shift+F10 and the "ShowMenu" action. None: no menu.
    std::function<void()> openMenu{};
    // Items of one group move focus among themselves with the arrow keys
    // (Up/Down, or Left/Right when `horizontal`), Home and End, in the order
    // they stand on screen. Usually the list's container; none for a lone item.
    QWidget* group = nullptr;
    bool horizontal = false;
};

// Makes `item` focusable (Tab and click; the theme's focus frame marks it)
// and gives it `access`. Call once, before the item is shown.
void makeKeyboardItem(QWidget* item, ItemAccess access);
// The group `item` was made a keyboard item of; null for a lone item or a
// widget that is none.
QWidget* keyboardGroup(const QWidget* item);

// Replaces what Enter/Space or the menu key do (e.g. when the row is reused).
void setItemActions(QWidget* item, std::function<void()> activate, std::function<void()> openMenu);

// States of a keyboard item a screen reader reads; a change sends a state
// change event. Checked and expanded also make the item checkable/expandable.
enum class ItemState { Selected, Checked, Expanded, Busy };
void setItemState(QWidget* item, ItemState state, bool on);

// Gives `widget` a role other than Qt's default (e.g. a label that is an
// alert, a heading). Call before it is first queried.
void setAccessibleRole(QWidget* widget, QAccessible::Role role);

// Sets the accessible name, and sends a name change when it did change.
void setAccessibleNameIfChanged(QWidget* widget, const QString& name);

// Tells assistive technology `text` without moving the focus: politely
// (after what is being read) or, for errors, at once.
enum class Urgency { Polite, Assertive };
void announce(QWidget* context, const QString& text, Urgency urgency = Urgency::Polite);

// An error shown in `label` (its text set already): read at once as an alert.
// `field`, when given, takes the focus so the user can correct it.
void alertError(QWidget* label, QWidget* field = nullptr);

// Sends `event` to assistive technology and to the listener below. Screens
// send their events through here rather than straight to Qt.
void notifyAccessibility(QAccessibleEvent& event);
// Hears every event sent through notifyAccessibility, whether or not
// assistive technology is listening (Qt drops events while none is: tests
// listen here). Returns the listener it replaces.
using AccessibilityListener = void (*)(QAccessibleEvent* event);
AccessibilityListener setAccessibilityListener(AccessibilityListener listener);

// Call before `leaving` goes from a vertical list: when the focus is on it
// or inside it, the nearest keyboard item of `group` below it takes the
// focus, else the nearest above, so the focus is not lost with the row.
void passFocusOn(QWidget* leaving, QWidget* group);

// Makes the keyboard items of `group` one stop of the Tab chain, as a list
// is: Tab enters at the item that last had the focus (`initial` until one
// had it, else the first), the arrow keys move inside. Call again whenever
// items came or went.
void keepOneTabStop(QWidget* group, QWidget* initial);

// Moves the focus from `now` to the next (or previous) of `stops`, round
// the end; a compound control (a field passing its focus on) is one stop.
// Where `now` is none of them, Tab starts at the first and Shift+Tab at the
// last.
void focusNextStop(const std::vector<QWidget*>& stops, QWidget* now, bool next);

}  // namespace velmarth::screens
