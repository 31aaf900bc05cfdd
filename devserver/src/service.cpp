/*
 * Serves the API: the constructor loads state from a Store, tidies attachment files and registers
 * every route group on one router. handle() rejects outdated clients, applies any queued forced
 * reply, and otherwise dispatches inside transact(). transact() commits memory, database and
 * attachment files together or undoes all three. Only then does it run queued effects, such as hub
 * events, and the afterChange_ callback. Password work runs on a thread pool through afterHashing,
 * and its continuation returns to context_'s thread and enters transact() again. The lookup
 * helpers end a request through unauthorized, notFound or forbidden instead of returning null.
 */
#include "service.h"

#include "hub.h"

#include <algorithm>
#include <cstdio>

namespace velmarth::devserver {

// An empty stateFile gives an empty attachment folder and no on-disk cleanup. The unknown-user
// hash uses the configured iteration count, so checking it costs the same as a real one.
Service::Service(Options options, Clock clock, Hub* hub)
    : options_(std::move(options)), clock_(std::move(clock)), hub_(hub),
      attachments_(options_.stateFile.empty() ? std::string() : options_.stateFile + ".attachments"),
      voiceTokenKey_(newToken()), unknownUserHash_(unmatchableHash(options_.passwordIterations)),
      context_(std::make_unique<QObject>()), workers_(std::make_unique<QThreadPool>())
{
    // Limits how many password derivations run at once.
    workers_->setMaxThreadCount(options_.hashWorkers);
    // The Store receives attachments_, which is built first, and state_ must be loaded before the
    // cleanup below reads state_.attachments.
    store_ = std::make_unique<Store>(options_.stateFile, attachments_);
    state_ = store_->load();
    if (!options_.stateFile.empty()) {
        // The files of removed attachments go once their removal is surely
        // on the disk; files the state does not know are set aside, never
        // deleted.
        std::vector<std::string> removed = store_->removedAttachments();
        attachments_.removeFiles(removed);
        // The ids are forgotten only after their files have been removed, so an interruption
        // leaves the list in place for the next start.
        store_->forgetRemovedAttachments(removed);
        std::set<std::string> ids;
        for (const auto& [id, a] : state_.attachments) ids.insert(id);
        std::string quarantine = options_.stateFile + ".quarantine";
        // moveAllBut returns how many files it moved, and the message is printed only when that is
        // nonzero.
        if (int moved = attachments_.moveAllBut(ids, quarantine))
            std::fprintf(stderr, "velmarth_devserver: moved %d file(s) of no known attachment from %s to %s\n", moved,
                         attachments_.folder().c_str(), quarantine.c_str());
    }
    addAuthRoutes(router_, *this);
    addServerRoutes(router_, *this);
    addInviteRoutes(router_, *this);
    addInboxRoutes(router_, *this);
    addMediaRoutes(router_, *this);
    addMlsRoutes(router_, *this);
    addReleaseRoutes(router_, *this);
    // Hook routes exist only when testHooks is set.
    if (options_.testHooks) addHookRoutes(router_, *this);
}

Service::~Service()
{
    // Queued hashing is not worth waiting for; running jobs are.
    workers_->clear();
    // Destroying the pool waits for running jobs, which capture this. It must therefore happen
    // while the rest of the Service still exists.
    workers_.reset();
    wipe(voiceTokenKey_);
}

int64_t Service::bodyLimitFor(const HttpRequest& request) const
{
    // Sign-in bodies get the smaller limit. With maxSignInBodyBytes 4096 and maxBodyBytes 1000000,
    // the limit is 4096.
    if (request.method == "POST" && (request.path == "/api/auth/login" || request.path == "/api/auth/register"))
        return std::min(options_.maxSignInBodyBytes, options_.maxBodyBytes);
    return options_.maxBodyBytes;
}

HttpResponse Service::afterHashing(std::function<bool()> work, std::function<HttpResponse(bool)> then)
{
    HttpResponse r;
    // Returns a response carrying only a deferred action. The router's caller invokes it with a
    // Reply, and nothing runs until then.
    r.deferred = [this, work = std::move(work), then = std::move(then)](HttpResponse::Reply reply) {
        QObject* context = context_.get();
        workers_->start([this, context, work, then, reply] {
            bool result = work();
            // The queued invocation runs the continuation on context_'s thread, not the pool's.
            // Tying it to context_ means it is dropped if the Service and its context are gone.
            QMetaObject::invokeMethod(
                context,
                [this, result, then, reply] {
                    // mayChange is true, so a refusal from then() rolls back whatever it touched.
                    reply(transact(true, [&] { return Router::guarded([&] { return then(result); }); }));
                },
                Qt::QueuedConnection);
        });
    };
    return r;
}

bool Service::signInAllowed(const std::string& address)
{
    SignIns& record = signIns_[address];
    // Failures at or before now minus the window are dropped before counting.
    TimePoint cutoff = now() - std::chrono::seconds(options_.signInFailureWindowSeconds);
    while (!record.failures.empty() && record.failures.front() <= cutoff) record.failures.pop_front();
    // Attempts still in flight count as failures in advance. With a limit of 5, 3 recent failures
    // and 2 in flight, 5 < 5 is false and the sign-in is refused. operator[] creates a record for
    // a new address.
    return static_cast<int64_t>(record.failures.size()) + record.inFlight < options_.signInFailuresPerWindow;
}

void Service::signInEnded(const std::string& address, bool failed)
{
    SignIns& record = signIns_[address];
    // Clamped so an end without a matching start cannot go below zero.
    record.inFlight = std::max(0, record.inFlight - 1);
    if (failed) record.failures.push_back(now());
    // A record with no failures and nothing in flight is removed, so the map holds only addresses
    // with history.
    if (record.failures.empty() && record.inFlight == 0) signIns_.erase(address);
}

HttpResponse Service::handle(const HttpRequest& request)
{
    // Matches "/api" exactly or a path beginning with "/api/", so "/apix" is not an API path.
    bool api = request.path == "/api" || request.path.rfind("/api/", 0) == 0;
    std::string version = request.header("x-app-version");
    // A request without the version header is never refused here.
    if (api && !version.empty() && versionBelow(version, options_.minVersion)) {
        return HttpResponse::json(Json{{"error", "This version of Velmarth Chat is too old; please update"},
                                       {"update_required", options_.releaseVersion}},
                                  426);
    }

    std::optional<ForcedReply> forced;
    auto it = forced_.find(request.method + " " + request.path);
    // Forced replies queue per "METHOD path" key, and each matching request takes the oldest one.
    if (it != forced_.end() && !it->second.empty()) {
        forced = it->second.front();
        it->second.pop_front();
    }

    HttpResponse response;
    // A forced status replaces the route entirely, so nothing is dispatched and no transaction
    // runs. A 204 reply is sent with an empty body.
    if (forced && forced->status) {
        response = forced->body.is_null() ? HttpResponse::empty(*forced->status)
                                          : HttpResponse::json(forced->body, *forced->status);
        if (*forced->status == 204) response.body.clear();
    } else {
        // GET routes read only.
        response = transact(request.method != "GET", [&] { return router_.dispatch(request); });
    }
    // A deferred reply gets the forced delay and cut-off when it finally arrives, not on the
    // placeholder.
    if (forced && response.deferred) {
        auto inner = std::move(response.deferred);
        response.deferred = [inner, delay = forced->delayMs, cutOff = forced->cutOff](HttpResponse::Reply reply) {
            inner([reply, delay, cutOff](HttpResponse later) {
                later.delayMs = delay;
                later.cutOff = cutOff;
                reply(std::move(later));
            });
        };
    } else if (forced) {
        response.delayMs = forced->delayMs;
        response.cutOff = forced->cutOff;
    }
    return response;
}

HttpResponse Service::transact(bool mayChange, const std::function<HttpResponse()>& work)
{
    // What the database does not keep, as it was (only a change can alter it).
    std::optional<std::map<std::string, TicketRec>> tickets;
    // Only servers with voice or music state are saved. In undo, a server missing from this map is
    // reset to empty.
    std::map<std::string, std::pair<decltype(ServerRec::voice), decltype(ServerRec::musicChannelOf)>> rooms;
    if (mayChange) {
        tickets = state_.tickets;
        for (const auto& s : state_.servers)
            if (!s.voice.empty() || !s.musicChannelOf.empty()) rooms[s.id] = {s.voice, s.musicChannelOf};
    }
    // Memory and database back to where the request found them.
    auto undo = [&] {
        // Reloads the persisted state from the database. The in-memory-only parts are then put
        // back from the snapshots above.
        store_->restore(state_);
        if (tickets) {
            state_.tickets = std::move(*tickets);
            for (auto& s : state_.servers) {
                auto it = rooms.find(s.id);
                s.voice = it == rooms.end() ? decltype(s.voice){} : it->second.first;
                s.musicChannelOf = it == rooms.end() ? decltype(s.musicChannelOf){} : it->second.second;
            }
        }
        dirty_ = false;
        effects_.clear();
        attachments_.rollback();
    };
    dirty_ = false;
    effects_.clear();
    HttpResponse response = work();
    // A refused request changes nothing, whatever it touched before it was
    // refused. (A reply that comes later is judged when it comes.)
    if (mayChange && response.status >= 400 && !response.deferred) {
        undo();
        return response;
    }
    // Either a change marked through changed() or a transaction the store left open is enough to
    // commit.
    if (dirty_ || store_->database().inTransaction()) {
        try {
            commit();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "velmarth_devserver: can't save a change: %s\n", e.what());
            // On a failed save the request reports 500, and memory, database and attachment files
            // go back to where they were.
            undo();
            return HttpResponse::error(500, "The change couldn't be saved; try again later");
        }
    }
    // Attachment files written by a request that changed nothing belong to no one.
    if (dirty_)
        attachments_.commit();
    else
        attachments_.rollback();
    bool changedNow = dirty_;
    dirty_ = false;
    // Moved out first so that an effect which queues further effects does not alter the list being
    // run. Effects run only after the commit above.
    auto effects = std::move(effects_);
    effects_.clear();
    for (auto& effect : effects) effect();
    // afterChange_ fires only when this request marked something changed.
    if (changedNow && afterChange_) afterChange_();
    return response;
}

// Writes the whole in-memory state through the store.
void Service::commit() { store_->commit(state_); }

void Service::forceReply(const std::string& method, const std::string& path, ForcedReply reply)
{
    // Replies for the same method and path are used in the order they were added.
    forced_[method + " " + path].push_back(std::move(reply));
}

std::string Service::newBootstrapInvite()
{
    // The server outlives its invites: revoked or expired, the next one
    // leads to the same place.
    ServerRec* server = state_.server(state_.bootstrapServerId);
    // Without a bootstrap server, one is created with an empty owner id.
    if (!server) server = &createServer(options_.serverName, "", false);
    state_.bootstrapServerId = server->id;
    // Earlier bootstrap invites are removed, so at most one exists at a time.
    state_.invites.erase(
        std::remove_if(state_.invites.begin(), state_.invites.end(), [](const InviteRec& i) { return i.bootstrap; }),
        state_.invites.end());
    // Only the token's digest is stored. The token itself appears only in the returned link.
    std::string token = newToken();
    InviteRec inv;
    inv.id = newId();
    inv.serverId = server->id;
    inv.digest = tokenDigest(token);
    inv.createdAt = nowIso();
    // For example, 30 minutes adds 1,800,000,000 microseconds to the current time.
    inv.expiresAtMicros = (now() + std::chrono::minutes(options_.bootstrapInviteMinutes)).time_since_epoch().count();
    inv.bootstrap = true;
    state_.invites.push_back(inv);
    // Commits directly, outside transact(). On a database error the store's state is restored into
    // memory before the error goes on.
    try {
        commit();
    } catch (const DatabaseError&) {
        store_->restore(state_);
        throw;
    }
    return origin_ + "/#/invite/" + token;
}

Service::Caller Service::auth(const Call& call)
{
    std::string header = call.request.header("authorization");
    const std::string prefix = "Bearer ";
    // The prefix match is case-sensitive and needs the single space after "Bearer".
    if (header.rfind(prefix, 0) != 0) unauthorized();
    std::string digest = tokenDigest(header.substr(prefix.size()));
    auto it = state_.sessions.find(digest);
    // Sessions are keyed by token digest, so the raw token is hashed before lookup.
    if (it == state_.sessions.end()) unauthorized("Your session has ended; sign in again");
    UserRec* user = state_.user(it->second);
    // A session whose user no longer exists counts as ended.
    if (!user) unauthorized("Your session has ended; sign in again");
    // The digest is returned with the user so the caller can find this session again.
    return {user, digest};
}

ServerRec& Service::serverOf(const std::string& serverId)
{
    ServerRec* s = state_.server(serverId);
    if (!s) notFound("Server not found");
    return *s;
}

MemberRec& Service::memberOf(ServerRec& server, const UserRec& user)
{
    MemberRec* m = server.member(user.id);
    // A non-member gets the same answer as a missing server.
    if (!m) notFound("Server not found");
    return *m;
}

MemberRec& Service::activeMemberOf(ServerRec& server, const UserRec& user)
{
    MemberRec& m = memberOf(server, user);
    // Checks run in order: member first, then active, then, in managerOf, canManage.
    if (m.status != "active") forbidden("Your membership isn't active yet");
    return m;
}

MemberRec& Service::managerOf(ServerRec& server, const UserRec& user)
{
    MemberRec& m = activeMemberOf(server, user);
    if (!canManage(m)) forbidden("Only the owner and admins can do that");
    return m;
}

DeviceRec& Service::deviceOf(const Call& call, const UserRec& user)
{
    std::string id = call.request.header("x-device-id");
    auto it = state_.devices.find(id);
    // A missing header, an unknown id and another user's device all give the same "Unknown device"
    // answer.
    if (id.empty() || it == state_.devices.end() || it->second.userId != user.id) notFound("Unknown device");
    return it->second;
}

std::set<std::string> Service::memberIds(const ServerRec& server) const
{
    std::set<std::string> ids;
    for (const auto& m : server.members) ids.insert(m.userId);
    return ids;
}

void Service::broadcast(const ServerRec& server, const Json& event) { emitTo(memberIds(server), event); }

void Service::emitTo(const std::set<std::string>& userIds, const Json& event)
{
    // The ids and the event are copied into the closure, and the hub sends only after the change
    // is saved.
    if (hub_) afterSave([hub = hub_, userIds, event] { hub->send(userIds, event); });
}

std::string Service::usernameOf(const std::string& userId)
{
    UserRec* u = state_.user(userId);
    return u ? u->username : std::string();
}

Json Service::userJson(const UserRec& u) const
{
    return Json{{"id", u.id}, {"username", u.username}, {"is_admin", u.isAdmin}};
}

Json Service::summaryJson(const ServerRec& s, const std::string& viewerId)
{
    const MemberRec* me = nullptr;
    // When the viewer is not a member, role and status fall back to "member" and "active".
    for (const auto& m : s.members)
        if (m.userId == viewerId) me = &m;
    Json j{{"id", s.id},
           {"name", s.name},
           {"owner_id", s.ownerId},
           {"role", me ? me->role : "member"},
           {"status", me ? me->status : "active"},
           {"encrypted", s.encrypted},
           {"is_dm", s.isDm}};
    if (s.isDm) {
        std::string other;
        for (const auto& m : s.members)
            if (m.userId != viewerId) other = m.userId;
        j["dm_with_id"] = other.empty() ? Json() : Json(other);
        j["dm_with"] = other.empty() ? Json() : Json(usernameOf(other));
    }
    return j;
}

Json Service::detailJson(const ServerRec& s, const std::string& viewerId)
{
    Json j = summaryJson(s, viewerId);
    std::vector<const CategoryRec*> cats;
    for (const auto& c : s.categories) cats.push_back(&c);
    // stable_sort keeps stored order among categories with equal positions. Channels are not
    // sorted.
    std::stable_sort(cats.begin(), cats.end(), [](auto a, auto b) { return a->position < b->position; });
    Json categories = Json::array();
    for (auto* c : cats) categories.push_back(categoryJson(s, *c));
    Json channels = Json::array();
    for (const auto& c : s.channels) channels.push_back(channelJson(s, c));
    j["categories"] = std::move(categories);
    j["channels"] = std::move(channels);
    return j;
}

Json Service::channelJson(const ServerRec& s, const ChannelRec& c) const
{
    return Json{{"id", c.id},
                {"server_id", s.id},
                {"category_id", c.categoryId.empty() ? Json() : Json(c.categoryId)},
                {"name", c.name},
                {"kind", c.kind},
                {"position", c.position},
                {"retention_seconds", c.retentionSeconds ? Json(*c.retentionSeconds) : Json()},
                {"protected", c.isProtected}};
}

Json Service::categoryJson(const ServerRec& s, const CategoryRec& c) const
{
    return Json{{"id", c.id}, {"server_id", s.id}, {"name", c.name}, {"position", c.position}};
}

Json Service::memberJson(const MemberRec& m)
{
    return Json{{"user_id", m.userId},
                {"username", usernameOf(m.userId)},
                {"role", m.role},
                {"status", m.status},
                {"joined_at", m.joinedAt}};
}

Json Service::logEntryJson(const LogEntry& e) const
{
    return Json{{"seq", e.seq},
                {"kind", e.kind},
                {"epoch", e.epoch},
                {"channel_id", e.channelId.empty() ? Json() : Json(e.channelId)},
                {"sender_device_id", e.senderDeviceId},
                {"data", e.data},
                {"created_at", e.createdAt}};
}

namespace {

// A JSON string as Json::dump() writes it; texts of printable ASCII without
// quotes or backslashes (ids, Base64, times) need no escaping.
void appendJsonText(std::string& out, const std::string& text)
{
    // Control characters, quotes, backslashes and any byte 0x7f or above go through Json's own
    // escaping.
    bool plain =
        std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
    if (!plain) {
        out += Json(text).dump();
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

}  // namespace

std::string Service::logEntriesText(const std::vector<LogEntry>& entries)
{
    // Presizes for two brackets, each entry's data and 160 extra characters per entry. A low
    // estimate only costs a reallocation.
    size_t size = 2;
    for (const LogEntry& e : entries) size += e.data.size() + 160;
    std::string out;
    out.reserve(size);
    out += '[';
    for (const LogEntry& e : entries) {
        // Once the first object follows '[', the size exceeds 1 and a comma separates each later
        // object.
        if (out.size() > 1) out += ',';
        // Writes the same fields as logEntryJson without building a Json tree, and like it omits
        // server_id.
        out += "{\"seq\":" + std::to_string(e.seq) + ",\"kind\":";
        appendJsonText(out, e.kind);
        out += ",\"epoch\":" + std::to_string(e.epoch) + ",\"channel_id\":";
        if (e.channelId.empty())
            out += "null";
        else
            appendJsonText(out, e.channelId);
        out += ",\"sender_device_id\":";
        appendJsonText(out, e.senderDeviceId);
        out += ",\"data\":";
        appendJsonText(out, e.data);
        out += ",\"created_at\":";
        appendJsonText(out, e.createdAt);
        out += '}';
    }
    out += ']';
    return out;
}

Json Service::musicJson(const MusicRec& m) const
{
    auto song = [](const SongRec& s) {
        return Json{{"title", s.title}, {"url", s.url}, {"duration", s.duration}, {"requested_by", s.requestedBy}};
    };
    Json queue = Json::array();
    for (const auto& s : m.queue) queue.push_back(song(s));
    return Json{{"now_playing", m.nowPlaying ? song(*m.nowPlaying) : Json()}, {"queue", std::move(queue)}};
}

Json Service::standingJson(const StandingRec& s) const
{
    bool available = options_.imagePolicy != ImagePolicy::Off;
    Json pausedUntil;
    // paused_until stays null unless the pause ends in the future.
    if (s.pausedUntilMicros && *s.pausedUntilMicros > now().time_since_epoch().count())
        pausedUntil = isoTime(TimePoint(std::chrono::microseconds(*s.pausedUntilMicros)));
    return Json{{"available", available},
                {"warnings", s.warnings},
                {"pauses", s.pauses},
                {"paused_until", pausedUntil},
                {"revoked", s.revoked},
                {"warnings_per_pause", options_.warningsPerPause},
                {"pause_days", options_.pauseDays},
                {"pauses_to_revoke", options_.pausesToRevoke}};
}

Json Service::participantsJson(const std::vector<VoiceParticipantRec>& seats)
{
    Json list = Json::array();
    for (const auto& p : seats)
        list.push_back(Json{
            {"user_id", p.userId}, {"device_id", p.deviceId}, {"username", p.username}, {"streaming", p.streaming}});
    return list;
}

void Service::announceVoice(const ServerRec& server, const std::string& channelId)
{
    // Sends at once rather than through afterSave, and sends nothing when there is no hub.
    if (!hub_) return;
    auto it = server.voice.find(channelId);
    // A channel with no seats entry is announced with an empty participant list.
    Json participants = participantsJson(it == server.voice.end() ? std::vector<VoiceParticipantRec>{} : it->second);
    hub_->send(memberIds(server), Json{{"type", "voice_state"},
                                       {"server_id", server.id},
                                       {"channel_id", channelId},
                                       {"participants", participants}});
}

ServerRec& Service::createServer(const std::string& name, const std::string& ownerId, bool isDm)
{
    ServerRec s;
    s.id = newId();
    s.name = name;
    s.ownerId = ownerId;
    s.isDm = isDm;
    // Every server gets a "general" text channel at position 0. Non-DM servers also get a "voice"
    // channel at position 1.
    s.channels.push_back(ChannelRec{newId(), "", "general", "text", 0, std::nullopt, false});
    if (!isDm) s.channels.push_back(ChannelRec{newId(), "", "voice", "voice", 1, std::nullopt, false});
    state_.servers.push_back(std::move(s));
    changed();
    // The reference points into state_.servers and stops being valid after a later push_back.
    return state_.servers.back();
}

MemberRec& Service::join(ServerRec& server, const std::string& userId, const std::string& role)
{
    // Joining again returns the existing record unchanged, with no role update and no event.
    if (MemberRec* existing = server.member(userId)) return *existing;
    // A member of an encrypted server waits until a commit adds one of
    // their devices to the group.
    server.members.push_back(MemberRec{userId, role, server.encrypted ? "pending" : "active", nowIso()});
    changed();
    // The newly added member is already in the list, so they receive the event too.
    broadcast(server,
              Json{{"type", "member_joined"}, {"server_id", server.id}, {"member", memberJson(server.members.back())}});
    return server.members.back();
}

void Service::removeMember(ServerRec& server, const std::string& userId)
{
    // Recipients are taken before removal, so the removed user is told as well.
    std::set<std::string> recipients = memberIds(server);
    server.members.erase(std::remove_if(server.members.begin(), server.members.end(),
                                        [&](const MemberRec& m) { return m.userId == userId; }),
                         server.members.end());
    for (const auto& [id, device] : state_.devices)
        if (device.userId == userId && server.groupDevices.count(id)) server.staleDevices.insert(id);
    for (auto it = server.presence.begin(); it != server.presence.end();)
        it = it->second.userId == userId ? server.presence.erase(it) : std::next(it);
    for (auto& [channelId, seats] : server.voice)
        seats.erase(std::remove_if(seats.begin(), seats.end(),
                                   [&](const VoiceParticipantRec& p) { return p.userId == userId; }),
                    seats.end());
    auto& welcomes = state_.welcomes;
    // Welcomes for this server aimed at the user's devices are dropped. Welcomes naming an unknown
    // device are kept.
    welcomes.erase(std::remove_if(welcomes.begin(), welcomes.end(),
                                  [&](const WelcomeRec& w) {
                                      auto d = state_.devices.find(w.deviceId);
                                      return w.serverId == server.id && d != state_.devices.end()
                                             && d->second.userId == userId;
                                  }),
                   welcomes.end());
    changed();
    emitTo(recipients, Json{{"type", "member_removed"}, {"server_id", server.id}, {"user_id", userId}});
}

LogEntry Service::appendLog(ServerRec& server, LogEntry entry)
{
    // Post-increment: the entry takes the current nextSeq value and the counter moves past it.
    entry.seq = server.nextSeq++;
    entry.createdAt = nowIso();
    changed();
    // Written to the store at once, so undoing relies on store_->restore.
    store_->appendLog(server.id, entry);
    Json message = logEntryJson(entry);
    message["server_id"] = server.id;
    broadcast(server, Json{{"type", "group_message"}, {"server_id", server.id}, {"message", message}});
    return entry;
}

std::vector<LogEntry> Service::logPage(const ServerRec& server, int64_t after, int64_t limit)
{
    return store_->logPage(server.id, after, limit);
}

std::optional<LogEntry> Service::logEntry(const ServerRec& server, int64_t seq)
{
    return store_->logEntry(server.id, seq);
}

void Service::deleteLogEntry(ServerRec& server, int64_t seq)
{
    changed();
    store_->deleteLog(server.id, seq);
}

InviteRec& Service::validInvite(const std::string& token)
{
    std::string digest = tokenDigest(token);
    for (auto& inv : state_.invites) {
        if (inv.digest != digest) continue;
        // Expired when an expiry is set and is at or before now. With maxUses 3 and uses 3, the
        // invite is used up.
        bool expired = inv.expiresAtMicros && *inv.expiresAtMicros <= now().time_since_epoch().count();
        bool usedUp = inv.maxUses && inv.uses >= *inv.maxUses;
        // The first invite with a matching digest decides: an unusable one ends the search rather
        // than trying others.
        if (expired || usedUp || !state_.server(inv.serverId)) break;
        return inv;
    }
    // Unknown, expired, used-up and orphaned invites all get this one answer.
    notFound("This invite is invalid or has expired");
}

}  // namespace velmarth::devserver
