#include "screens/channels/channel_sidebar.h"

#include "screens/common/theme.h"

namespace velmarth::screens {

struct ChannelSidebar::State {};

ChannelSidebar::ChannelSidebar(ChatStore& store, QWidget* parent) : QFrame(parent), state_(new State), store_(store)
{
    setObjectName(QStringLiteral("channel-sidebar"));
}

ChannelSidebar::~ChannelSidebar() { delete state_; }

void ChannelSidebar::refresh() {}

}  // namespace velmarth::screens
