#include "manage/more_menu.h"

#include "common/theme.h"
#include "manage/row_keys.h"

#include <QMenu>
#include <QTimer>

#include <algorithm>

namespace velmarth::screens {

QMenu* popupEntries(QWidget* parent, const MenuEntries& entries, const QPoint& globalPos,
                    std::function<void(const QString&)> chosen)
{
    auto* menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("optionsMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setStyleSheet(QStringLiteral("QMenu::item { min-height: 48px; max-height: 48px; padding: 0 20px; }"));
    menu->setFont(monoFont(13));
    for (const auto& [value, label] : entries) {
        QAction* action = menu->addAction(literalLabel(label));
        action->setData(value);
    }
    QPointer<QWidget> owner(parent);
    // The action runs after the menu has closed, never inside its signal: a
    // flow may open a dialog or change the store, which can delete the menu.
    QObject::connect(menu, &QMenu::triggered, menu, [owner, chosen](QAction* action) {
        const QString value = action->data().toString();
        QTimer::singleShot(0, owner.data(), [owner, chosen, value] {
            if (owner && chosen) chosen(value);
        });
    });
    // Kept inside the window: a button at its right or bottom edge (member
    // rows) would otherwise open a menu that hangs out over the desktop.
    QPoint at = globalPos;
    if (parent) {
        const QWidget* window = parent->window();
        const QRect inside(window->mapToGlobal(QPoint(0, 0)), window->size());
        const QSize size = menu->sizeHint();
        at.setX(std::max(inside.left(), std::min(at.x(), inside.right() + 1 - size.width())));
        at.setY(std::max(inside.top(), std::min(at.y(), inside.bottom() + 1 - size.height())));
    }
    menu->popup(at);
    return menu;
}

MoreMenu::MoreMenu(MenuEntries entries, std::function<void(const QString&)> onSelected, const QString& toolTip,
                   QWidget* parent)
    : QToolButton(parent), onSelected_(std::move(onSelected))
{
    setText(QStringLiteral("⋯"));
    setFont(monoFont(16, true));
    setPlainToolTip(this, toolTip);
    setAccessibleName(toolTip);
    setCursor(Qt::PointingHandCursor);
    setAutoRaise(true);
    setFocusPolicy(Qt::TabFocus);
    setStyleSheet(QStringLiteral("QToolButton { color: %1; border: none; background: transparent; padding: 0 4px; }"
                                 "QToolButton:hover { color: %2; }")
                      .arg(css(palette::muted), css(palette::text)));
    connect(this, &QToolButton::clicked, this, &MoreMenu::open);
    setEntries(std::move(entries));
}

void MoreMenu::setEntries(MenuEntries entries)
{
    entries_ = std::move(entries);
    updateShown();
}

void MoreMenu::setWanted(bool wanted)
{
    wanted_ = wanted;
    updateShown();
}

void MoreMenu::updateShown()
{
    const bool shown = wanted_ && !entries_.empty();
    if (isHidden() == shown) setVisible(shown);
}

void MoreMenu::open()
{
    if (entries_.empty()) return;
    if (menu_) menu_->close();
    QPointer<MoreMenu> self(this);
    auto select = [self](const QString& value) {
        if (self && self->onSelected_) self->onSelected_(value);
    };
    menu_ = popupEntries(this, entries_, mapToGlobal(QPoint(0, 0)), select);
    // Only the keyboard gives the button focus (a click does not): opened
    // from it, the menu starts on its first entry.
    if (hasFocus()) activateFirstItem(menu_);
}

}  // namespace velmarth::screens
