#pragma once
// The signed-in shell: top bar, sidebar, chat pane or stream view, member
// panel and status bar, laid out by the window's width.

#include <QWidget>

namespace velmarth {
class ChatStore;
}

namespace velmarth::screens {

class HomeScreen : public QWidget {
    Q_OBJECT
public:
    explicit HomeScreen(ChatStore& store, QWidget* parent = nullptr);
    ~HomeScreen() override;

private:
    struct State;
    State* state_ = nullptr;
};

}  // namespace velmarth::screens
