#pragma once

#include "activity.h"
#include "e2ee.h"
#include "models.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class QNetworkAccessManager;
class QWebSocket;

namespace velmarth {

class ApiClient;
class Clock;
class Preferences;
class SecureStore;
class TimerHandle;
class ProgramLister;
class Sounds;
class VoiceCall;
namespace media {
class MediaClient;
}
struct CachedImage;
struct ImageStanding;

// A device's last shared presence in the open server.
struct PresenceEntry {
    std::shared_ptr<const Activity> activity;
    UtcTime at;
    QString userId;
};

// Someone the user can open a direct conversation with.
struct ConversationContact {
    QString id;
    QString username;
};

// An invite just made, with the link to share.
struct CreatedInvite {
    InviteInfo invite;
    QString link;
};

// The places and clocks the store reaches outside the process. The program's
// composition root hands in the real ones, tests in-memory ones and a service
// of their own; every adapter is required (the store throws
// std::invalid_argument naming a missing one).
struct StorePlatform {
    QString webAppUrl;                                              // empty: the configured origin
    std::function<void(const std::optional<QString>&)> mustUpdate;  // HTTP 426
    std::shared_ptr<SecureStore> secureStore;
    std::shared_ptr<Preferences> preferences;
    std::shared_ptr<Clock> clock;
    std::shared_ptr<media::MediaClient> media;
    std::shared_ptr<Sounds> sounds;
    std::shared_ptr<ProgramLister> programs;
};

// The listener on the event socket; cancelling it disconnects every handler,
// so a late close of the old socket can no longer schedule a reconnect.
struct SocketSubscription {
    std::vector<QMetaObject::Connection> connections;
    void cancel();
};

// The one state holder of the client. Views read its fields, call its
// operations and redraw on changed(). Fields are written only by the store's
// own operations, on the UI thread.
class ChatStore : public QObject {
    Q_OBJECT

    // Declared before `api`, which holds a reference to it: members die in
    // reverse order, so the client goes first. Requests still waiting die
    // with the manager and never resume.
    std::unique_ptr<QNetworkAccessManager> http_;

public:
    ChatStore(E2eeFactory e2eeFactory, StorePlatform platform);
    ~ChatStore() override;

    // ---- state, in declaration order -------------------------------------
    std::unique_ptr<ApiClient> api;
    E2eeFactory e2eeFactory;
    std::optional<User> user;
    bool restoring = true;
    bool online = false;
    std::vector<ServerSummary> servers;
    std::optional<ServerDetail> current;
    std::optional<Channel> channel;
    std::map<QString, std::vector<Message>> messages;
    std::vector<Member> members;
    std::map<QString, std::vector<VoiceParticipant>> voiceStates;
    std::map<QString, MusicState> music;
    std::map<QString, double> userVolumes;
    double musicVolume = 1.0;
    std::shared_ptr<VoiceCall> call;
    std::optional<QString> pendingInvite;
    std::shared_ptr<E2ee> e2ee;
    std::optional<QString> e2eeError;
    // noticeController: the notices() signal below.
    QWebSocket* socket = nullptr;
    std::optional<SocketSubscription> socketSubscription;
    std::shared_ptr<TimerHandle> reconnectTimer;
    std::shared_ptr<TimerHandle> housekeepingTimer;
    std::shared_ptr<TimerHandle> inboxTimer;
    bool hadReady = false;
    std::optional<QString> restoreError;
    std::optional<QString> manualActivity;
    bool detectGames = true;
    std::optional<QString> detectedGame;
    std::optional<QString> sharedGame;
    std::optional<UtcTime> activitySince;
    std::shared_ptr<TimerHandle> activityTimer;
    int activityTicks = 0;
    std::map<QString, PresenceEntry> presence;
    std::map<QString, int64_t> presenceEpochs;
    std::optional<QString> joiningVoice;
    std::optional<QString> voiceNote;
    std::shared_ptr<TimerHandle> voiceNoteTimer;
    std::set<QString> mutedUsers;
    std::vector<Report> reports;
    std::vector<Suggestion> suggestions;
    bool showingDms = false;
    std::optional<QString> watching;
    std::shared_ptr<const ImageStanding> imageStanding;
    std::map<QString, std::shared_ptr<CachedImage>> imageCache;
    bool changelogDone = false;
    // Set once when this device has no protected store for the session
    // token: the session works but will not be remembered.
    std::optional<QString> sessionNotRemembered;

    // ---- getters ---------------------------------------------------------
    std::vector<ServerSummary> realServers() const;
    std::vector<ServerSummary> dms() const;

    // ---- sign-in and start-up --------------------------------------------
    QCoro::Task<void> restoreSession();
    QCoro::Task<void> login(QString username, QString password);
    QCoro::Task<void> registerAccount(QString username, QString password, bool acceptTerms, QString inviteText);
    QCoro::Task<void> abandonRestore();
    QCoro::Task<void> logout();
    // A sign-in's road (token, encryption, servers, activity) is still
    // running; false once every one has ended, whether it worked or not.
    bool signingIn() const { return signInRoads_ > 0; }

    // ---- servers, channels, categories -----------------------------------
    QCoro::Task<void> loadServers();
    QCoro::Task<void> selectServer(QString id);
    QCoro::Task<void> selectChannel(Channel channel);
    QCoro::Task<void> showDms();
    QCoro::Task<void> createServer(QString name);
    QCoro::Task<void> leaveServer();
    QCoro::Task<std::vector<ConversationContact>> dmContacts();
    QCoro::Task<void> openDm(QString userId);
    QCoro::Task<void> createChannel(QString name, QString kind, std::optional<QString> categoryId);
    QCoro::Task<void> renameChannel(Channel channel, QString name);
    QCoro::Task<void> setProtected(Channel channel, bool isProtected);
    QCoro::Task<void> setRetention(Channel channel, int64_t seconds);
    QCoro::Task<void> deleteChannel(Channel channel);
    QCoro::Task<void> createCategory(QString name);
    QCoro::Task<void> renameCategory(Category category, QString name);
    QCoro::Task<void> deleteCategory(Category category);

    // ---- members, invites, admin inbox -----------------------------------
    QCoro::Task<void> setRole(QString userId, QString role);
    QCoro::Task<void> kick(QString userId);
    QCoro::Task<std::vector<InviteInfo>> listInvites();
    QCoro::Task<CreatedInvite> createInvite(std::optional<int64_t> minutes, std::optional<int64_t> maxUses);
    QCoro::Task<void> revokeInvite(QString inviteId);
    QCoro::Task<InvitePreview> previewInvite(QString token);
    QCoro::Task<void> acceptInvite(QString token);
    QCoro::Task<void> loadReports();
    QCoro::Task<void> loadSuggestions();
    QCoro::Task<void> resolveReport(Report report);
    QCoro::Task<void> decideSuggestion(Suggestion suggestion, QString status, QString note);
    QCoro::Task<std::vector<Suggestion>> mySuggestions();
    QCoro::Task<void> suggestFeature(QString title, QString details);

    // ---- voice and music (the call itself lives in VoiceCall) -----------
    QCoro::Task<void> joinVoice(Channel channel);
    QCoro::Task<void> leaveVoice();
    QCoro::Task<void> watchStream(Channel channel, QString identity);
    void stopWatching();
    QCoro::Task<void> setUserVolume(QString userId, double volume);
    QCoro::Task<void> toggleUserMute(QString userId);
    QCoro::Task<void> setMusicVolume(double volume);
    // The service's answer text.
    QCoro::Task<QString> musicCommand(QString action, QString query = QString());

    // ---- activity ----------------------------------------------------------
    QCoro::Task<void> setManualActivity(QString text);
    QCoro::Task<void> setDetectGames(bool on);
    std::optional<Activity> myActivity() const;
    // User id → what they play, presence received in the last 180 s.
    std::map<QString, Activity> activities() const;

    // ---- internal steps, shared by the client core's parts ----------------
    QCoro::Task<std::optional<QString>> _readToken();
    QCoro::Task<void> _writeToken(QString token);
    QCoro::Task<void> _deleteToken();
    // `accepted` runs as soon as the service has accepted the request, before
    // anything is notified.
    QCoro::Task<void> _signIn(QString path, Json body, std::function<void()> accepted = {});
    QCoro::Task<void> _afterSignIn();
    QCoro::Task<void> _startEncryption();

    void _connectSocket();
    void _closeSocket();
    void _onSocketClosed();
    void _onSocketEvent(const QString& frame);
    QCoro::Task<void> _resync();

    void _showServer(ServerDetail detail);
    void _forgetServer(const QString& id);
    void _updateSummary(const QString& id, const std::function<ServerSummary(const ServerSummary&)>& change);
    bool _isEncrypted(const QString& id) const;

    // Appliers: the one path for the user's confirmed changes and the
    // socket's events alike; changes for another server than the open one
    // are ignored.
    void _addChannel(const Channel& channel);
    void _replaceChannel(const Channel& channel);
    void _removeChannel(const QString& serverId, const QString& channelId);
    void _addCategory(const Category& category);
    void _replaceCategory(const Category& category);
    void _removeCategory(const QString& serverId, const QString& categoryId);
    void _onMemberChanged(const QString& serverId, const Member& member);
    void _onMemberRemoved(const QString& serverId, const QString& userId);

    QCoro::Task<void> _loadMembers(QString serverId);

    // Encryption upkeep and message lists.
    QCoro::Task<void> _encryptionHousekeeping();
    QCoro::Task<void> _encryptIfNeeded(QString serverId);
    QCoro::Task<bool> _selfJoin(QString serverId);
    QCoro::Task<void> _syncEncrypted(QString serverId);
    QCoro::Task<void> _adminWork(QString serverId);
    QCoro::Task<void> _purgeExpired();
    void _showEncryptedMessages(const QString& serverId);
    QCoro::Task<void> _loadChannelMessages(Channel channel);

    // The open server can be written to: marked encrypted and held by E2ee.
    bool canChatInCurrentServer() const;
    // This device's group epoch of the open server; none when it has none
    // (0 is a real epoch).
    std::optional<int64_t> currentEpoch() const;
    // Message actions of the chat pane; there is no unencrypted path.
    QCoro::Task<void> sendMessage(QString text);
    QCoro::Task<void> editMessage(Message message, QString text);
    QCoro::Task<void> deleteMessage(Message message);
    QCoro::Task<void> reportMessage(Message message, QString reason);

    // Images: prepared off the UI thread, checked by the service, sealed and
    // sent by E2ee; received images are opened once per attachment.
    QCoro::Task<void> sendImage(QByteArray bytes);
    QCoro::Task<void> loadImageStanding();
    QCoro::Task<QByteArray> imageFor(MessageImage image);

    // The release notes of this version, once per run, by one admin's client.
    QCoro::Task<void> _postChangelog();

    // Voice and music, activity and presence.
    QCoro::Task<void> _loadVoiceStates(QString serverId);
    QCoro::Task<void> _loadMusic(QString serverId);
    QCoro::Task<void> _loadPresence(QString serverId);
    void _receivePresence(const QString& serverId, const Json& entry);
    QCoro::Task<void> _startActivity();
    QCoro::Task<void> _activityTick();
    QCoro::Task<void> _detectGame();
    QCoro::Task<void> _activityChanged();
    QCoro::Task<void> _shareActivity(std::optional<QString> only = std::nullopt);
    QCoro::Task<void> _loadVolumes();
    void _setVoiceNote(std::optional<QString> text);

    // The user signs out here without telling the service (its token is
    // already dead).
    QCoro::Task<void> _signOutLocally();

    Clock& clock() const { return *clock_; }
    Preferences& preferences() const { return *preferences_; }
    SecureStore& secureStore() const { return *secureStore_; }
    // The media client, for views that list what can be captured.
    const std::shared_ptr<media::MediaClient>& mediaClient() const { return media_; }

    void notifyListeners() { emit changed(); }

signals:
    // After each change of the state.
    void changed();
    // Transient texts for the views; a listener gets only later notices.
    void notices(const QString& text);

private:
    void postNotice(const QString& text) { emit notices(text); }
    // Leaves the call; a failure is logged, never passed on.
    QCoro::Task<void> _leaveVoiceForSignOut();
    void _noteNotRemembered();
    QCoro::Task<void> _clearSession();
    QCoro::Task<void> _forgetDeletedMessage(QString serverId, int64_t seq);
    // Takes this device out of a channel's voice state (its call dropped).
    void forgetOwnVoiceRow(const QString& serverId, const QString& channelId);
    // Whether the joined call is in that server (and channel, when given).
    bool callIsIn(const QString& serverId, const std::optional<QString>& channelId) const;

    std::shared_ptr<SecureStore> secureStore_;
    std::shared_ptr<Preferences> preferences_;
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<media::MediaClient> media_;
    std::shared_ptr<Sounds> sounds_;
    std::shared_ptr<ProgramLister> programs_;
    // The store's listener on the current call's changes.
    QMetaObject::Connection callConnection_;
    // The last encryption start failed for a passing reason (the secure
    // store could not be read); the next housekeeping pass starts it again.
    bool encryptionRetry_ = false;
    // Bumped whenever an E2ee is built or the user signs out, so that a start
    // that finishes late never installs itself beside a newer one.
    uint64_t encryptionGeneration_ = 0;
    // The E2ee whose start is under way: disposed like the installed one
    // when its sign-in ends or a newer start replaces it.
    std::shared_ptr<E2ee> starting_;
    // Bumped at every sign-out: a sign-in road that resumes in a later
    // session starts no timers, and a reply that was on its way installs
    // nothing of the old account.
    uint64_t sessionGeneration_ = 0;
    // Servers the user is leaving: the service's removal echo is not news.
    std::set<QString> leaving_;
    // Servers dropped during this sign-in, in order: a server-list reply
    // that was on its way meanwhile must not bring them back.
    std::vector<QString> forgotten_;
    // Sign-in roads under way, each counted while it holds the mark below.
    int signInRoads_ = 0;
    std::shared_ptr<void> signInUnderWay();
};

// Pure rules of the open server's lists.
bool memberLess(const Member& a, const Member& b);
void sortMembers(std::vector<Member>& members);
// Channels without a category first, then each category's in category order;
// each group by position.
std::vector<Channel> displayOrder(const ServerDetail& server);
std::optional<Channel> firstTextChannel(const ServerDetail& server);

// The one frame the client sends on the event socket.
QByteArray authFrame(const std::optional<QString>& token);

}  // namespace velmarth
