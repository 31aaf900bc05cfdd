// Voice, music and presence hooks of the sign-in road and the open server.
// The voice call and activity tracking plug in here.
#include "store/chat_store.h"

namespace velmarth {

QCoro::Task<void> ChatStore::leaveVoice()
{
    co_return;
}

bool ChatStore::callIsIn(const QString&, const std::optional<QString>&) const
{
    return false;
}

QCoro::Task<void> ChatStore::_loadVoiceStates(QString)
{
    co_return;
}

QCoro::Task<void> ChatStore::_loadMusic(QString)
{
    co_return;
}

QCoro::Task<void> ChatStore::_loadPresence(QString)
{
    co_return;
}

void ChatStore::_receivePresence(const QString&, const Json&)
{
}

QCoro::Task<void> ChatStore::_startActivity()
{
    co_return;
}

} // namespace velmarth
