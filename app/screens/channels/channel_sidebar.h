#pragma once
// The open server's channels: header with the server menu, the category
// tree with text and voice rows and who is in each voice channel.

#include <QFrame>

namespace velmarth {
class ChatStore;
}

namespace velmarth::screens {

class ChannelSidebar : public QFrame {
    Q_OBJECT
public:
    explicit ChannelSidebar(ChatStore& store, QWidget* parent = nullptr);
    ~ChannelSidebar() override;
    // Brings the rows up to date in place (called on every store change).
    void refresh();

private:
    struct State;
    State* state_ = nullptr;
    ChatStore& store_;
};

}  // namespace velmarth::screens
