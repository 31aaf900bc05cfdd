/*
 * Attaches accessibility data to Qt widgets through a named child object, and installs an
 * accessibility factory so those widgets report the role, states and actions stored there.
 * Keyboard items in a group get Enter/Space activation, a menu key, and arrow/Home/End movement
 * ordered by on-screen position, all handled by an event filter on the data object. Announcements
 * go through hidden per-window speaker widgets whose accessible name is changed and then
 * signalled. Accessibility events raised here pass through notifyAccessibility, which first offers
 * them to an optional listener. keepOneTabStop gives a group a single Tab entry point that follows
 * focus.
 */
#include "common/accessibility.h"

#include "common/theme.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QWidget>

#include <algorithm>
#include <utility>
#include <vector>

namespace velmarth::screens {

namespace {

// Declared ahead so ItemData's members can look up other widgets' data through dataOf.
class ItemData;
// The data a widget was given here; it has no meta-object of its own, so it
// is found by name.
ItemData* dataOf(const QWidget* widget);

// Held by the widget it describes (a direct child), so it goes with it.
class ItemData : public QObject {
public:
    // The object name set here is the key dataOf matches, so a widget with this object renamed
    // would look as if it had no data.
    explicit ItemData(QWidget* item) : QObject(item), item_(item) { setObjectName(kName); }

    static inline const QString kName = QStringLiteral("velmarthItemAccess");

    // ensureData replaces this default with the role Qt's own interface reported for the widget,
    // if there was one.
    QAccessible::Role role = QAccessible::Client;
    bool keyboard = false;  // made by makeKeyboardItem
    ItemAccess access;
    QPointer<QWidget> group;
    // One bit per ItemState, at the enum's integer value; a state whose value is 2 uses mask 4.
    unsigned states = 0;

    bool has(ItemState s) const { return states & (1u << static_cast<int>(s)); }

    // Only events of the item itself are looked at, and only once makeKeyboardItem has set
    // keyboard. FocusIn scrolls the nearest enclosing QScrollArea so the item shows with zero
    // margins. Returning false lets the item still receive the event.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != item_ || !keyboard) return false;
        switch (event->type()) {
        case QEvent::KeyPress:
            return key(static_cast<QKeyEvent*>(event));
        case QEvent::FocusIn:
            for (QWidget* w = item_->parentWidget(); w; w = w->parentWidget()) {
                if (auto* area = qobject_cast<QScrollArea*>(w)) {
                    area->ensureWidgetVisible(item_, 0, 0);
                    break;
                }
            }
            break;
        default:
            break;
        }
        return false;
    }

private:
    bool key(QKeyEvent* e)
    {
        // Keypad is dropped so keypad Enter and keypad arrows count as unmodified keys.
        const auto mods = e->modifiers() & ~Qt::KeypadModifier;
        const int k = e->key();
        // The Menu key or Shift+F10 opens the menu; with no openMenu callback the key is left to
        // the widget.
        if ((k == Qt::Key_Menu && mods == Qt::NoModifier) || (k == Qt::Key_F10 && mods == Qt::ShiftModifier)) {
            if (!access.openMenu) return false;
            access.openMenu();
            return true;
        }
        // Any other modifier leaves the key to the widget.
        if (mods != Qt::NoModifier) return false;
        if (k == Qt::Key_Return || k == Qt::Key_Enter || k == Qt::Key_Space) {
            if (!access.activate) return false;
            access.activate();
            return true;
        }
        // Horizontal groups move with Left/Right, vertical ones with Up/Down; the other pair is
        // not consumed.
        const int back = access.horizontal ? Qt::Key_Left : Qt::Key_Up;
        const int forward = access.horizontal ? Qt::Key_Right : Qt::Key_Down;
        if (!group || (k != back && k != forward && k != Qt::Key_Home && k != Qt::Key_End)) return false;
        const std::vector<QWidget*> items = siblings();
        const auto at = std::find(items.begin(), items.end(), item_);
        // A hidden or disabled item is not in its own list, so the key passes on.
        if (at == items.end()) return false;
        QWidget* next = nullptr;
        if (k == Qt::Key_Home)
            next = items.front();
        else if (k == Qt::Key_End)
            next = items.back();
        else if (k == back && at != items.begin())
            next = *(at - 1);
        else if (k == forward && at + 1 != items.end())
            next = *(at + 1);
        // At the first or last item next stays null, yet the key is still consumed.
        if (next && next != item_) next->setFocus(Qt::OtherFocusReason);
        return true;  // at either end the key stays with the list
    }

    // The visible items of this item's group, in the order they stand.
    std::vector<QWidget*> siblings() const
    {
        // Positions are mapped into group coordinates. For horizontal groups x and y are swapped,
        // so the row-then-column sort orders by column first: items at (0,10) and (50,0) become
        // (10,0) and (0,50), putting the item at x=0 first.
        std::vector<std::pair<QPoint, QWidget*>> found;
        for (QWidget* w : group->findChildren<QWidget*>()) {
            const ItemData* d = dataOf(w);
            if (!d || !d->keyboard || d->group != group || !w->isVisible() || !w->isEnabled()) continue;
            QPoint p = w->mapTo(group, QPoint(0, 0));
            if (access.horizontal) p = QPoint(p.y(), p.x());
            found.emplace_back(QPoint(p.x(), p.y()), w);
        }
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
            return a.first.y() != b.first.y() ? a.first.y() < b.first.y() : a.first.x() < b.first.x();
        });
        std::vector<QWidget*> out;
        for (const auto& f : found) out.push_back(f.second);
        return out;
    }

    QWidget* item_;
};

ItemData* dataOf(const QWidget* widget)
{
    // Only a direct child with exactly this name matches, and the cast relies on such a child
    // being an ItemData.
    QObject* d = widget ? widget->findChild<QObject*>(ItemData::kName, Qt::FindDirectChildrenOnly) : nullptr;
    return static_cast<ItemData*>(d);
}

// The same strings are listed by actionNames and matched in doAction.
const QString kPress = QStringLiteral("Press");
const QString kShowMenu = QStringLiteral("ShowMenu");

class AccessibleItem : public QAccessibleWidget {
public:
    AccessibleItem(QWidget* widget, QAccessible::Role role) : QAccessibleWidget(widget, role) {}

    // The role is read from the data on every query, so a later setAccessibleRole takes effect
    // without a new interface.
    QAccessible::Role role() const override
    {
        const ItemData* d = dataOf(widget());
        return d ? d->role : QAccessibleWidget::role();
    }

    // List items, tabs and tree items are selectable; an item is checkable when checked or when
    // its ItemAccess role is CheckBox.
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        const ItemData* d = dataOf(widget());
        if (!d) return s;
        const auto r = d->role;
        if (r == QAccessible::ListItem || r == QAccessible::PageTab || r == QAccessible::TreeItem) s.selectable = true;
        s.selected = d->has(ItemState::Selected);
        if (d->has(ItemState::Checked) || d->access.role == QAccessible::CheckBox) s.checkable = true;
        s.checked = d->has(ItemState::Checked);
        s.expanded = d->has(ItemState::Expanded);
        s.busy = d->has(ItemState::Busy);
        return s;
    }

    // Press and ShowMenu come first when their callbacks exist, then the base names not already
    // listed.
    QStringList actionNames() const override
    {
        QStringList names;
        if (const ItemData* d = dataOf(widget())) {
            if (d->access.activate) names << kPress;
            if (d->access.openMenu) names << kShowMenu;
        }
        for (const QString& n : QAccessibleWidget::actionNames())
            if (!names.contains(n)) names << n;
        return names;
    }

    void doAction(const QString& name) override
    {
        ItemData* d = dataOf(widget());
        if (d && name == kPress && d->access.activate) {
            const auto act = d->access.activate;  // may replace the item's actions
            act();
            return;
        }
        if (d && name == kShowMenu && d->access.openMenu) {
            const auto menu = d->access.openMenu;
            menu();
            return;
        }
        QAccessibleWidget::doAction(name);
    }
};

// Only widgets that carry ItemData get an AccessibleItem; for all others it returns null.
QAccessibleInterface* itemAccessible(const QString&, QObject* object)
{
    if (!object || !object->isWidgetType()) return nullptr;
    auto* widget = static_cast<QWidget*>(object);
    const ItemData* d = dataOf(widget);
    return d ? new AccessibleItem(widget, d->role) : nullptr;
}

// The data of `widget`, made (and the factory installed) on first use. An
// interface Qt made before is dropped, so the next query meets ours.
ItemData* ensureData(QWidget* widget)
{
    // The factory is installed once, on the first call.
    static bool installed = false;
    if (!installed) {
        installed = true;
        QAccessible::installFactory(itemAccessible);
    }
    if (ItemData* d = dataOf(widget)) return d;
    // The role Qt already reported is kept, so setting only actions or states does not change it;
    // Client when Qt had no interface.
    QAccessible::Role natural = QAccessible::Client;
    if (QAccessibleInterface* old = QAccessible::queryAccessibleInterface(widget)) {
        natural = old->role();
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(old));
    }
    // The new object becomes a child of widget, so the next dataOf finds it.
    auto* d = new ItemData(widget);
    d->role = natural;
    return d;
}

void sendStateChange(QWidget* widget, ItemState state)
{
    // For Expanded both expanded and collapsed are flagged as changed, since the two flip
    // together.
    QAccessible::State changed;
    switch (state) {
    case ItemState::Selected:
        changed.selected = true;
        break;
    case ItemState::Checked:
        changed.checked = true;
        break;
    case ItemState::Expanded:
        changed.expanded = true;
        changed.collapsed = true;
        break;
    case ItemState::Busy:
        changed.busy = true;
        break;
    }
    QAccessibleStateChangeEvent event(widget, changed);
    notifyAccessibility(event);
}

// The window's hidden speaker for one urgency: a tiny, transparent widget
// whose name is what is said.
QWidget* announcer(QWidget* context, Urgency urgency)
{
    // One speaker per urgency lives as a direct child of the top-level window, found by object
    // name, so repeated calls reuse it.
    QWidget* window = context->window();
    const QString name =
        urgency == Urgency::Polite ? QStringLiteral("politeAnnouncer") : QStringLiteral("assertiveAnnouncer");
    if (auto* found = window->findChild<QWidget*>(name, Qt::FindDirectChildrenOnly)) return found;
    auto* speaker = new QWidget(window);
    speaker->setObjectName(name);
    speaker->setAttribute(Qt::WA_TransparentForMouseEvents);
    speaker->setFocusPolicy(Qt::NoFocus);
    // One pixel at the corner, lowered below its siblings and ignoring the mouse, so it neither
    // covers content nor takes clicks.
    speaker->setGeometry(0, 0, 1, 1);
    setAccessibleRole(speaker, urgency == Urgency::Polite ? QAccessible::Notification : QAccessible::AlertMessage);
    speaker->lower();
    speaker->show();
    return speaker;
}

}  // namespace

namespace {
// A single listener for the whole program; setAccessibilityListener swaps it.
AccessibilityListener listener_ = nullptr;
}

// The listener sees the event before Qt forwards it.
void notifyAccessibility(QAccessibleEvent& event)
{
    if (listener_) listener_(&event);
    QAccessible::updateAccessibility(&event);
}

AccessibilityListener setAccessibilityListener(AccessibilityListener listener)
{
    // Returns the previous listener so the caller can put it back.
    return std::exchange(listener_, listener);
}

// The filter is installed only once; each call replaces the role, group and every callback,
// including those set earlier by setItemActions. StrongFocus may later be lowered to ClickFocus by
// keepOneTabStop.
void makeKeyboardItem(QWidget* item, ItemAccess access)
{
    ItemData* d = ensureData(item);
    if (!d->keyboard) {
        d->keyboard = true;
        item->installEventFilter(d);
    }
    d->role = access.role;
    d->group = access.group;
    d->access = std::move(access);
    item->setFocusPolicy(Qt::StrongFocus);
}

// Null unless the widget was made a keyboard item.
QWidget* keyboardGroup(const QWidget* item)
{
    const ItemData* d = dataOf(item);
    return d && d->keyboard ? d->group.data() : nullptr;
}

// Does not make a keyboard item; the callbacks still show up as Press and ShowMenu actions.
void setItemActions(QWidget* item, std::function<void()> activate, std::function<void()> openMenu)
{
    ItemData* d = ensureData(item);
    d->access.activate = std::move(activate);
    d->access.openMenu = std::move(openMenu);
}

void setItemState(QWidget* item, ItemState state, bool on)
{
    ItemData* d = ensureData(item);
    const unsigned bit = 1u << static_cast<int>(state);
    // No event is sent when the state already matches.
    if (((d->states & bit) != 0) == on) return;
    d->states = on ? (d->states | bit) : (d->states & ~bit);
    sendStateChange(item, state);
}

void setAccessibleRole(QWidget* widget, QAccessible::Role role) { ensureData(widget)->role = role; }

// Calls the setter only when the name actually differs.
void setAccessibleNameIfChanged(QWidget* widget, const QString& name)
{
    if (widget->accessibleName() != name) widget->setAccessibleName(name);
}

// A null context or empty text does nothing. Polite text raises NameChanged on a Notification
// speaker; assertive text raises Alert on an AlertMessage speaker.
void announce(QWidget* context, const QString& text, Urgency urgency)
{
    if (!context || text.isEmpty()) return;
    QWidget* speaker = announcer(context, urgency);
    speaker->setAccessibleName(text);
    QAccessibleEvent event(speaker, urgency == Urgency::Polite ? QAccessible::NameChanged : QAccessible::Alert);
    notifyAccessibility(event);
}

// The label becomes an alert whose name is the QLabel's text, the Alert event is raised, and only
// then does focus move to field.
void alertError(QWidget* label, QWidget* field)
{
    if (!label) return;
    setAccessibleRole(label, QAccessible::AlertMessage);
    if (auto* text = qobject_cast<QLabel*>(label)) label->setAccessibleName(text->text());
    QAccessibleEvent event(label, QAccessible::Alert);
    notifyAccessibility(event);
    if (field) field->setFocus(Qt::OtherFocusReason);
}

// Acts only while focus is on leaving or inside it. Picks the nearest keyboard item of the group
// below leaving's top edge, else the nearest above; only y is compared, so items on the same row
// are skipped. With leaving at y=40 and others at 0, 20 and 80, 80 gets focus; without 80, 20
// does.
void passFocusOn(QWidget* leaving, QWidget* group)
{
    QWidget* focus = QApplication::focusWidget();
    if (!leaving || !group || !focus || (focus != leaving && !leaving->isAncestorOf(focus))) return;
    const int from = leaving->mapTo(group, QPoint(0, 0)).y();
    QWidget* below = nullptr;
    QWidget* above = nullptr;
    int belowY = 0;
    int aboveY = 0;
    for (QWidget* w : group->findChildren<QWidget*>()) {
        const ItemData* d = dataOf(w);
        if (!d || !d->keyboard || d->group != group || w == leaving || leaving->isAncestorOf(w) || !w->isVisible()
            || !w->isEnabled())
            continue;
        const int y = w->mapTo(group, QPoint(0, 0)).y();
        if (y > from && (!below || y < belowY)) {
            below = w;
            belowY = y;
        }
        if (y < from && (!above || y > aboveY)) {
            above = w;
            aboveY = y;
        }
    }
    if (QWidget* next = below ? below : above) next->setFocus(Qt::OtherFocusReason);
}

namespace {

// Remembers, for a group, the item the Tab key enters it at.
class TabStop : public QObject {
public:
    // Parented to the group and watching focus across the application; when focus lands on a group
    // item other than last_, that item is remembered and the policies are reapplied.
    explicit TabStop(QWidget* group) : QObject(group), group_(group)
    {
        setObjectName(kName);
        connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
            if (now && inGroup(now) && now != last_) {
                last_ = now;
                apply();
            }
        });
    }

    static inline const QString kName = QStringLiteral("velmarthTabStop");
    QPointer<QWidget> initial;

    // The stop is the last focused item if it still belongs, else initial, else the first found;
    // every other item gets ClickFocus so Tab passes over it.
    void apply()
    {
        std::vector<QWidget*> items;
        for (QWidget* w : group_->findChildren<QWidget*>())
            if (inGroup(w)) items.push_back(w);
        QWidget* stop = nullptr;
        for (QWidget* wanted : {last_.data(), initial.data()})
            if (!stop && wanted && std::find(items.begin(), items.end(), wanted) != items.end()) stop = wanted;
        if (!stop && !items.empty()) stop = items.front();
        for (QWidget* w : items) w->setFocusPolicy(w == stop ? Qt::StrongFocus : Qt::ClickFocus);
    }

private:
    bool inGroup(const QWidget* w) const
    {
        const ItemData* d = dataOf(w);
        // Rows not shown yet count; rows hidden on their way out do not.
        return d && d->keyboard && d->group == group_
               && !(w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide));
    }

    QWidget* group_;
    QPointer<QWidget> last_;
};

}  // namespace

// An existing TabStop is reused; each call replaces initial and reapplies at once.
void keepOneTabStop(QWidget* group, QWidget* initial)
{
    if (!group) return;
    auto* stop = static_cast<TabStop*>(group->findChild<QObject*>(TabStop::kName, Qt::FindDirectChildrenOnly));
    if (!stop) stop = new TabStop(group);
    stop->initial = initial;
    stop->apply();
}

// A stop holds focus if it is now or is linked to now by a focus proxy in either direction. Moving
// wraps around, skipping stops that also hold now; if every stop holds it, nothing moves.
void focusNextStop(const std::vector<QWidget*>& stops, QWidget* now, bool next)
{
    if (stops.empty()) return;
    const auto holds = [now](QWidget* w) {
        return now && (w == now || w->focusProxy() == now || now->focusProxy() == w);
    };
    const auto at = std::find_if(stops.begin(), stops.end(), holds);
    const size_t n = stops.size();
    // When now matches no stop, the start is one before the first step: with n=3 going forward,
    // index 2 steps to (2+1)%3=0, so stops[0] is tried first.
    size_t index = at == stops.end() ? (next ? n - 1 : 0) : static_cast<size_t>(at - stops.begin());
    for (size_t step = 0; step < n; ++step) {
        // Adding n before subtracting keeps the unsigned index from wrapping below zero.
        index = next ? (index + 1) % n : (index + n - 1) % n;
        if (!holds(stops[index])) break;
    }
    if (holds(stops[index])) return;
    stops[index]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
}

}  // namespace velmarth::screens
