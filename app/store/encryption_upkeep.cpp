// The store's side of end-to-end encryption, as far as it goes while the
// client runs without an encryption library: without an E2ee every step is
// a no-op, and message lists come from whatever E2ee holds.
#include "store/chat_store.h"

namespace velmarth {

QCoro::Task<void> ChatStore::_encryptionHousekeeping()
{
    co_return;
}

QCoro::Task<void> ChatStore::_encryptIfNeeded(QString)
{
    co_return;
}

QCoro::Task<bool> ChatStore::_selfJoin(QString serverId)
{
    co_return e2ee && e2ee->hasServer(serverId);
}

QCoro::Task<void> ChatStore::_syncEncrypted(QString)
{
    co_return;
}

QCoro::Task<void> ChatStore::_adminWork(QString)
{
    co_return;
}

QCoro::Task<void> ChatStore::_purgeExpired()
{
    co_return;
}

void ChatStore::_showEncryptedMessages(const QString& serverId)
{
    if (!e2ee || !current || current->summary.id != serverId)
        return;
    for (const Channel& c : current->channels) {
        if (c.isVoice())
            continue;
        const bool open = channel && channel->id == c.id;
        if (open || messages.count(c.id))
            messages[c.id] = e2ee->messagesFor(serverId, c.id);
    }
    notifyListeners();
}

QCoro::Task<void> ChatStore::_loadChannelMessages(Channel target)
{
    messages[target.id] = e2ee ? e2ee->messagesFor(target.serverId, target.id) : std::vector<Message>{};
    notifyListeners();
    co_return;
}

QCoro::Task<void> ChatStore::loadImageStanding()
{
    co_return;
}

} // namespace velmarth
