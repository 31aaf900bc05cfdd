// Keeping this device's encryption in step with the service: the periodic
// housekeeping pass and the per-server steps it (and the store's other
// operations) schedule. Background work swallows its failures; only a failed
// sync of a server's group log reaches the user, as a notice.
#include "chat_store.h"

#include "api.h"
#include "async.h"
#include "failure_text.h"
#include "replies.h"
#include "voice_call.h"

#include <QPointer>

#include <algorithm>

namespace velmarth {

using store_detail::readList;

namespace {

const ServerSummary* findSummary(const std::vector<ServerSummary>& list, const QString& id)
{
    auto it = std::find_if(list.begin(), list.end(), [&](const ServerSummary& s) { return s.id == id; });
    return it == list.end() ? nullptr : &*it;
}

}  // namespace

QCoro::Task<void> ChatStore::_encryptionHousekeeping()
{
    QPointer<ChatStore> self(this);
    if (!e2ee && encryptionRetry_ && user) {
        // One pass retries; a pass that overlaps this one finds it taken.
        encryptionRetry_ = false;
        co_await _startEncryption();
        if (!self) co_return;
        if (e2ee) {
            // The open server was shown without encryption until now.
            if (current) _showEncryptedMessages(current->summary.id);
            notifyListeners();
        }
    }
    const std::shared_ptr<E2ee> encryption = e2ee;
    if (!encryption) co_return;
    // Signed out (or signed in anew) meanwhile: the old E2ee is disposed and
    // must not be driven any further.
    const auto stillOurs = [&] { return self && e2ee == encryption; };

    try {
        co_await loadServers();
        if (!stillOurs()) co_return;

        const std::vector<QString> joined = co_await encryption->acceptWelcomes();
        if (!stillOurs()) co_return;
        if (!joined.empty()) {
            co_await loadServers();
            if (!stillOurs()) co_return;
            for (const QString& id : joined) _showEncryptedMessages(id);
        }

        // Snapshots: the steps below reload `servers` while the loop runs.
        const std::vector<ServerSummary> unencrypted = servers;
        for (const ServerSummary& s : unencrypted) {
            if (s.encrypted) continue;
            // Not guarded per server: a failure here ends the pass.
            co_await _encryptIfNeeded(s.id);
            if (!stillOurs()) co_return;
        }

        const std::vector<ServerSummary> encrypted = servers;
        for (const ServerSummary& s : encrypted) {
            if (!s.encrypted) continue;
            try {
                if (!encryption->hasServer(s.id)) {
                    const bool joinedNow = co_await _selfJoin(s.id);
                    if (!stillOurs()) co_return;
                    if (!joinedNow) continue;
                }
                co_await _syncEncrypted(s.id);
                if (!stillOurs()) co_return;
                co_await _adminWork(s.id);
                if (!stillOurs()) co_return;
                co_await encryption->publishJoinKit(s.id);
            } catch (...) {
                // This server waits for the next pass; the others go on.
            }
            if (!stillOurs()) co_return;
        }

        co_await encryption->topUpKeyPackages();
        if (!stillOurs()) co_return;
        co_await _purgeExpired();
        if (!stillOurs()) co_return;
        co_await _postChangelog();
    } catch (...) {
        // The next pass, at most 30 s away, starts again from the top.
    }
}

QCoro::Task<void> ChatStore::_encryptIfNeeded(QString serverId)
{
    const std::shared_ptr<E2ee> encryption = e2ee;
    if (!encryption) co_return;
    const ServerSummary* summary = findSummary(servers, serverId);
    // A plain member never encrypts a server: it stays locked until the
    // client of an owner or admin creates the group.
    if (!summary || summary->encrypted || !summary->canManage()) co_return;

    QPointer<ChatStore> self(this);
    bool conflict = false;
    try {
        co_await encryption->createGroup(serverId);
    } catch (const ApiException& e) {
        // 409: another client of a manager created the group first.
        if (e.statusCode() != 409) throw;
        conflict = true;
    }
    if (!self || e2ee != encryption) co_return;
    if (conflict) {
        co_await loadServers();
        co_return;
    }

    _updateSummary(serverId, [](const ServerSummary& s) { return s.copyWith({.encrypted = true}); });
    if (channel && channel->serverId == serverId) {
        co_await _loadChannelMessages(*channel);
        if (!self) co_return;
    }
    unawaited(_adminWork(serverId), "admin work after creating a group");
}

QCoro::Task<bool> ChatStore::_selfJoin(QString serverId)
{
    const std::shared_ptr<E2ee> encryption = e2ee;
    if (!encryption) co_return false;
    if (encryption->hasServer(serverId)) co_return true;

    QPointer<ChatStore> self(this);
    const bool joined = co_await encryption->selfJoin(serverId);
    if (!joined) co_return false;
    if (!self || e2ee != encryption) co_return true;

    co_await loadServers();
    if (!self) co_return true;
    if (current && current->summary.id == serverId) {
        co_await _syncEncrypted(serverId);
        if (!self) co_return true;
        _showEncryptedMessages(serverId);
        notifyListeners();
    }
    co_return true;
}

QCoro::Task<void> ChatStore::_syncEncrypted(QString serverId)
{
    const std::shared_ptr<E2ee> encryption = e2ee;
    if (!encryption || !encryption->hasServer(serverId)) co_return;
    QPointer<ChatStore> self(this);
    const auto stillOurs = [&] { return self && e2ee == encryption; };

    try {
        const bool changed = co_await encryption->sync(serverId);
        if (!stillOurs()) co_return;
        if (changed) _showEncryptedMessages(serverId);

        if (call && call->serverId() == serverId) {
            // Held across the wait: the user may leave the call meanwhile.
            const std::shared_ptr<VoiceCall> joined = call;
            co_await joined->rekey(*encryption);
            if (!stillOurs()) co_return;
        }

        const int64_t epoch = encryption->epochOf(serverId);
        const auto posted = presenceEpochs.find(serverId);
        if (posted == presenceEpochs.end() || posted->second != epoch) {
            // Presence sealed in an older epoch no longer opens for the others.
            co_await _shareActivity(serverId);
            if (!stillOurs()) co_return;
            if (current && current->summary.id == serverId) co_await _loadPresence(serverId);
        }
    } catch (const std::exception& e) {
        // A failure of an E2ee the store has let go of (signed out, or
        // replaced by a newer sign-in) is no news to this sign-in.
        if (stillOurs()) postNotice(QStringLiteral("Encryption problem: ") + failureText(e));
    } catch (...) {
        // Not a failure anything here raises; the next sync tries again.
    }
}

QCoro::Task<void> ChatStore::_adminWork(QString serverId)
{
    const std::shared_ptr<E2ee> encryption = e2ee;
    if (!encryption) co_return;
    const ServerSummary* summary = findSummary(servers, serverId);
    if (!summary || !summary->encrypted || !encryption->hasServer(serverId)) co_return;

    QPointer<ChatStore> self(this);
    try {
        // The service decides whose client carries out which change, so this
        // runs whatever the user's role.
        co_await encryption->adminWork(serverId);
    } catch (...) {
        co_return;
    }
    if (!self) co_return;
    try {
        _showEncryptedMessages(serverId);
    } catch (...) {
    }
}

QCoro::Task<void> ChatStore::_purgeExpired()
{
    const std::shared_ptr<E2ee> encryption = e2ee;
    if (!encryption) co_return;
    QPointer<ChatStore> self(this);

    const Json reply = co_await api->get(QStringLiteral("/me/retention"));
    using Period = std::pair<QString, int64_t>;
    const std::vector<Period> list = readList<Period>(reply, [](const Json& item) {
        const JsonReader r(item);
        return Period{r.text("channel_id"), r.integer("seconds")};
    });
    std::map<QString, int64_t> periods;
    for (const auto& [channelId, seconds] : list) periods[channelId] = seconds;  // a later entry for a channel wins

    const std::set<QString> changed = co_await encryption->purgeExpired(std::move(periods));
    if (!self || e2ee != encryption) co_return;
    if (current && changed.count(current->summary.id)) _showEncryptedMessages(current->summary.id);
}

void ChatStore::_showEncryptedMessages(const QString& serverId)
{
    if (!e2ee || !current || current->summary.id != serverId) return;
    for (const Channel& c : current->channels) {
        if (c.isVoice()) continue;
        const bool open = channel && channel->id == c.id;
        if (open || messages.count(c.id)) messages[c.id] = e2ee->messagesFor(serverId, c.id);
    }
    notifyListeners();
}

QCoro::Task<void> ChatStore::_loadChannelMessages(Channel target)
{
    messages[target.id] = e2ee ? e2ee->messagesFor(target.serverId, target.id) : std::vector<Message>{};
    notifyListeners();
    co_return;
}

}  // namespace velmarth
