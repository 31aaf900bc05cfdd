#pragma once
// The home screen's first line: the wordmark, "@ dms", one tab per server,
// new and join, and the buttons (or, compact, one menu) for suggesting a
// feature, the admin inbox and signing out.

#include "home/home_rules.h"

#include <QCoro/QCoroTask>
#include <QFrame>
#include <QMenu>
#include <QPointer>

#include <vector>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;

namespace velmarth {
class ChatStore;
}

namespace velmarth::screens {

class ServerTab;

class TopBar : public QFrame {
    Q_OBJECT
public:
    explicit TopBar(ChatStore& store, QWidget* parent = nullptr);
    ~TopBar() override;

    bool compact() const { return compact_; }
    void setCompact(bool compact);

    // Brings every part up to the store, updating the tabs in place.
    void refresh();

    // The compact menu, open or last opened; null when none.
    QMenu* menu() const { return menu_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refreshTabs();
    void refreshButtons();
    // A tab of the strip for the keyboard: the arrows move along the strip.
    void makeTab(QPushButton* tab);
    void openMenu();
    void choose(const QString& value);
    void signOut();
    QCoro::Task<void> createServer();

    ChatStore& store_;
    bool compact_ = false;

    QLabel* wordmark_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QHBoxLayout* strip_ = nullptr;
    QPushButton* dmsTab_ = nullptr;
    std::vector<ServerTab*> tabs_;  // in the order shown
    QPushButton* newButton_ = nullptr;
    QPushButton* joinButton_ = nullptr;
    QWidget* buttons_ = nullptr;
    QPushButton* suggestButton_ = nullptr;
    QPushButton* inboxButton_ = nullptr;
    QPushButton* signOutButton_ = nullptr;
    QPushButton* menuButton_ = nullptr;
    QPointer<QMenu> menu_;
};

}  // namespace velmarth::screens
