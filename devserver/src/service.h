#pragma once
// The service's logic: state, the rules every route shares (sign-in,
// membership, roles, devices), the JSON forms of its records and the events
// that follow each change. Route groups live in routes_*.cpp.
#include "attachments.h"
#include "body.h"
#include "clock.h"
#include "http_server.h"
#include "model.h"
#include "options.h"
#include "persistence.h"
#include "router.h"

#include <QObject>
#include <QThreadPool>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace velmarth::devserver {

class Hub;

class Service {
public:
    // Opens the state database (--state, else one in memory). Throws
    // std::runtime_error with a line for the user.
    Service(Options options, Clock clock, Hub* hub);
    ~Service();

    // Version gate, test-hook overrides, routing, then committing when changed.
    HttpResponse handle(const HttpRequest& request);

    // The largest body a request may have, by its head: sign-in routes
    // take only small ones.
    int64_t bodyLimitFor(const HttpRequest& request) const;

    // The origin used in invite links (set once the port is known).
    void setPublicOrigin(const std::string& origin) { origin_ = origin; }
    const std::string& publicOrigin() const { return origin_; }
    // Makes a fresh bootstrap invite (the first user's way in) and answers
    // its link. The server it leads to is created when missing. Throws
    // DatabaseError when it can't be saved; the state is then as it was.
    std::string newBootstrapInvite();
    void setClock(Clock clock) { clock_ = std::move(clock); }
    // The media relay's address, handed out with voice tokens unless
    // --voice-url names another (set once the port is known).
    void setRelayUrl(const std::string& url) { relayUrl_ = url; }
    std::string voiceUrl() const { return options_.voiceUrl.empty() ? relayUrl_ : options_.voiceUrl; }
    // Signs voice tokens and checks them at the relay; new with each process.
    const std::string& voiceTokenKey() const { return voiceTokenKey_; }
    // Runs after each request that changed the state (a change undone by a
    // failed commit does not count).
    void setAfterChange(std::function<void()> hook) { afterChange_ = std::move(hook); }

    // ---- for the route groups ----
    struct Caller {
        UserRec* user;
        std::string tokenDigest;
    };
    Caller auth(const Call& call);
    std::optional<Hub*> hub() const { return hub_ ? std::optional<Hub*>(hub_) : std::nullopt; }

    // The server and the caller's membership: 404 when either is missing.
    ServerRec& serverOf(const std::string& serverId);
    MemberRec& memberOf(ServerRec& server, const UserRec& user);
    // 403 for a pending member.
    MemberRec& activeMemberOf(ServerRec& server, const UserRec& user);
    // 403 unless owner or admin.
    MemberRec& managerOf(ServerRec& server, const UserRec& user);
    static bool canManage(const MemberRec& m) { return m.role == "owner" || m.role == "admin"; }
    // The caller's device from X-Device-Id: 404 when missing, unknown or not theirs.
    DeviceRec& deviceOf(const Call& call, const UserRec& user);

    State& state() { return state_; }
    Store& store() { return *store_; }
    AttachmentStore& attachments() { return attachments_; }
    const Options& options() const { return options_; }
    TimePoint now() const { return clock_(); }
    std::string nowIso() const { return isoTime(now()); }
    void changed() { dirty_ = true; }
    // Runs once the change of the current request is committed; dropped
    // when the commit fails, so that nobody hears of a change that was undone.
    void afterSave(std::function<void()> effect) { effects_.push_back(std::move(effect)); }

    // Events to every member of the server (pending ones too).
    void broadcast(const ServerRec& server, const Json& event);
    void emitTo(const std::set<std::string>& userIds, const Json& event);
    std::set<std::string> memberIds(const ServerRec& server) const;

    Json userJson(const UserRec& u) const;
    Json summaryJson(const ServerRec& s, const std::string& viewerId);
    Json detailJson(const ServerRec& s, const std::string& viewerId);
    Json channelJson(const ServerRec& s, const ChannelRec& c) const;
    Json categoryJson(const ServerRec& s, const CategoryRec& c) const;
    Json memberJson(const MemberRec& m);
    Json logEntryJson(const LogEntry& e) const;
    // The JSON text of a list of log entries, the same as that of a Json
    // array of logEntryJson, written directly: a page of the log is the
    // answer clients ask for most.
    static std::string logEntriesText(const std::vector<LogEntry>& entries);
    Json musicJson(const MusicRec& m) const;
    Json standingJson(const StandingRec& s) const;
    static Json participantsJson(const std::vector<VoiceParticipantRec>& seats);
    // Sends a voice channel's participants to the server's members now:
    // voice seats change outside requests too (the relay), and are not saved.
    void announceVoice(const ServerRec& server, const std::string& channelId);
    std::string usernameOf(const std::string& userId);

    // A new server with a "general" text channel and a "voice" voice channel.
    ServerRec& createServer(const std::string& name, const std::string& ownerId, bool isDm);
    // Adds a member (or answers the existing one) and announces it.
    MemberRec& join(ServerRec& server, const std::string& userId, const std::string& role);
    // Removes a member, their presence, voice seats and welcomes, and announces it.
    void removeMember(ServerRec& server, const std::string& userId);
    // Appends to the group log and announces the entry.
    LogEntry appendLog(ServerRec& server, LogEntry entry);
    // The log's entries after `after`, oldest first, at most `limit`.
    std::vector<LogEntry> logPage(const ServerRec& server, int64_t after, int64_t limit);
    std::optional<LogEntry> logEntry(const ServerRec& server, int64_t seq);
    void deleteLogEntry(ServerRec& server, int64_t seq);
    // Accepts an invite token for a user: the server, or 404/410-style errors.
    InviteRec& validInvite(const std::string& token);

    // Runs `work` on a hashing worker, off the event loop, then `then` with
    // its result back on the event loop as a change of its own (committed,
    // or undone on a failed commit). The reply waits until then.
    HttpResponse afterHashing(std::function<bool()> work, std::function<HttpResponse(bool)> then);
    // What a sign-in with an unknown user name is checked against.
    const PasswordHash& unknownUserHash() const { return unknownUserHash_; }
    // Failed sign-ins per address: whether one more may be tried now
    // (attempts under way count as failures until they end).
    bool signInAllowed(const std::string& address);
    void signInStarted(const std::string& address) { signIns_[address].inFlight += 1; }
    void signInEnded(const std::string& address, bool failed);

    // ---- test hooks ----
    struct ForcedReply {
        std::optional<int> status;
        Json body;
        int delayMs = 0;
        bool cutOff = false;  // the route runs; its reply never leaves
    };
    void forceReply(const std::string& method, const std::string& path, ForcedReply reply);
    void dropNextCommitReply() { dropCommitReply_ = true; }
    bool takeDropCommitReply()
    {
        bool d = dropCommitReply_;
        dropCommitReply_ = false;
        return d;
    }

private:
    // Runs one change: on a failed commit the state goes back to what it
    // was and the answer is 500.
    HttpResponse transact(bool mayChange, const std::function<HttpResponse()>& work);
    // Commits the change made since the last one; throws when it fails.
    void commit();

    Options options_;
    Clock clock_;
    Hub* hub_;
    State state_;
    AttachmentStore attachments_;
    std::unique_ptr<Store> store_;
    Router router_;
    std::string origin_;
    std::string relayUrl_;
    std::string voiceTokenKey_;
    std::function<void()> afterChange_;
    bool dirty_ = false;
    std::vector<std::function<void()>> effects_;
    struct SignIns {
        std::deque<TimePoint> failures;
        int inFlight = 0;
    };
    std::map<std::string, SignIns> signIns_;  // by address
    PasswordHash unknownUserHash_;
    // Replies of the workers come back through this object; it outlives them.
    std::unique_ptr<QObject> context_;
    std::unique_ptr<QThreadPool> workers_;
    std::map<std::string, std::deque<ForcedReply>> forced_;  // "METHOD path"
    bool dropCommitReply_ = false;
};

void addAuthRoutes(Router& r, Service& s);
void addServerRoutes(Router& r, Service& s);
void addInviteRoutes(Router& r, Service& s);
void addInboxRoutes(Router& r, Service& s);
void addMediaRoutes(Router& r, Service& s);
void addMlsRoutes(Router& r, Service& s);
void addReleaseRoutes(Router& r, Service& s);
void addHookRoutes(Router& r, Service& s);

}  // namespace velmarth::devserver
