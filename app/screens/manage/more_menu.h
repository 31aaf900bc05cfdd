#pragma once
// The options button of channel rows, category headers and member rows:
// three dots that open a pop-up menu of (value, label) entries.

#include <QPointer>
#include <QString>
#include <QToolButton>

#include <functional>
#include <utility>
#include <vector>

#include <QMenu>

namespace velmarth::screens {

// (value, label) pairs in menu order; the chosen value selects the action.
using MenuEntries = std::vector<std::pair<QString, QString>>;

// Opens a pop-up menu (never a nested loop) at `globalPos` over `parent`;
// `chosen` runs with the picked value after the menu has closed, only while
// `parent` still exists. Dismissing it does nothing.
QMenu* popupEntries(QWidget* parent, const MenuEntries& entries, const QPoint& globalPos,
                    std::function<void(const QString&)> chosen);

class MoreMenu : public QToolButton {
    Q_OBJECT
public:
    MoreMenu(MenuEntries entries, std::function<void(const QString&)> onSelected, const QString& toolTip,
             QWidget* parent = nullptr);

    // With no entries the button is hidden and takes no space.
    void setEntries(MenuEntries entries);
    const MenuEntries& entries() const { return entries_; }
    // The menu while it is open (tests, snapshots).
    QMenu* openMenu() const { return menu_; }
    // Opens the menu over the button's own rectangle.
    void open();
    // The caller's own condition (rights, hover): the button shows only
    // while it holds and there are entries.
    void setWanted(bool wanted);

private:
    void updateShown();
    MenuEntries entries_;
    std::function<void(const QString&)> onSelected_;
    QPointer<QMenu> menu_;
    bool wanted_ = true;
};

}  // namespace velmarth::screens
