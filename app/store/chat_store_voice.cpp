// Voice in the store: the one call of this client, the listener's volumes and
// mutes, the voice and music states of the open server, music commands, the
// voice note and the join and leave sounds.
#include "chat_store.h"

#include "api.h"
#include "async.h"
#include "json.h"
#include "clock.h"
#include "preferences.h"
#include "sounds.h"
#include "replies.h"
#include "voice_call.h"

#include <QPointer>
#include <QStringList>

#include <exception>

namespace velmarth {

using store_detail::serverPath;

namespace {

// Preference holding per-user volumes as JSON object text mapping user id to a number. Only
// volumes other than 1.0 are kept.
const QString kVoiceVolumes = QStringLiteral("voice_volumes");
// Preference for the music volume. Unset or non-numeric values read as 1.0.
const QString kMusicVolume = QStringLiteral("music_volume");
// Preference holding the muted user ids as a string list.
const QString kMutedUsers = QStringLiteral("muted_users");
// How long a voice note shows before its timer clears it.
constexpr auto kVoiceNoteLifetime = std::chrono::seconds(6);

}  // namespace

// Joins a voice channel: it leaves any current call, loads volumes and mutes, and connects. The
// call is installed only if it is still live and the same sign-in holds. Any failure is captured
// and rethrown after cleanup, so `joiningVoice` is cleared whenever the store survives.
QCoro::Task<void> ChatStore::joinVoice(Channel target)
{
    if (!e2ee) throw E2eeException(e2eeError.value_or(QStringLiteral("Encryption isn't available on this device")));
    // A join while another is pending returns at once, for any channel; it is not queued.
    // Rejoining the channel already in use also does nothing.
    if (joiningVoice || (call && call->channelId() == target.id)) co_return;
    joiningVoice = target.id;
    // Clears a note such as "call dropped" left from an earlier call.
    _setVoiceNote(std::nullopt);

    QPointer<ChatStore> self(this);
    const uint64_t session = sessionGeneration_;
    // Held here: a sign-out may drop the store's E2ee while the join waits.
    std::shared_ptr<E2ee> keys = e2ee;
    std::shared_ptr<VoiceCall> joined;
    std::exception_ptr failure;
    try {
        // Leaving first keeps the store to one call at a time.
        co_await leaveVoice();
        // Reloaded on each join, so the call starts with the saved volumes and mutes.
        co_await _loadVolumes();
        // Arguments named first: GCC 12 destroys temporaries inside a co_await
        // expression twice, which here released the media client once too often.
        VoiceMedia media{media_, sounds_};
        QString channelId = target.id;
        QString serverId = target.serverId;
        auto volumes = userVolumes;
        auto joining = VoiceCall::join(*api, std::move(channelId), *keys, std::move(serverId), std::move(volumes),
                                       musicVolume, std::move(media));
        joined = co_await std::move(joining);
        if (!self) throw std::runtime_error("the store is gone");
        // A call never outlives the sign-in it was started in.
        if (session != sessionGeneration_) throw std::runtime_error("signed out while joining");
        // Forwards the call's changes as the store's. The connection is kept so a drop or leave
        // can cut it.
        callConnection_ = connect(joined.get(), &VoiceCall::changed, this, &ChatStore::changed);
        std::weak_ptr<VoiceCall> weak = joined;
        // The callback holds the call only weakly, so the call does not keep itself alive through
        // its own callback. It acts only when the dropped call is still the store's call; a
        // callback from a replaced call does nothing.
        joined->onDropped = [self, weak] {
            auto dropped = weak.lock();
            if (!self || !dropped || self->call != dropped) return;
            QObject::disconnect(self->callConnection_);
            self->call.reset();
            self->watching.reset();
            self->forgetOwnVoiceRow(dropped->serverId(), dropped->channelId());
            self->_setVoiceNote(QStringLiteral("call dropped"));
        };
        // Mutes apply before the call is installed, so no muted user is heard at the start.
        co_await joined->setMutedUsers(mutedUsers);
        if (!self) throw std::runtime_error("the store is gone");
        if (session != sessionGeneration_) throw std::runtime_error("signed out while joining");
        if (joined->left()) {
            // The room dropped while the join went on: there is no call to
            // install and nothing to greet.
            QObject::disconnect(callConnection_);
            joined->onDropped = nullptr;
            forgetOwnVoiceRow(joined->serverId(), joined->channelId());
            _setVoiceNote(QStringLiteral("call dropped"));
        } else {
            // The only place a join installs the call; the join sound plays only here.
            call = joined;
            sounds_->join();
        }
    } catch (...) {
        // Captured rather than handled here, because the cleanup below must `co_await`, which a
        // catch handler cannot do.
        failure = std::current_exception();
    }
    // Example: the join connected, but the sign-in changed before `setMutedUsers` returned.
    // `joined` is set but is not the store's call, so it is hung up.
    if (failure && joined && (!self || self->call != joined)) {
        // Connected but never became the store's call: hang it up.
        if (self) QObject::disconnect(callConnection_);
        joined->onDropped = nullptr;
        try {
            co_await joined->leave();
        } catch (...) {
        }
    }
    // With the store gone, nothing of it is touched; the caller still sees an error.
    if (!self)
        std::rethrow_exception(failure ? failure : std::make_exception_ptr(std::runtime_error("the store is gone")));
    joiningVoice.reset();
    notifyListeners();
    if (failure) std::rethrow_exception(failure);
}

// The call is detached and listeners notified before the slow hang-up, so the interface shows it
// gone at once and a following join does not find it.
QCoro::Task<void> ChatStore::leaveVoice()
{
    if (!call) co_return;
    std::shared_ptr<VoiceCall> old = std::exchange(call, nullptr);
    watching.reset();
    notifyListeners();
    QObject::disconnect(callConnection_);
    sounds_->leave();
    co_await old->leave();
}

// Removes this user's participant rows from the open server's voice state. With no known device
// id, every row of the user in that channel goes; otherwise only this device's.
void ChatStore::forgetOwnVoiceRow(const QString& serverId, const QString& channelId)
{
    // A dropped call may mean the service itself went away, and then no
    // voice state will ever take this device out of the channel.
    if (!user || !current || current->summary.id != serverId || !voiceStates.count(channelId)) return;
    // The map is edited as a copy and assigned whole, as the socket's `voice_state` handler does.
    auto copy = voiceStates;
    std::erase_if(copy[channelId], [this](const VoiceParticipant& p) {
        return p.userId == user->id && (!api->deviceId || p.deviceId == *api->deviceId);
    });
    voiceStates = std::move(copy);
}

// A missing channel id matches a call anywhere on that server.
bool ChatStore::callIsIn(const QString& serverId, const std::optional<QString>& channelId) const
{
    return call && call->serverId() == serverId && (!channelId || call->channelId() == *channelId);
}

// Joins the channel first when needed; a failing join throws before `watching` is set.
QCoro::Task<void> ChatStore::watchStream(Channel target, QString identity)
{
    QPointer<ChatStore> self(this);
    if (!call || call->channelId() != target.id) co_await joinVoice(target);
    if (!self) co_return;
    watching = identity;
    notifyListeners();
}

void ChatStore::stopWatching()
{
    watching.reset();
    notifyListeners();
}

QCoro::Task<void> ChatStore::_loadVolumes()
{
    std::map<QString, double> volumes;
    const QVariant stored = preferences().value(kVoiceVolumes);
    if (stored.isValid()) {
        // A damaged value counts as no stored volumes rather than blocking every join.
        try {
            const Json object = parseJson(stored.toString().toStdString());
            if (object.is_object()) {
                for (const auto& [userId, volume] : object.items()) {
                    // Non-numeric entries are skipped, keeping the other volumes.
                    if (volume.is_number()) volumes[QString::fromStdString(userId)] = volume.get<double>();
                }
            }
        } catch (const std::exception&) {
        }
    }
    userVolumes = std::move(volumes);

    bool ok = false;
    const double music = preferences().value(kMusicVolume).toDouble(&ok);
    musicVolume = ok ? music : 1.0;

    std::set<QString> muted;
    for (const QString& userId : preferences().value(kMutedUsers).toStringList()) muted.insert(userId);
    mutedUsers = std::move(muted);
    co_return;
}

QCoro::Task<void> ChatStore::setUserVolume(QString userId, double volume)
{
    // The exact value 1.0 is erased rather than stored, so the map and the saved preference hold
    // only changed volumes.
    if (volume == 1.0)
        userVolumes.erase(userId);
    else
        userVolumes[userId] = volume;
    notifyListeners();
    QPointer<ChatStore> self(this);
    // The local copy keeps the call alive across the wait. Without a call, only the stored values
    // change.
    if (auto current = call) co_await current->setVolume(userId, volume);
    if (!self) co_return;
    Json object = Json::object();
    for (const auto& [id, value] : userVolumes) object[id.toStdString()] = value;
    // The whole map is rewritten, so an erased entry also disappears from the preference.
    preferences().setValue(kVoiceVolumes, QString::fromStdString(object.dump()));
}

QCoro::Task<void> ChatStore::toggleUserMute(QString userId)
{
    // `erase` returns 0 when the id was absent, making this a toggle: muted ids are removed,
    // others are inserted.
    if (!mutedUsers.erase(userId)) mutedUsers.insert(userId);
    notifyListeners();
    QPointer<ChatStore> self(this);
    if (auto current = call) co_await current->setMutedUsers(mutedUsers);
    if (!self) co_return;
    QStringList list;
    // The set is ordered, so the saved list is sorted by id.
    for (const QString& id : mutedUsers) list.append(id);
    preferences().setValue(kMutedUsers, list);
}

QCoro::Task<void> ChatStore::setMusicVolume(double volume)
{
    musicVolume = volume;
    notifyListeners();
    QPointer<ChatStore> self(this);
    if (auto current = call) co_await current->setMusicVolume(volume);
    if (!self) co_return;
    preferences().setValue(kMusicVolume, volume);
}

// Without an open server, this fails locally with status 400. Otherwise it returns the reply's
// `message` text.
QCoro::Task<QString> ChatStore::musicCommand(QString action, QString query)
{
    if (!current) throw ApiException(400, QStringLiteral("Open a server first"));
    const Json body{{"action", action.toStdString()}, {"query", query.toStdString()}};
    const Json reply = co_await api->post(serverPath(current->summary.id) + QStringLiteral("/music"), body);
    co_return JsonReader(reply).text("message");
}

// Replaces the whole map, so channels missing from the reply lose their participants. A later
// entry for the same channel wins.
QCoro::Task<void> ChatStore::_loadVoiceStates(QString serverId)
{
    QPointer<ChatStore> self(this);
    const Json reply = co_await api->get(serverPath(serverId) + QStringLiteral("/voice"));
    if (!self || !current || current->summary.id != serverId) co_return;
    if (!reply.is_array()) throw FormatError("", "expected a list");
    std::map<QString, std::vector<VoiceParticipant>> states;
    for (const Json& item : reply) {
        const JsonReader r(item);
        states[r.text("channel_id")] = r.list("participants", VoiceParticipant::fromJson);
    }
    voiceStates = std::move(states);
    notifyListeners();
}

QCoro::Task<void> ChatStore::_loadMusic(QString serverId)
{
    QPointer<ChatStore> self(this);
    const Json reply = co_await api->get(serverPath(serverId) + QStringLiteral("/music"));
    if (!self || !current || current->summary.id != serverId) co_return;
    if (!reply.is_array()) throw FormatError("", "expected a list");
    std::map<QString, MusicState> states;
    for (const Json& item : reply) {
        const JsonReader r(item);
        // Entries without a state are skipped, so a channel without music has no key. On a
        // duplicate channel, `emplace` keeps the first.
        if (auto state = r.optObject("state", MusicState::fromJson))
            states.emplace(r.text("channel_id"), std::move(*state));
    }
    music = std::move(states);
    notifyListeners();
}

// Each call cancels the previous timer, so a new note gets the full 6 seconds. A note at 0 s
// followed by another at 4 s shows until 10 s. Nullopt just clears.
void ChatStore::_setVoiceNote(std::optional<QString> text)
{
    voiceNote = std::move(text);
    if (voiceNoteTimer) {
        voiceNoteTimer->cancel();
        voiceNoteTimer.reset();
    }
    if (voiceNote) {
        voiceNoteTimer = clock().singleShot(kVoiceNoteLifetime, [this] {
            voiceNote.reset();
            notifyListeners();
        });
    }
    // Listeners hear both the set and the clear, with or without a timer.
    notifyListeners();
}

}  // namespace velmarth
