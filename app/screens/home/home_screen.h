#pragma once
// The signed-in shell: top bar, sidebar, chat pane or stream view, member
// panel and status bar, laid out by the window's width.

#include "screens/home/home_rules.h"

#include <QWidget>

namespace velmarth {
class ChatStore;
class Updates;
}  // namespace velmarth

namespace velmarth::screens {

class HomeScreen : public QWidget {
    Q_OBJECT
public:
    // The status bar follows Updates::instance().
    explicit HomeScreen(ChatStore& store, QWidget* parent = nullptr);
    HomeScreen(ChatStore& store, Updates& updates, QWidget* parent = nullptr);
    ~HomeScreen() override;

    // The layout of the current width and state.
    HomeLayout currentLayout() const;
    // Whether the inline member panel is wanted (very wide layouts only).
    bool showMembers() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void relayout();
    void selectByShortcut(int digit);
    void openPendingInvite();
    void openSidebarDrawer();
    void membersAction();
    // Puts the keyboard focus somewhere sensible: on arrival, when it was
    // lost, and back on what opened a drawer once it closes.
    void keepFocus(bool arriving);

    struct State;
    State* state_ = nullptr;
};

}  // namespace velmarth::screens
