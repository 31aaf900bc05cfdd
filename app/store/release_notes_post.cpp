// The release notes of the running version, posted once into the change-log
// channel of the designated server by whichever global admin's client wins
// the service's claim.
#include "chat_store.h"

#include "api.h"
#include "release_notes.h"
#include "replies.h"

#include <QPointer>

namespace velmarth {

using store_detail::serverPath;

QCoro::Task<void> ChatStore::_postChangelog()
{
    if (changelogDone) co_return;
    const std::shared_ptr<E2ee> encryption = e2ee;
    if (!encryption) co_return;

    const QString version = QString::fromLatin1(kAppVersion);
    const std::optional<QString> notes = releaseNotesFor(version);
    if (!notes || !user || !user->isAdmin) {
        changelogDone = true;
        co_return;
    }
    const std::optional<ServerSummary> server = changelogServer(realServers(), changelogServerName());
    if (!server) {
        changelogDone = true;
        co_return;
    }
    // Not in its group yet: the next pass tries again.
    if (!encryption->hasServer(server->id)) co_return;

    QPointer<ChatStore> self(this);
    const ServerDetail detail = ServerDetail::fromJson(co_await api->get(serverPath(server->id)));
    if (!self) co_return;
    const std::optional<Channel> target = changelogChannel(detail.channels);
    changelogDone = true;
    if (!target) co_return;

    const QString claimPath = QStringLiteral("/admin/changelog/") + pathSegment(version);
    const Json reply = co_await api->post(claimPath);
    if (!self) co_return;
    // Another client posts (or already posted) this version's notes.
    const bool claimed = reply.is_object() && reply.contains("claimed") && reply.at("claimed").is_boolean()
                         && reply.at("claimed").get<bool>();
    if (!claimed) co_return;

    bool sent = false;
    try {
        co_await encryption->send(server->id, target->id, releaseNotesMessage(version, *notes));
        sent = true;
    } catch (...) {
    }
    if (!self) co_return;
    if (!sent) {
        // Only a failed send gives the claim back; once the notes are out, a
        // later failure must not let another client post them again.
        co_await api->del(claimPath);
        if (self) changelogDone = false;
        co_return;
    }
    try {
        if (current && current->summary.id == server->id) _showEncryptedMessages(server->id);
    } catch (...) {
    }
}

}  // namespace velmarth
