#include "screens/chat/chat_pane.h"

namespace velmarth::screens {

struct ChatPane::State {};

ChatPane::ChatPane(ChatStore& store, QWidget* parent) : QFrame(parent), state_(new State), store_(store)
{
    setObjectName(QStringLiteral("chat-pane"));
}

ChatPane::~ChatPane() { delete state_; }

void ChatPane::setCompact(bool) {}
void ChatPane::setOpenChannelsAction(std::function<void()>) {}
void ChatPane::setMembersAction(std::function<void()>) {}
void ChatPane::refresh() {}

}  // namespace velmarth::screens
