/*
 * Lists, opens, creates and leaves servers and direct conversations, and applies channel and
 * category changes to the open server. After each await the code checks a QPointer to the store
 * and, for loads tied to a login, sessionGeneration_, before writing `servers`, `current`,
 * `channel` or `members` and calling notifyListeners. _showServer makes a ServerDetail the open
 * one: it clears per-server state, starts loads for members, voice states, music and presence,
 * then opens the first text channel. The underscore appliers change `current` only when the id
 * matches the open server. _forgetServer records ids in forgotten_ so a list already in flight
 * cannot bring them back.
 */
#include "chat_store.h"

#include "api.h"
#include "async.h"
#include "replies.h"

#include <QPointer>

#include <algorithm>

namespace velmarth {

using store_detail::readList;
using store_detail::segment;
using store_detail::serverPath;

namespace {

E2eeException encryptionUnavailable(const std::optional<QString>& startFailure)
{
    // Uses the recorded start failure when there is one, otherwise a generic message.
    return E2eeException(startFailure.value_or(QStringLiteral("Encryption isn't available on this device")));
}

}  // namespace

QCoro::Task<void> ChatStore::loadServers()
{
    QPointer<ChatStore> self(this);
    const uint64_t session = sessionGeneration_;
    // Only ids forgotten while this request is in flight are filtered out. For example, with 3 ids
    // forgotten before the await and one added during it, `since` points at index 3 and only that
    // id is removed. The min keeps `since` in range should forgotten_ be shorter than before.
    const size_t forgottenBefore = forgotten_.size();
    const Json reply = co_await api->get(QStringLiteral("/servers"));
    if (!self || session != sessionGeneration_) co_return;
    std::vector<ServerSummary> list = readList(reply, &ServerSummary::fromJson);
    const auto since = forgotten_.begin() + static_cast<std::ptrdiff_t>(std::min(forgottenBefore, forgotten_.size()));
    std::erase_if(list,
                  [&](const ServerSummary& s) { return std::find(since, forgotten_.end(), s.id) != forgotten_.end(); });
    servers = std::move(list);
    // The open server's summary is refreshed from the new list; if the list lacks it, the old
    // summary stays.
    if (current) {
        for (const ServerSummary& s : servers) {
            if (s.id == current->summary.id) {
                current->summary = s;
                break;
            }
        }
    }
    notifyListeners();
}

QCoro::Task<void> ChatStore::selectServer(QString id)
{
    QPointer<ChatStore> self(this);
    const uint64_t session = sessionGeneration_;
    const Json reply = co_await api->get(serverPath(id));
    if (!self || session != sessionGeneration_) co_return;
    ServerDetail detail = ServerDetail::fromJson(reply);
    const bool encrypted = detail.summary.encrypted;
    _showServer(std::move(detail));
    // For an encrypted server the device joins the group only if it lacks it, and sync starts
    // either way. An unencrypted one goes to _encryptIfNeeded instead.
    if (encrypted) {
        if (e2ee && !e2ee->hasServer(id)) unawaited(_selfJoin(id));
        unawaited(_syncEncrypted(id));
    } else {
        unawaited(_encryptIfNeeded(id));
    }
}

void ChatStore::_showServer(ServerDetail detail)
{
    // The id is copied before `detail` is moved into `current`.
    const QString id = detail.summary.id;
    showingDms = detail.summary.isDm;
    current = std::move(detail);
    // The channel and members are cleared before listeners are told, so the pane never pairs the
    // new server with the old server's channel or members.
    channel.reset();
    members.clear();
    notifyListeners();

    // Each per-server collection is cleared and its load started without awaiting, so the four
    // loads run side by side.
    unawaited(_loadMembers(id));
    voiceStates.clear();
    unawaited(_loadVoiceStates(id));
    music.clear();
    unawaited(_loadMusic(id));
    presence.clear();
    unawaited(_loadPresence(id));

    // A server with no text channel is left with no channel selected.
    if (auto first = firstTextChannel(*current)) unawaited(selectChannel(*first));
}

QCoro::Task<void> ChatStore::selectChannel(Channel selected)
{
    // Voice channels are never selected here, and the previous channel stays.
    if (selected.isVoice()) co_return;
    // The channel is set and announced before its messages load, so the pane switches at once.
    channel = selected;
    notifyListeners();
    co_await _loadChannelMessages(selected);
}

QCoro::Task<void> ChatStore::showDms()
{
    showingDms = true;
    notifyListeners();
    // An open conversation is kept. Otherwise the first conversation is opened, and with none only
    // the flag changes.
    const bool conversationOpen = current && current->summary.isDm;
    if (!conversationOpen) {
        auto list = dms();
        if (!list.empty()) co_await selectServer(list.front().id);
    }
}

QCoro::Task<void> ChatStore::createServer(QString name)
{
    // Throws before any request is made, so no server is created on the service without a group.
    if (!e2ee) throw encryptionUnavailable(e2eeError);
    auto encryption = e2ee;
    QPointer<ChatStore> self(this);
    const uint64_t session = sessionGeneration_;
    Json body = Json::object();
    body["name"] = name.toStdString();
    ServerDetail detail = ServerDetail::fromJson(co_await api->post(QStringLiteral("/servers"), body));
    // The group is created before the session check, so only the local update is skipped if the
    // session changed.
    co_await encryption->createGroup(detail.summary.id);
    if (!self || session != sessionGeneration_) co_return;
    // Marked encrypted locally because this device has just created its group.
    detail.summary = detail.summary.copyWith({.encrypted = true});
    auto list = servers;
    list.push_back(detail.summary);
    servers = std::move(list);
    _showServer(std::move(detail));
}

QCoro::Task<void> ChatStore::leaveServer()
{
    // Both a server and a user are required; value() throws if either is absent, before leaving_
    // is touched.
    const QString serverId = current.value().summary.id;
    const QString userId = user.value().id;
    // The service echoes the departure on the socket, perhaps before it
    // answers; that echo must not read as being removed.
    leaving_.insert(serverId);
    QPointer<ChatStore> self(this);
    try {
        co_await api->del(serverPath(serverId) + QStringLiteral("/members") + segment(userId));
    } catch (...) {
        // On failure the leaving mark is undone, so a later real removal still posts its notice;
        // the error is rethrown.
        if (self) leaving_.erase(serverId);
        throw;
    }
    if (!self) co_return;
    // Forgetting before clearing leaving_ means a late departure echo finds the server neither
    // listed nor open, and _onMemberRemoved returns before posting a notice.
    _forgetServer(serverId);
    leaving_.erase(serverId);
}

QCoro::Task<std::vector<ConversationContact>> ChatStore::dmContacts()
{
    const Json reply = co_await api->get(QStringLiteral("/dms/contacts"));
    // The template argument is explicit because a lambda is not deduced as a function pointer;
    // this captureless one converts to `T (*)(const Json&)` once T is known.
    co_return readList<ConversationContact>(reply, [](const Json& item) {
        const JsonReader r(item);
        return ConversationContact{r.text("user_id"), r.text("username")};
    });
}

QCoro::Task<void> ChatStore::openDm(QString userId)
{
    if (!e2ee) throw encryptionUnavailable(e2eeError);
    auto encryption = e2ee;
    QPointer<ChatStore> self(this);
    const uint64_t session = sessionGeneration_;
    Json body = Json::object();
    body["user_id"] = userId.toStdString();
    ServerDetail detail = ServerDetail::fromJson(co_await api->post(QStringLiteral("/dms"), body));
    if (!self || session != sessionGeneration_) co_return;
    const QString id = detail.summary.id;

    // A group is created only when the service reports the conversation unencrypted and this
    // device holds no group for it.
    if (!detail.summary.encrypted && !encryption->hasServer(id)) {
        bool created = false;
        try {
            co_await encryption->createGroup(id);
            created = true;
        } catch (const ApiException& e) {
            // 409: the other side created the group first.
            if (e.statusCode() != 409) throw;
        }
        if (!self || session != sessionGeneration_) co_return;
        // After a 409 the summary stays unencrypted, so _syncEncrypted is not started below.
        if (created) detail.summary = detail.summary.copyWith({.encrypted = true});
    }

    // Any existing entry for this id is replaced and the conversation is moved to the end of the
    // list.
    std::vector<ServerSummary> list;
    for (const ServerSummary& s : servers)
        if (s.id != id) list.push_back(s);
    list.push_back(detail.summary);
    servers = std::move(list);
    showingDms = true;
    const bool encrypted = detail.summary.encrypted;
    _showServer(std::move(detail));

    if (encrypted) unawaited(_syncEncrypted(id));
    unawaited(_adminWork(id));
}

QCoro::Task<void> ChatStore::createChannel(QString name, QString kind, std::optional<QString> categoryId)
{
    if (!current) co_return;
    Json body = Json::object();
    body["name"] = name.toStdString();
    body["kind"] = kind.toStdString();
    // No category is sent as JSON null.
    body["category_id"] = categoryId ? Json(categoryId->toStdString()) : Json(nullptr);
    QPointer<ChatStore> self(this);
    const Channel created =
        Channel::fromJson(co_await api->post(serverPath(current->summary.id) + QStringLiteral("/channels"), body));
    if (!self) co_return;
    // _addChannel ignores the channel if another server is open or it is already listed.
    _addChannel(created);
    // Another server may have been opened meanwhile: its pane must not get
    // a channel of the old one.
    const bool stillOpen = current && current->summary.id == created.serverId;
    // Voice channels are added but not opened.
    if (!created.isVoice() && stillOpen) co_await selectChannel(created);
}

namespace {

QString channelPath(const Channel& c) { return serverPath(c.serverId) + QStringLiteral("/channels") + segment(c.id); }

QString categoryPath(const Category& c)
{
    return serverPath(c.serverId) + QStringLiteral("/categories") + segment(c.id);
}

}  // namespace

QCoro::Task<void> ChatStore::renameChannel(Channel target, QString name)
{
    Json body = Json::object();
    body["name"] = name.toStdString();
    QPointer<ChatStore> self(this);
    const Channel changed = Channel::fromJson(co_await api->patch(channelPath(target), body));
    if (self) _replaceChannel(changed);
}

QCoro::Task<void> ChatStore::setProtected(Channel target, bool isProtected)
{
    Json body = Json::object();
    body["protected"] = isProtected;
    QPointer<ChatStore> self(this);
    const Channel changed = Channel::fromJson(co_await api->patch(channelPath(target), body));
    if (self) _replaceChannel(changed);
}

QCoro::Task<void> ChatStore::setRetention(Channel target, int64_t seconds)
{
    Json body = Json::object();
    body["retention_seconds"] = seconds;
    QPointer<ChatStore> self(this);
    const Channel changed = Channel::fromJson(co_await api->patch(channelPath(target), body));
    if (!self) co_return;
    _replaceChannel(changed);
    // A retention change is followed by a purge, so messages past the new limit are removed.
    co_await _purgeExpired();
}

QCoro::Task<void> ChatStore::deleteChannel(Channel target)
{
    QPointer<ChatStore> self(this);
    co_await api->del(channelPath(target));
    if (self) _removeChannel(target.serverId, target.id);
}

QCoro::Task<void> ChatStore::createCategory(QString name)
{
    if (!current) co_return;
    Json body = Json::object();
    body["name"] = name.toStdString();
    QPointer<ChatStore> self(this);
    const Category created =
        Category::fromJson(co_await api->post(serverPath(current->summary.id) + QStringLiteral("/categories"), body));
    if (self) _addCategory(created);
}

QCoro::Task<void> ChatStore::renameCategory(Category target, QString name)
{
    Json body = Json::object();
    body["name"] = name.toStdString();
    QPointer<ChatStore> self(this);
    const Category changed = Category::fromJson(co_await api->patch(categoryPath(target), body));
    if (self) _replaceCategory(changed);
}

QCoro::Task<void> ChatStore::deleteCategory(Category target)
{
    QPointer<ChatStore> self(this);
    co_await api->del(categoryPath(target));
    if (self) _removeCategory(target.serverId, target.id);
}

// ---- appliers ---------------------------------------------------------------

namespace {

// Stable sorting keeps categories with equal positions in their current order: positions 1, 0, 1
// for A, B, C give B, A, C.
bool sortByPosition(std::vector<Category>& list)
{
    std::stable_sort(list.begin(), list.end(),
                     [](const Category& a, const Category& b) { return a.position < b.position; });
    return true;
}

}  // namespace

void ChatStore::_addChannel(const Channel& added)
{
    if (!current || current->summary.id != added.serverId) return;
    auto& list = current->channels;
    // A channel already present, for example added once by the create reply and once more, is
    // ignored.
    if (std::any_of(list.begin(), list.end(), [&](const Channel& c) { return c.id == added.id; })) return;
    list.push_back(added);
    notifyListeners();
}

void ChatStore::_replaceChannel(const Channel& changed)
{
    if (!current || current->summary.id != changed.serverId) return;
    auto& list = current->channels;
    auto it = std::find_if(list.begin(), list.end(), [&](const Channel& c) { return c.id == changed.id; });
    if (it == list.end()) return;
    *it = changed;
    // The selected channel is a separate copy and must be replaced too, or the pane keeps showing
    // the old name or settings.
    if (channel && channel->id == changed.id) channel = changed;
    notifyListeners();
}

void ChatStore::_addCategory(const Category& added)
{
    if (!current || current->summary.id != added.serverId) return;
    auto& list = current->categories;
    if (std::any_of(list.begin(), list.end(), [&](const Category& c) { return c.id == added.id; })) return;
    list.push_back(added);
    sortByPosition(list);
    notifyListeners();
}

void ChatStore::_replaceCategory(const Category& changed)
{
    if (!current || current->summary.id != changed.serverId) return;
    auto& list = current->categories;
    auto it = std::find_if(list.begin(), list.end(), [&](const Category& c) { return c.id == changed.id; });
    if (it == list.end()) return;
    *it = changed;
    // A moved category must keep the display order that adding gives.
    sortByPosition(list);
    notifyListeners();
}

void ChatStore::_removeCategory(const QString& serverId, const QString& categoryId)
{
    if (!current || current->summary.id != serverId) return;
    auto& list = current->categories;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const Category& c) { return c.id == categoryId; }),
               list.end());
    // Channels of a removed category, including the selected copy, become uncategorized rather
    // than being removed.
    for (Channel& c : current->channels)
        if (c.categoryId == categoryId) c.categoryId.reset();
    if (channel && channel->categoryId == categoryId) channel->categoryId.reset();
    notifyListeners();
}

void ChatStore::_removeChannel(const QString& serverId, const QString& channelId)
{
    // Leaving the call and forgetting the channel's encryption state happen before the open-server
    // check, so they run even when that server is not open.
    if (call && callIsIn(serverId, channelId)) unawaited(leaveVoice());
    if (e2ee) unawaited(e2ee->forgetChannel(serverId, channelId));

    if (!current || current->summary.id != serverId) return;
    auto& list = current->channels;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const Channel& c) { return c.id == channelId; }),
               list.end());
    messages.erase(channelId);
    // voiceStates and music are rebuilt as copies and assigned whole, while messages is erased in
    // place.
    auto voiceCopy = voiceStates;
    voiceCopy.erase(channelId);
    voiceStates = std::move(voiceCopy);
    auto musicCopy = music;
    musicCopy.erase(channelId);
    music = std::move(musicCopy);
    if (channel && channel->id == channelId) {
        channel.reset();
        // When the removed channel was selected, the first remaining text channel is opened, if
        // any.
        if (auto next = firstTextChannel(*current)) unawaited(selectChannel(*next));
    }
    notifyListeners();
}

void ChatStore::_forgetServer(const QString& id)
{
    if (call && callIsIn(id, std::nullopt)) unawaited(leaveVoice());
    // Read before the entry leaves `servers`, since _isEncrypted looks there first.
    const bool wasEncrypted = _isEncrypted(id);
    forgotten_.push_back(id);

    std::vector<ServerSummary> list;
    for (const ServerSummary& s : servers)
        if (s.id != id) list.push_back(s);
    servers = std::move(list);

    if (current && current->summary.id == id) {
        // The cached messages of each of its channels are dropped with it.
        for (const Channel& c : current->channels) messages.erase(c.id);
        current.reset();
        channel.reset();
        members.clear();
        // The first remaining server is opened; with none left, no server is open.
        if (!servers.empty()) unawaited(selectServer(servers.front().id));
    }
    if (wasEncrypted && e2ee) unawaited(e2ee->forgetServer(id));
    notifyListeners();
}

void ChatStore::_updateSummary(const QString& id, const std::function<ServerSummary(const ServerSummary&)>& change)
{
    std::vector<ServerSummary> list;
    list.reserve(servers.size());
    // The change is applied to the matching list entry and again to the open summary, so both stay
    // the same.
    for (const ServerSummary& s : servers) list.push_back(s.id == id ? change(s) : s);
    servers = std::move(list);
    if (current && current->summary.id == id) current->summary = change(current->summary);
    notifyListeners();
}

bool ChatStore::_isEncrypted(const QString& id) const
{
    // The list entry wins over the open summary; an id found in neither counts as unencrypted.
    for (const ServerSummary& s : servers)
        if (s.id == id) return s.encrypted;
    if (current && current->summary.id == id) return current->summary.encrypted;
    return false;
}

}  // namespace velmarth
