/*
 * Keeps the store's member list, invites, reports and suggestions in step with the service. Each
 * coroutine calls `api`, writes the reply into ChatStore fields and then calls notifyListeners.
 * Since an await can outlive the store, continuations that touch the store first check a QPointer
 * to it. Loads tied to a login also compare sessionGeneration_, so a reply from an earlier session
 * is dropped. _onMemberChanged and _onMemberRemoved apply one member change to `servers`, to the
 * open server's `members` and to follow-up work. Calls that read `current.value()` need a server
 * open and throw std::bad_optional_access before sending anything when none is.
 */
#include "chat_store.h"

#include "api.h"
#include "async.h"
#include "replies.h"

#include <QPointer>

#include <stdexcept>

namespace velmarth {

using store_detail::readList;
using store_detail::segment;
using store_detail::serverPath;

namespace {

// An absent option becomes JSON null rather than a missing key, so the body carries both fields:
// minutes = 60 gives 60, nullopt gives null.
Json nullable(const std::optional<int64_t>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

QCoro::Task<void> ChatStore::_loadMembers(QString serverId)
{
    QPointer<ChatStore> self(this);
    const Json reply = co_await api->get(serverPath(serverId) + QStringLiteral("/members"));
    // Besides a destroyed store, the reply is dropped when another server, or none, was opened
    // during the request, so a slow load for server A never overwrites the members shown for B.
    if (!self || !current || current->summary.id != serverId) co_return;
    // readList throws FormatError on a non-list reply, and `members` then keeps its old contents.
    members = readList(reply, &Member::fromJson);
    notifyListeners();
}

QCoro::Task<void> ChatStore::setRole(QString userId, QString role)
{
    // The server id is captured before the await, so the change is applied to the server it was
    // made on even if the user opens another meanwhile.
    const QString serverId = current.value().summary.id;
    Json body = Json::object();
    body["role"] = role.toStdString();
    QPointer<ChatStore> self(this);
    const Member changed = Member::fromJson(co_await api->post(
        serverPath(serverId) + QStringLiteral("/members") + segment(userId) + QStringLiteral("/role"), body));
    // _onMemberChanged rewrites `members` only if that captured server is still the open one;
    // otherwise it just updates the summaries.
    if (self) _onMemberChanged(serverId, changed);
}

QCoro::Task<void> ChatStore::kick(QString userId)
{
    const QString serverId = current.value().summary.id;
    QPointer<ChatStore> self(this);
    co_await api->del(serverPath(serverId) + QStringLiteral("/members") + segment(userId));
    if (self) _onMemberRemoved(serverId, userId);
}

void ChatStore::_onMemberChanged(const QString& serverId, const Member& member)
{
    // Only this user's own membership updates the server summaries; role and status are copied
    // from the new member record.
    if (user && member.userId == user->id) {
        bool wasPending = false;
        // The pending flag must be read here, before _updateSummary replaces the summary with the
        // new status.
        for (const ServerSummary& s : servers) {
            if (s.id == serverId) {
                wasPending = s.isPending();
                break;
            }
        }
        _updateSummary(serverId, [&member](const ServerSummary& s) {
            return s.copyWith({.role = member.role, .status = member.status});
        });
        // Housekeeping starts only on the step from pending to active; an active member whose role
        // changes does not start it.
        if (wasPending && member.status == QLatin1String("active")) unawaited(_encryptionHousekeeping());
    }
    if (current && current->summary.id == serverId) {
        // Replace-or-insert: any entry with the same user id is dropped and the new one is
        // appended, then sorted, so a member reported twice appears once. The extra reserved slot
        // covers a member who is new.
        std::vector<Member> list;
        list.reserve(members.size() + 1);
        for (const Member& m : members)
            if (m.userId != member.userId) list.push_back(m);
        list.push_back(member);
        sortMembers(list);
        members = std::move(list);
    }
    notifyListeners();
    // A pending member starts admin work for that server whether or not it is open.
    if (member.status == QLatin1String("pending")) unawaited(_adminWork(serverId));
}

void ChatStore::_onMemberRemoved(const QString& serverId, const QString& userId)
{
    if (user && userId == user->id) {
        auto it =
            std::find_if(servers.begin(), servers.end(), [&](const ServerSummary& s) { return s.id == serverId; });
        // A list reloaded between the removal and its event no longer holds the
        // server; the open one must still close, or it stays open for nothing.
        const bool open = current && current->summary.id == serverId;
        // A server known to neither the list nor the pane has already been forgotten, so no notice
        // is posted twice.
        if (it == servers.end() && !open) return;
        // The name is taken before _forgetServer drops the entry; the open server is used only
        // when the list lacks it, and the check above guarantees one of the two exists.
        const QString name = it != servers.end() ? it->name : current->summary.name;
        _forgetServer(serverId);
        // Leaving on purpose is not news.
        if (!leaving_.count(serverId)) postNotice(QStringLiteral("You were removed from %1.").arg(name));
        return;
    }
    // Another member's removal changes only the open server's list, and listeners are told only
    // when it changed.
    if (current && current->summary.id == serverId) {
        std::vector<Member> list;
        for (const Member& m : members)
            if (m.userId != userId) list.push_back(m);
        members = std::move(list);
        notifyListeners();
    }
    // Admin work follows any other member's removal, open server or not.
    unawaited(_adminWork(serverId));
}

QCoro::Task<std::vector<InviteInfo>> ChatStore::listInvites()
{
    const QString serverId = current.value().summary.id;
    const Json reply = co_await api->get(serverPath(serverId) + QStringLiteral("/invites"));
    // No store state is touched after the await, so no liveness check is needed; the list goes
    // straight to the caller.
    co_return readList(reply, &InviteInfo::fromJson);
}

QCoro::Task<CreatedInvite> ChatStore::createInvite(std::optional<int64_t> minutes, std::optional<int64_t> maxUses)
{
    const QString serverId = current.value().summary.id;
    Json body = Json::object();
    body["expires_in_minutes"] = nullable(minutes);
    body["max_uses"] = nullable(maxUses);
    QPointer<ChatStore> self(this);
    const Json reply = co_await api->post(serverPath(serverId) + QStringLiteral("/invites"), body);
    // With a result owed, a vanished store is reported by throwing rather than by returning an
    // empty invite.
    if (!self) throw std::runtime_error("the store is gone");
    const JsonReader r(reply);
    CreatedInvite created{r.object("invite", InviteInfo::fromJson), QString()};
    // The link is built from the reply's token, read separately from the invite record.
    created.link = api->inviteLink(r.text("token"));
    co_return created;
}

QCoro::Task<void> ChatStore::revokeInvite(QString inviteId)
{
    const QString serverId = current.value().summary.id;
    co_await api->del(serverPath(serverId) + QStringLiteral("/invites") + segment(inviteId));
}

QCoro::Task<InvitePreview> ChatStore::previewInvite(QString token)
{
    Json body = Json::object();
    body["token"] = token.toStdString();
    co_return InvitePreview::fromJson(co_await api->post(QStringLiteral("/invites/preview"), body));
}

QCoro::Task<void> ChatStore::acceptInvite(QString token)
{
    Json body = Json::object();
    body["token"] = token.toStdString();
    QPointer<ChatStore> self(this);
    const uint64_t session = sessionGeneration_;
    ServerDetail detail = ServerDetail::fromJson(co_await api->post(QStringLiteral("/invites/accept"), body));
    // A logout or relogin during the request drops the accepted server instead of showing it in
    // the new session.
    if (!self || session != sessionGeneration_) co_return;
    const QString id = detail.summary.id;
    // The summary is appended only if the server is not already listed, so accepting an invite to
    // a known server adds no duplicate.
    if (std::none_of(servers.begin(), servers.end(), [&](const ServerSummary& s) { return s.id == id; })) {
        auto list = servers;
        list.push_back(detail.summary);
        servers = std::move(list);
    }
    // The flag is read before `detail` is moved into _showServer.
    const bool encrypted = detail.summary.encrypted;
    _showServer(std::move(detail));
    if (encrypted) unawaited(_selfJoin(id));
}

QCoro::Task<void> ChatStore::loadReports()
{
    // Non-admins return without any request.
    if (!user || !user->isAdmin) co_return;
    QPointer<ChatStore> self(this);
    const uint64_t session = sessionGeneration_;
    const Json reply = co_await api->get(QStringLiteral("/admin/reports?all=false"));
    if (!self || session != sessionGeneration_) co_return;
    reports = readList(reply, &Report::fromJson);
    notifyListeners();
}

QCoro::Task<void> ChatStore::loadSuggestions()
{
    if (!user || !user->isAdmin) co_return;
    QPointer<ChatStore> self(this);
    const uint64_t session = sessionGeneration_;
    const Json reply = co_await api->get(QStringLiteral("/admin/suggestions"));
    if (!self || session != sessionGeneration_) co_return;
    suggestions = readList(reply, &Suggestion::fromJson);
    notifyListeners();
}

QCoro::Task<void> ChatStore::resolveReport(Report report)
{
    QPointer<ChatStore> self(this);
    co_await api->post(QStringLiteral("/admin/reports") + segment(report.id) + QStringLiteral("/resolve"));
    if (!self) co_return;
    // The entry is removed locally only after the service accepted the resolve; if the post
    // throws, the list is unchanged.
    std::erase_if(reports, [&](const Report& r) { return r.id == report.id; });
    notifyListeners();
}

QCoro::Task<void> ChatStore::decideSuggestion(Suggestion suggestion, QString status, QString note)
{
    Json body = Json::object();
    body["status"] = status.toStdString();
    body["note"] = note.toStdString();
    QPointer<ChatStore> self(this);
    co_await api->post(QStringLiteral("/admin/suggestions") + segment(suggestion.id), body);
    if (!self) co_return;
    std::erase_if(suggestions, [&](const Suggestion& s) { return s.id == suggestion.id; });
    notifyListeners();
}

QCoro::Task<std::vector<Suggestion>> ChatStore::mySuggestions()
{
    const Json reply = co_await api->get(QStringLiteral("/suggestions/mine"));
    co_return readList(reply, &Suggestion::fromJson);
}

QCoro::Task<void> ChatStore::suggestFeature(QString title, QString details)
{
    Json body = Json::object();
    body["title"] = title.toStdString();
    body["details"] = details.toStdString();
    co_await api->post(QStringLiteral("/suggestions"), body);
}

}  // namespace velmarth
