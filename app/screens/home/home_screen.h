#pragma once
// The signed-in shell: top bar, sidebar, chat pane or stream view, member
// panel and status bar, laid out by the window's width.

#include "home/home_rules.h"

#include <QWidget>

#include <vector>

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
    // Tab goes the way the eye reads: the server tabs, the channels, the
    // messages, the message field, the members (each list one stop), then
    // the other controls of the bars and panes.
    bool focusNextPrevChild(bool next) override;

private:
    void relayout();
    void selectByShortcut(int digit);
    void openPendingInvite();
    void openSidebarDrawer();
    void membersAction();
    // Puts the keyboard focus somewhere sensible: on arrival, when it was
    // lost, and back on what opened a drawer once it closes.
    void keepFocus(bool arriving);
    // The Tab stops in the order Tab visits them.
    std::vector<QWidget*> tabStops() const;

    struct State;
    State* state_ = nullptr;
};

}  // namespace velmarth::screens
