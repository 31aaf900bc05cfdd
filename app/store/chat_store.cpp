/*
 * Builds the ChatStore from its platform adapters, tears it down and signs the user out.
 * Construction throws std::invalid_argument for any missing adapter, then makes the network
 * manager before the ApiClient that refers to it. Both sign-out paths first leave the voice call,
 * only logging a failure, then _clearSession closes the socket, cancels timers, bumps the
 * generation counters so late encryption starts and sign-in roads install nothing, disposes both
 * E2ee objects, clears the session's state, deletes the stored token and notifies. The pure rules
 * at the end order members by role rank, then by lower-cased name, and channels by display order.
 */
#include "chat_store.h"

#include "api.h"
#include "game_detection.h"
#include "async.h"
#include "media_client.h"
#include "clock.h"
#include "preferences.h"
#include "secure_store.h"
#include "roles.h"
#include "sounds.h"
#include "voice_call.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QWebSocket>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace velmarth {

void SocketSubscription::cancel()
{
    // Clearing after disconnecting makes a second cancel() a no-op.
    for (auto& c : connections) QObject::disconnect(c);
    connections.clear();
}

namespace {

// A missing adapter is a fault of whoever builds the store, found at once
// rather than at the first use deep inside some operation.
template <typename T>
std::shared_ptr<T> required(std::shared_ptr<T> adapter, const char* name)
{
    if (!adapter) throw std::invalid_argument(std::string("ChatStore needs a ") + name + " adapter");
    return adapter;
}

}  // namespace

// Members are initialized in declaration order, so the first missing adapter in that order is the
// one named in the exception.
ChatStore::ChatStore(E2eeFactory factory, StorePlatform platform)
    : e2eeFactory(std::move(factory)), secureStore_(required(platform.secureStore, "secure store")),
      preferences_(required(platform.preferences, "preferences")), clock_(required(platform.clock, "clock")),
      media_(required(platform.media, "media")), sounds_(required(platform.sounds, "sounds")),
      programs_(required(platform.programs, "program list"))
{
    http_ = std::make_unique<QNetworkAccessManager>();
    // An empty webAppUrl falls back to defaultWebAppUrl().
    api = std::make_unique<ApiClient>(*http_, platform.webAppUrl.isEmpty() ? defaultWebAppUrl() : platform.webAppUrl,
                                      std::move(platform.mustUpdate));
}

ChatStore::~ChatStore()
{
    // Closing cancels the socket's subscription first, so the socket's end schedules no reconnect
    // on a store being destroyed.
    _closeSocket();
    housekeepingTimer.reset();
    inboxTimer.reset();
    activityTimer.reset();
    voiceNoteTimer.reset();
    if (e2ee) e2ee->dispose();
    if (starting_) starting_->dispose();
}

// Keeps the servers' order, leaving out the direct conversations; dms() below keeps only those.
std::vector<ServerSummary> ChatStore::realServers() const
{
    std::vector<ServerSummary> out;
    std::copy_if(servers.begin(), servers.end(), std::back_inserter(out),
                 [](const ServerSummary& s) { return !s.isDm; });
    return out;
}

std::vector<ServerSummary> ChatStore::dms() const
{
    std::vector<ServerSummary> out;
    std::copy_if(servers.begin(), servers.end(), std::back_inserter(out),
                 [](const ServerSummary& s) { return s.isDm; });
    return out;
}

void ChatStore::_closeSocket()
{
    if (reconnectTimer) {
        reconnectTimer->cancel();
        reconnectTimer.reset();
    }
    // Cancelled before the close, so the old socket's end schedules nothing.
    if (socketSubscription) {
        socketSubscription->cancel();
        socketSubscription.reset();
    }
    if (socket) {
        socket->close();
        // Deletion waits for the event loop; the field is cleared at once so no later step reaches
        // the closing socket.
        socket->deleteLater();
        socket = nullptr;
    }
    // Set even when there was no socket, so the store never reports online after a close.
    online = false;
}

QCoro::Task<void> ChatStore::_leaveVoiceForSignOut()
{
    try {
        co_await leaveVoice();
    } catch (const std::exception& e) {
        // The call is already off the store; a room that fails to hang up
        // must not keep the user signed in.
        qWarning().noquote() << QStringLiteral("sign-out: leaving the call failed: ") + QString::fromUtf8(e.what());
    } catch (...) {
        qWarning().noquote() << QStringLiteral("sign-out: leaving the call failed");
    }
}

QCoro::Task<void> ChatStore::logout()
{
    // The store may be destroyed while a step is awaited; each resume checks self before touching
    // any member.
    QPointer<ChatStore> self(this);
    co_await _leaveVoiceForSignOut();
    if (!self) co_return;
    try {
        co_await api->post(QStringLiteral("/auth/logout"));
    } catch (...) {
        // Signing out must work without the service.
    }
    if (!self) co_return;
    co_await _clearSession();
}

QCoro::Task<void> ChatStore::_signOutLocally()
{
    QPointer<ChatStore> self(this);
    co_await _leaveVoiceForSignOut();
    if (!self) co_return;
    co_await _clearSession();
}

QCoro::Task<void> ChatStore::_clearSession()
{
    _closeSocket();
    if (housekeepingTimer) {
        housekeepingTimer->cancel();
        housekeepingTimer.reset();
    }
    if (inboxTimer) {
        inboxTimer->cancel();
        inboxTimer.reset();
    }
    reports.clear();
    suggestions.clear();
    imageStanding.reset();
    imageCache.clear();
    if (activityTimer) {
        activityTimer->cancel();
        activityTimer.reset();
    }
    presence.clear();
    presenceEpochs.clear();
    hadReady = false;
    api->token.reset();
    api->deviceId.reset();
    // An encryption start or a sign-in road still in flight must not install
    // anything afterwards.
    ++encryptionGeneration_;
    ++sessionGeneration_;
    // std::exchange empties the field before dispose() runs, so nothing reaches the disposed
    // object through the store.
    if (auto old = std::exchange(e2ee, nullptr)) old->dispose();
    if (auto old = std::exchange(starting_, nullptr)) old->dispose();
    e2eeError.reset();
    user.reset();
    servers.clear();
    current.reset();
    channel.reset();
    messages.clear();
    members.clear();
    voiceStates.clear();
    pendingInvite.reset();
    leaving_.clear();
    forgotten_.clear();
    QPointer<ChatStore> self(this);
    // The stored token is deleted last; listeners hear of the cleared state only if the store
    // still exists afterwards.
    co_await _deleteToken();
    if (self) notifyListeners();
}

// ---- pure rules -------------------------------------------------------------

namespace {

// Owner ranks 0, admin 1, and every other role, including one roleOf does not know, ranks 2.
int roleRank(const QString& role)
{
    const std::optional<Role> r = roleOf(role);
    if (r == Role::owner) return 0;
    if (r == Role::admin) return 1;
    return 2;
}

}  // namespace

bool memberLess(const Member& a, const Member& b)
{
    const int ra = roleRank(a.role);
    const int rb = roleRank(b.role);
    // For example an admin named "zed" sorts before a member named "Amy" (rank 1 before 2); two
    // members "amy" and "Bob" compare as "amy" < "bob".
    if (ra != rb) return ra < rb;
    // Plain UTF-16 code-unit order of the lower-cased names.
    return a.username.toLower() < b.username.toLower();
}

// Stable, so members with equal rank and equal lower-cased names keep their input order.
void sortMembers(std::vector<Member>& list) { std::stable_sort(list.begin(), list.end(), memberLess); }

std::vector<Channel> displayOrder(const ServerDetail& server)
{
    std::vector<Channel> out = server.channelsIn(std::nullopt);
    for (const Category& category : server.categories) {
        auto in = server.channelsIn(category.id);
        out.insert(out.end(), in.begin(), in.end());
    }
    return out;
}

std::optional<Channel> firstTextChannel(const ServerDetail& server)
{
    // Voice channels are skipped; a server with no text channel yields nullopt.
    for (const Channel& c : displayOrder(server))
        if (!c.isVoice()) return c;
    return std::nullopt;
}

}  // namespace velmarth
