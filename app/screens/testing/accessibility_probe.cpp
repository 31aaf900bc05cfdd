/*
 * Reads widgets the way a screen reader would. Each query asks Qt for the widget's
 * QAccessibleInterface and falls back to an empty or default value when the widget is null or
 * lacks that interface. unusableControls walks every descendant of a root and reports
 * keyboard-reachable controls that have no name or no way to act. AccessibleEvents installs a
 * static listener through setAccessibilityListener and points the file-scope current at itself, so
 * only the most recently constructed instance records; its destructor puts back the previous
 * listener.
 */
#include "testing/accessibility_probe.h"

#include "common/accessibility.h"

#include <QAccessibleActionInterface>
#include <QAccessibleValueInterface>
#include <QWidget>

namespace velmarth::screens::testing {

namespace {
// The recorder that the static handle() writes into, since a plain function pointer carries no
// object; it is null when no recorder lives.
AccessibleEvents* current = nullptr;
}

QAccessibleInterface* accessibleOf(QWidget* widget)
{
    return widget ? QAccessible::queryAccessibleInterface(widget) : nullptr;
}

QString accessibleName(QWidget* widget)
{
    QAccessibleInterface* a = accessibleOf(widget);
    return a ? a->text(QAccessible::Name) : QString();
}

QAccessible::Role accessibleRole(QWidget* widget)
{
    QAccessibleInterface* a = accessibleOf(widget);
    return a ? a->role() : QAccessible::NoRole;
}

QAccessible::State accessibleState(QWidget* widget)
{
    QAccessibleInterface* a = accessibleOf(widget);
    return a ? a->state() : QAccessible::State();
}

QStringList accessibleActions(QWidget* widget)
{
    QAccessibleInterface* a = accessibleOf(widget);
    QAccessibleActionInterface* actions = a ? a->actionInterface() : nullptr;
    return actions ? actions->actionNames() : QStringList();
}

bool doAccessibleAction(QWidget* widget, const QString& action)
{
    QAccessibleInterface* a = accessibleOf(widget);
    QAccessibleActionInterface* actions = a ? a->actionInterface() : nullptr;
    // An action that is not listed is refused with false rather than passed to doAction.
    if (!actions || !actions->actionNames().contains(action)) return false;
    actions->doAction(action);
    return true;
}

QVariant accessibleValue(QWidget* widget)
{
    QAccessibleInterface* a = accessibleOf(widget);
    QAccessibleValueInterface* value = a ? a->valueInterface() : nullptr;
    return value ? value->currentValue() : QVariant();
}

QStringList unusableControls(QWidget* root)
{
    QStringList out;
    for (QWidget* w : root->findChildren<QWidget*>()) {
        // Only visible, enabled widgets whose focus policy includes Tab focus count; a widget with
        // click-only focus is skipped.
        if (!w->isVisible() || !(w->focusPolicy() & Qt::TabFocus) || !w->isEnabled()) continue;
        QAccessibleInterface* a = accessibleOf(w);
        // An unnamed button whose objectName is send yields "send:QPushButton has no name".
        const QString who = w->objectName() + QLatin1Char(':') + QLatin1String(w->metaObject()->className());
        if (!a || a->text(QAccessible::Name).trimmed().isEmpty()) {
            out << who + QStringLiteral(" has no name");
            continue;
        }
        // A list, table or tree acts through its items.
        const QAccessible::Role role = a->role();
        const bool container = role == QAccessible::List || role == QAccessible::Table || role == QAccessible::Tree;
        const bool acts = container || (a->actionInterface() && !a->actionInterface()->actionNames().isEmpty());
        // Editable text, a value interface or a plain text interface also counts as usable.
        if (!acts && !a->editableTextInterface() && !a->valueInterface() && !a->textInterface())
            out << who + QStringLiteral(" has no action");
    }
    return out;
}

AccessibleEvents::AccessibleEvents()
{
    current = this;
    previous_ = setAccessibilityListener(&AccessibleEvents::handle);
}

AccessibleEvents::~AccessibleEvents()
{
    setAccessibilityListener(previous_);
    current = nullptr;
}

void AccessibleEvents::handle(QAccessibleEvent* event)
{
    if (!current) return;
    QAccessibleInterface* a = event->accessibleInterface();
    // QPointer clears itself if the object is destroyed, which is why announcements() checks it
    // before reading its name.
    current->heard_.push_back({event->type(), a ? a->role() : QAccessible::NoRole,
                               a ? a->text(QAccessible::Name) : QString(), event->object()});
}

QStringList AccessibleEvents::announcements() const
{
    QStringList out;
    for (const Heard& h : heard_)
        if (h.type == QAccessible::NameChanged && h.object && h.object->objectName() == "politeAnnouncer")
            out << h.name;
    return out;
}

QStringList AccessibleEvents::alerts() const
{
    QStringList out;
    for (const Heard& h : heard_)
        if (h.type == QAccessible::Alert) out << h.name;
    return out;
}

}  // namespace velmarth::screens::testing
