#pragma once
// The middle column: header of the open channel or conversation, the
// reconnect banner, one body (lock notice, placeholder or the message list)
// and the composer.

#include <QFrame>

#include "models.h"

#include <functional>
#include <vector>

namespace velmarth {
class ChatStore;
}

namespace velmarth::screens {

class MessageListView;

class ChatPane : public QFrame {
    Q_OBJECT
public:
    // Follows the store by itself: refresh() runs on every ChatStore::changed.
    explicit ChatPane(ChatStore& store, QWidget* parent = nullptr);
    ~ChatPane() override;

    // Narrow layout (window under 800).
    void setCompact(bool compact);
    // Null: no such action (its button is hidden).
    void setOpenChannelsAction(std::function<void()> action);
    void setMembersAction(std::function<void()> action);
    // Brings the pane up to date in place (called on every store change).
    void refresh();

    // The message list (always there; hidden while another body shows).
    MessageListView* messageList() const;

private:
    // Politely tells of messages from others arriving in the open channel.
    void announceArrivals(const QString& channelId, const std::vector<Message>* messages);

    struct State;
    State* state_ = nullptr;
    ChatStore& store_;
};

}  // namespace velmarth::screens
