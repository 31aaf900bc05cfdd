/*
 * Runs media rooms for tests inside one process. A shared hub keeps, per room address, the members
 * present, and fans each change (join, leave, publish, mute, frame) out to the other members'
 * rooms. Fan-out goes through queued calls on the hub's thread, so events reach listeners only
 * when the event loop turns, in the order they were posted. InProcessRoom joins the hub as a
 * member and mirrors the others as remote participants. Puppets are members with no room, driven
 * directly by tests. A MediaRecorder shared by a client's rooms logs calls and can make named
 * operations throw. Key providers keep keys so that canDecrypt can compare sender and receiver.
 */
#include "in_process_media.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>

#include <algorithm>

namespace velmarth::media {

namespace {

QString onOff(bool on) { return on ? QStringLiteral("on") : QStringLiteral("off"); }

// First publication of that source, or null.
std::shared_ptr<InProcessLocalPublication> findBySource(const HubMember& member, TrackSource source)
{
    for (const auto& publication : member.publications) {
        if (publication->source() == source) return publication;
    }
    return nullptr;
}

}  // namespace

// ---- MediaRecorder -------------------------------------------------------

void MediaRecorder::failNext(const QString& operation, const QString& text) { plans_[operation] = {text, true}; }

// Unlike failNext, the plan stays until clearFailures, so every later call of that operation
// throws.
void MediaRecorder::failAlways(const QString& operation, const QString& text) { plans_[operation] = {text, false}; }

void MediaRecorder::clearFailures() { plans_.clear(); }

// Callers run this before their own record, so a failing call logs only "<operation> failed". A
// one-time plan is erased before the throw, so the next call of the same operation goes through.
void MediaRecorder::check(const QString& operation)
{
    auto it = plans_.find(operation);
    if (it == plans_.end()) return;
    const QString text = it->second.text;
    if (it->second.once) plans_.erase(it);
    calls_.append(operation + QStringLiteral(" failed"));
    throw MediaException(text.toStdString());
}

// ---- Key provider --------------------------------------------------------

InProcessKeyProvider::InProcessKeyProvider(KeyProviderOptions options, std::shared_ptr<MediaRecorder> recorder)
    : options_(std::move(options)), recorder_(std::move(recorder))
{}

// A key set again for the same identity and slot replaces the stored one, while keyCalls_ keeps
// every call in order, repeats included.
QCoro::Task<void> InProcessKeyProvider::setKey(QString identity, QString key, int slot)
{
    recorder_->check(QStringLiteral("setKey"));
    // The key text itself stays out of the call log.
    recorder_->record(QStringLiteral("setKey %1 slot %2").arg(identity).arg(slot));
    keys_[identity][slot] = key;
    keyCalls_.push_back({identity, slot, key});
    co_return;
}

// The slot stored here is the one canDecrypt treats as the identity's sending key.
QCoro::Task<void> InProcessKeyProvider::setKeyIndex(QString identity, int slot)
{
    recorder_->check(QStringLiteral("setKeyIndex"));
    recorder_->record(QStringLiteral("setKeyIndex %1 slot %2").arg(identity).arg(slot));
    keyIndex_[identity] = slot;
    co_return;
}

// Empty when either the identity or that slot has never been given a key.
std::optional<QString> InProcessKeyProvider::key(const QString& identity, int slot) const
{
    auto it = keys_.find(identity);
    if (it == keys_.end()) return std::nullopt;
    auto k = it->second.find(slot);
    if (k == it->second.end()) return std::nullopt;
    return k->second;
}

// A copy; an unknown identity gives an empty map.
std::map<int, QString> InProcessKeyProvider::keysOf(const QString& identity) const
{
    auto it = keys_.find(identity);
    return it == keys_.end() ? std::map<int, QString>{} : it->second;
}

std::optional<int> InProcessKeyProvider::keyIndex(const QString& identity) const
{
    auto it = keyIndex_.find(identity);
    if (it == keyIndex_.end()) return std::nullopt;
    return it->second;
}

// ---- Tracks and publications ---------------------------------------------

InProcessAudioTrack::InProcessAudioTrack(QString sid, std::shared_ptr<MediaRecorder> recorder)
    : sid_(std::move(sid)), recorder_(std::move(recorder))
{}

// Enabling or disabling an already enabled or disabled track still logs and passes through check.
QCoro::Task<void> InProcessAudioTrack::enable()
{
    recorder_->check(QStringLiteral("enable"));
    recorder_->record(QStringLiteral("enable ") + sid_);
    enabled_ = true;
    co_return;
}

QCoro::Task<void> InProcessAudioTrack::disable()
{
    recorder_->check(QStringLiteral("disable"));
    recorder_->record(QStringLiteral("disable ") + sid_);
    enabled_ = false;
    co_return;
}

QCoro::Task<void> InProcessAudioTrack::setVolume(double volume)
{
    recorder_->check(QStringLiteral("setVolume"));
    recorder_->record(QStringLiteral("setVolume %1 %2").arg(sid_).arg(volume));
    volume_ = volume;
    co_return;
}

// Sid, source, kind and muted state are copied when the copy is made. Afterwards only remoteMuted
// changes the muted state.
InProcessRemotePublication::InProcessRemotePublication(const TrackPublication& from,
                                                       std::shared_ptr<MediaRecorder> recorder)
    : sid_(from.sid()), source_(from.source()), kind_(from.kind()), muted_(from.muted()), recorder_(std::move(recorder))
{}

QCoro::Task<void> InProcessRemotePublication::setVideoQuality(VideoQuality quality)
{
    recorder_->check(QStringLiteral("setVideoQuality"));
    recorder_->record(QStringLiteral("setVideoQuality %1 %2").arg(sid_).arg(static_cast<int>(quality)));
    quality_ = quality;
    co_return;
}

// Null when nothing is subscribed or the subscribed track is video.
std::shared_ptr<InProcessAudioTrack> InProcessRemotePublication::audioTrack() const
{
    return std::dynamic_pointer_cast<InProcessAudioTrack>(track_);
}

std::vector<std::shared_ptr<RemoteTrackPublication>> InProcessRemoteParticipant::trackPublications() const
{
    return {publications_.begin(), publications_.end()};
}

// Linear search by sid; null when the participant has no such publication.
std::shared_ptr<InProcessRemotePublication> InProcessRemoteParticipant::publication(const QString& sid) const
{
    for (const auto& publication : publications_) {
        if (publication->sid() == sid) return publication;
    }
    return nullptr;
}

// ---- Local participant ---------------------------------------------------

std::vector<std::shared_ptr<TrackPublication>> InProcessLocalParticipant::trackPublications() const
{
    return {member_->publications.begin(), member_->publications.end()};
}

// The first enable publishes an unmuted microphone track. After that, the microphone is only muted
// and unmuted, never unpublished. When muted equals enabled the state differs, so enabled=true on
// a muted track unmutes it. Disabling with no microphone does nothing. The call is logged before
// the connection check, so a call while disconnected is logged and then throws.
QCoro::Task<void> InProcessLocalParticipant::setMicrophoneEnabled(bool enabled)
{
    auto room = room_.lock();
    if (!room) throw MediaException("the room is gone");
    room->recorder_->check(QStringLiteral("microphone"));
    room->recorder_->record(QStringLiteral("microphone ") + onOff(enabled));
    if (!room->connected()) throw MediaException("not connected");
    auto& hub = *room->hub_;
    auto microphone = findBySource(*member_, TrackSource::microphone);
    if (enabled && !microphone) {
        hub.publish(room->url_, member_,
                    std::make_shared<InProcessLocalPublication>(hub.nextSid(QStringLiteral("TR_A")),
                                                                TrackSource::microphone, TrackKind::audio, false));
    } else if (microphone && microphone->muted() == enabled) {
        hub.setMuted(room->url_, member_, microphone->sid(), !enabled);
    }
    co_return;
}

// Enabling publishes the screen video if it is absent, and screen audio only when the options ask
// for it. Enabling again with captureScreenAudio adds the audio to a running share. Disabling
// unpublishes both and tells this room's own listeners through LocalTrackUnpublished.
QCoro::Task<void> InProcessLocalParticipant::setScreenShareEnabled(bool enabled,
                                                                   std::optional<ScreenShareCaptureOptions> options)
{
    auto room = room_.lock();
    if (!room) throw MediaException("the room is gone");
    room->recorder_->check(QStringLiteral("screenShare"));
    room->recorder_->record(QStringLiteral("screenShare ") + onOff(enabled)
                            + (options && options->sourceId ? QStringLiteral(" ") + *options->sourceId : QString()));
    if (!room->connected()) throw MediaException("not connected");
    auto& hub = *room->hub_;
    if (enabled) {
        // Stored only on enable, so after a disable it still holds the options of the last share.
        lastShareOptions_ = options;
        if (!findBySource(*member_, TrackSource::screenShareVideo)) {
            hub.publish(room->url_, member_,
                        std::make_shared<InProcessLocalPublication>(hub.nextSid(QStringLiteral("TR_V")),
                                                                    TrackSource::screenShareVideo, TrackKind::video,
                                                                    false));
        }
        if (options && options->captureScreenAudio && !findBySource(*member_, TrackSource::screenShareAudio)) {
            hub.publish(room->url_, member_,
                        std::make_shared<InProcessLocalPublication>(hub.nextSid(QStringLiteral("TR_A")),
                                                                    TrackSource::screenShareAudio, TrackKind::audio,
                                                                    false));
        }
        co_return;
    }
    for (auto source : {TrackSource::screenShareVideo, TrackSource::screenShareAudio}) {
        if (auto publication = findBySource(*member_, source)) {
            hub.unpublish(room->url_, member_, publication->sid());
            room->post([publication](InProcessRoom& r) { r.localUnpublished(publication); });
        }
    }
}

// ---- Puppets -------------------------------------------------------------

QString MediaPuppet::publish(TrackSource source, TrackKind kind, bool muted)
{
    // The sid counter belongs to the hub, so sids stay distinct across rooms. For example, a first
    // audio publish gives "TR_A1" and a following video publish gives "TR_V2".
    auto publication = std::make_shared<InProcessLocalPublication>(
        hub_->nextSid(kind == TrackKind::audio ? QStringLiteral("TR_A") : QStringLiteral("TR_V")), source, kind, muted);
    hub_->publish(url_, member_, publication);
    return publication->sid();
}

void MediaPuppet::setMuted(const QString& sid, bool muted) { hub_->setMuted(url_, member_, sid, muted); }

void MediaPuppet::unpublish(const QString& sid) { hub_->unpublish(url_, member_, sid); }

void MediaPuppet::pushFrame(const QString& sid, const QImage& frame) { hub_->pushFrame(url_, member_, sid, frame); }

// Other rooms get remoteLeft. The puppet's own hub and member stay usable for a later join only
// through addPuppet.
void MediaPuppet::leave() { hub_->leave(url_, member_); }

// ---- Hub -----------------------------------------------------------------

std::shared_ptr<InProcessMediaHub> InProcessMediaHub::create()
{
    // The hub must be owned by a shared_ptr, since addPuppet hands out shared_from_this and rooms
    // post their calls to the hub object.
    return std::shared_ptr<InProcessMediaHub>(new InProcessMediaHub());
}

// Pre-increment, so the first sid of the hub ends in 1.
QString InProcessMediaHub::nextSid(const QString& prefix) { return prefix + QString::number(++sidCounter_); }

// The member has no room, so it receives nothing. Others see it join, and a puppet with an
// identity already present pushes that connection out.
std::shared_ptr<MediaPuppet> InProcessMediaHub::addPuppet(const QString& url, const QString& identity,
                                                          const QString& name)
{
    auto member = std::make_shared<HubMember>();
    member->identity = identity;
    member->name = name;
    join(url, member);
    return std::make_shared<MediaPuppet>(shared_from_this(), url, member);
}

// Identities in join order; an unknown address gives an empty list.
QStringList InProcessMediaHub::participants(const QString& url) const
{
    QStringList out;
    auto it = rooms_.find(url);
    if (it == rooms_.end()) return out;
    for (const auto& member : it->second.members) out.append(member->identity);
    return out;
}

// Members without a live room (puppets, destroyed rooms) are skipped. A null except reaches every
// room, the caller's own included.
void InProcessMediaHub::forOthers(const QString& url, const HubMember* except,
                                  const std::function<void(const std::shared_ptr<InProcessRoom>&)>& fn)
{
    auto it = rooms_.find(url);
    if (it == rooms_.end()) return;
    const auto members = it->second.members;  // fn may change the room
    for (const auto& member : members) {
        if (member.get() == except) continue;
        if (auto room = member->room.lock()) fn(room);
    }
}

// Looping over a copy matters, because leave and dropConnection erase from the member list being
// scanned. A room-backed duplicate is dropped and told why; a puppet duplicate is just removed.
void InProcessMediaHub::join(const QString& url, const std::shared_ptr<HubMember>& member)
{
    // One connection per identity: a newer one pushes the older out.
    for (const auto& existing : std::vector(rooms_[url].members)) {
        if (existing->identity != member->identity) continue;
        if (auto room = existing->room.lock()) {
            dropConnection(room, QStringLiteral("duplicate identity"));
        } else {
            leave(url, existing);
        }
    }
    // Looked up again because leave erases a room entry that became empty, which would leave any
    // earlier reference dangling.
    auto& hubRoom = rooms_[url];
    // The joining room learns of those already present at once, with copies of their publications,
    // before it is added itself, so it never sees itself as a remote.
    if (auto room = member->room.lock()) {
        for (const auto& existing : hubRoom.members) {
            auto remote = std::make_shared<InProcessRemoteParticipant>(existing->identity, existing->name);
            for (const auto& publication : existing->publications) {
                remote->publications_.push_back(
                    std::make_shared<InProcessRemotePublication>(*publication, room->recorder_));
            }
            room->remotes_.push_back(remote);
        }
        // Tracks of those already present get subscribed right after connecting.
        room->post([](InProcessRoom& r) { r.subscribePending(); });
    }
    hubRoom.members.push_back(member);
    // A copy of the member's publications, so later mutes or unpublishes don't change the join
    // that others are told about.
    HubMember snapshot;
    snapshot.identity = member->identity;
    snapshot.name = member->name;
    for (const auto& publication : member->publications) {
        snapshot.publications.push_back(std::make_shared<InProcessLocalPublication>(*publication));
    }
    forOthers(url, member.get(), [snapshot](const std::shared_ptr<InProcessRoom>& room) {
        room->post([snapshot](InProcessRoom& r) { r.remoteJoined(snapshot); });
    });
}

// Leaving an unknown address, or as a non-member, does nothing and announces nothing.
void InProcessMediaHub::leave(const QString& url, const std::shared_ptr<HubMember>& member)
{
    auto it = rooms_.find(url);
    if (it == rooms_.end()) return;
    auto& members = it->second.members;
    auto found = std::find(members.begin(), members.end(), member);
    if (found == members.end()) return;
    members.erase(found);
    const QString identity = member->identity;
    forOthers(url, member.get(), [identity](const std::shared_ptr<InProcessRoom>& room) {
        room->post([identity](InProcessRoom& r) { r.remoteLeft(identity); });
    });
    // An emptied room is removed, so the next join at that address starts fresh.
    if (members.empty()) rooms_.erase(it);
}

void InProcessMediaHub::publish(const QString& url, const std::shared_ptr<HubMember>& member,
                                std::shared_ptr<InProcessLocalPublication> publication)
{
    member->publications.push_back(publication);
    const QString identity = member->identity;
    // A copy, so a later mute of the same publication, posted after this, still reaches receivers
    // as a separate change.
    const InProcessLocalPublication snapshot = *publication;
    forOthers(url, member.get(), [identity, snapshot](const std::shared_ptr<InProcessRoom>& room) {
        room->post([identity, snapshot](InProcessRoom& r) { r.remotePublished(identity, snapshot); });
    });
}

// Announced even when no publication had that sid; receivers ignore an sid they don't know.
void InProcessMediaHub::unpublish(const QString& url, const std::shared_ptr<HubMember>& member, const QString& sid)
{
    auto& publications = member->publications;
    std::erase_if(publications, [&](const auto& p) { return p->sid() == sid; });
    const QString identity = member->identity;
    forOthers(url, member.get(), [identity, sid](const std::shared_ptr<InProcessRoom>& room) {
        room->post([identity, sid](InProcessRoom& r) { r.remoteUnpublished(identity, sid); });
    });
}

// The hub's publication changes in place, and the change is announced to others even when it
// doesn't change anything.
void InProcessMediaHub::setMuted(const QString& url, const std::shared_ptr<HubMember>& member, const QString& sid,
                                 bool muted)
{
    for (const auto& publication : member->publications) {
        if (publication->sid() == sid) publication->setMuted(muted);
    }
    const QString identity = member->identity;
    forOthers(url, member.get(), [identity, sid, muted](const std::shared_ptr<InProcessRoom>& room) {
        room->post([identity, sid, muted](InProcessRoom& r) { r.remoteMuted(identity, sid, muted); });
    });
}

// Receivers keep the frame only where that track is subscribed as video.
void InProcessMediaHub::pushFrame(const QString& url, const std::shared_ptr<HubMember>& member, const QString& sid,
                                  const QImage& frame)
{
    const QString identity = member->identity;
    forOthers(url, member.get(), [identity, sid, frame](const std::shared_ptr<InProcessRoom>& room) {
        room->post([identity, sid, frame](InProcessRoom& r) { r.remoteFrame(identity, sid, frame); });
    });
}

// While held, new publications are announced but not subscribed. On release, every connected room
// at every address subscribes what it is missing, on the next event loop turn.
void InProcessMediaHub::holdSubscriptions(bool held)
{
    subscriptionsHeld_ = held;
    if (held) return;
    for (const auto& [url, hubRoom] : rooms_) {
        for (const auto& member : hubRoom.members) {
            if (auto room = member->room.lock()) room->post([](InProcessRoom& r) { r.subscribePending(); });
        }
    }
}

// No exception here, so every room at the address gets the event, including the speakers' own.
// Each room maps its own identity to its local participant and skips identities it doesn't know;
// an empty list gives an event with no speakers.
void InProcessMediaHub::setActiveSpeakers(const QString& url, const QStringList& identities)
{
    forOthers(url, nullptr, [identities](const std::shared_ptr<InProcessRoom>& room) {
        room->post([identities](InProcessRoom& r) {
            ActiveSpeakersChanged event;
            for (const auto& identity : identities) {
                if (r.local_ && r.local_->identity() == identity) {
                    event.speakers.push_back(r.local_);
                } else if (auto remote = r.remote(identity)) {
                    event.speakers.push_back(remote);
                }
            }
            r.emitEvent(event);
        });
    });
}

// A room that isn't connected is left alone. Clearing member_ before the event makes a later
// disconnect a no-op that emits no second RoomDisconnected.
void InProcessMediaHub::dropConnection(const std::shared_ptr<InProcessRoom>& room, const QString& reason)
{
    if (!room->member_) return;
    leave(room->url_, room->member_);
    room->member_.reset();
    room->remotes_.clear();
    room->post([reason](InProcessRoom& r) { r.kicked(reason); });
}

// The sender's key is the slot and key its own provider currently sends with. A sender whose room
// has a provider but no index or no key at that index falls back to puppetKey. The receiver must
// hold the same text at the same slot. For example, if the sender set index 2 with key k, a
// receiver holding k at slot 2 decrypts, while one holding k only at slot 1 does not. Only the
// first member with that identity is consulted.
bool InProcessMediaHub::canDecrypt(const InProcessRoom& receiver, const QString& senderIdentity) const
{
    auto it = rooms_.find(receiver.url_);
    auto receiverKeys = receiver.keyProvider();
    if (it == rooms_.end() || !receiverKeys) return false;
    for (const auto& member : it->second.members) {
        if (member->identity != senderIdentity) continue;
        std::optional<std::pair<int, QString>> sending = member->puppetKey;
        if (auto senderRoom = member->room.lock()) {
            auto senderKeys = senderRoom->keyProvider();
            if (!senderKeys) return false;
            auto slot = senderKeys->keyIndex(senderIdentity);
            auto key = slot ? senderKeys->key(senderIdentity, *slot) : std::nullopt;
            if (key) sending = std::make_pair(*slot, *key);
        }
        if (!sending) return false;
        return receiverKeys->key(senderIdentity, sending->first) == sending->second;
    }
    return false;
}

// ---- Room ----------------------------------------------------------------

class InProcessRoom::Listener : public RoomListener {
public:
    // The listener holds the slot weakly. The room's list owns it, and ending the listener just
    // marks it inactive.
    Listener(std::weak_ptr<ListenerSlot> slot, std::shared_ptr<MediaRecorder> recorder)
        : slot_(std::move(slot)), recorder_(std::move(recorder))
    {}
    // Destroying a listener that was never cancelled stops delivery the same way cancel does.
    ~Listener() override
    {
        if (auto slot = slot_.lock()) slot->active = false;
    }
    // Logged even when the slot is already gone.
    QCoro::Task<void> cancel() override
    {
        recorder_->record(QStringLiteral("cancelListener"));
        if (auto slot = slot_.lock()) slot->active = false;
        co_return;
    }

private:
    std::weak_ptr<ListenerSlot> slot_;
    std::shared_ptr<MediaRecorder> recorder_;
};

InProcessRoom::InProcessRoom(std::shared_ptr<InProcessMediaHub> hub, RoomOptions options,
                             std::shared_ptr<MediaRecorder> recorder, TokenReader tokenReader)
    : hub_(std::move(hub)), options_(std::move(options)), recorder_(std::move(recorder)),
      tokenReader_(std::move(tokenReader))
{}

// Leaving here lets the others see remoteLeft. Calls already posted to this room find it gone and
// do nothing.
InProcessRoom::~InProcessRoom()
{
    if (member_) hub_->leave(url_, member_);
}

// Each slot is active until cancelled, destroyed or disposed; emitEvent removes inactive ones.
std::unique_ptr<RoomListener> InProcessRoom::createListener(std::function<void(const RoomEvent&)> onEvent)
{
    recorder_->record(QStringLiteral("createListener"));
    auto slot = std::make_shared<ListenerSlot>();
    slot->onEvent = std::move(onEvent);
    listeners_.push_back(slot);
    return std::make_unique<Listener>(slot, recorder_);
}

// Order matters: member_ and local_ are set before join, because join builds this room's remotes
// and checks member->room, and joined-announcements from others may already be queued.
QCoro::Task<void> InProcessRoom::connect(QString url, QString token)
{
    recorder_->check(QStringLiteral("connect"));
    recorder_->record(QStringLiteral("connect ") + url);
    if (disposed_) throw MediaException("the room was disposed");
    if (member_) throw MediaException("already connected");
    const Identity identity = tokenReader_(token);
    if (identity.identity.isEmpty()) throw MediaException("the media token names no participant");
    auto member = std::make_shared<HubMember>();
    member->identity = identity.identity;
    member->name = identity.name;
    member->room = weak_from_this();
    // The token's room claim splits one address into separate hub rooms. For example, address u
    // with room r1 joins "u#r1", and with no claim it joins plain u.
    url_ = identity.room.isEmpty() ? url : url + QLatin1Char('#') + identity.room;
    member_ = member;
    local_ = std::make_shared<InProcessLocalParticipant>(weak_from_this(), member);
    hub_->join(url_, member);
    co_return;
}

// A disconnect while not connected is logged but emits nothing. local_ stays set.
QCoro::Task<void> InProcessRoom::disconnect()
{
    recorder_->check(QStringLiteral("disconnect"));
    recorder_->record(QStringLiteral("disconnect"));
    if (!member_) co_return;
    hub_->leave(url_, member_);
    member_.reset();
    remotes_.clear();
    // Posted after leaving, so listeners get RoomDisconnected with reason "client" on the next
    // event loop turn.
    post([](InProcessRoom& r) { r.emitEvent(RoomDisconnected{QStringLiteral("client")}); });
}

// Unlike disconnect, no RoomDisconnected reaches anyone, because every listener is deactivated and
// removed. A later connect throws.
QCoro::Task<void> InProcessRoom::dispose()
{
    recorder_->check(QStringLiteral("dispose"));
    recorder_->record(QStringLiteral("dispose"));
    if (member_) {
        hub_->leave(url_, member_);
        member_.reset();
        remotes_.clear();
    }
    disposed_ = true;
    for (const auto& slot : listeners_) slot->active = false;
    listeners_.clear();
    co_return;
}

std::vector<std::shared_ptr<RemoteParticipant>> InProcessRoom::remoteParticipants() const
{
    return {remotes_.begin(), remotes_.end()};
}

// Null when the options carry no provider or a provider of another kind.
std::shared_ptr<InProcessKeyProvider> InProcessRoom::keyProvider() const
{
    return std::dynamic_pointer_cast<InProcessKeyProvider>(options_.keyProvider);
}

std::shared_ptr<InProcessRemoteParticipant> InProcessRoom::remote(const QString& identity) const
{
    for (const auto& remote : remotes_) {
        if (remote->identity() == identity) return remote;
    }
    return nullptr;
}

// Counts listeners that are neither cancelled nor destroyed; zero after dispose.
int InProcessRoom::activeListeners() const
{
    return static_cast<int>(
        std::count_if(listeners_.begin(), listeners_.end(), [](const auto& s) { return s->active; }));
}

// Lets tests inject any event, delivered on the next event loop turn like the hub's own.
void InProcessRoom::fire(RoomEvent event)
{
    post([event = std::move(event)](InProcessRoom& r) { r.emitEvent(event); });
}

// Calls run on the hub object's thread in the order posted. A room destroyed before its turn is
// skipped through the weak reference.
void InProcessRoom::post(std::function<void(InProcessRoom&)> fn)
{
    QMetaObject::invokeMethod(
        hub_.get(),
        [weak = weak_from_this(), fn = std::move(fn)] {
            if (auto room = weak.lock()) fn(*room);
        },
        Qt::QueuedConnection);
}

// Iterates a copy so a callback may add or cancel listeners. The active check is repeated, because
// an earlier callback in the same pass can cancel a later listener.
void InProcessRoom::emitEvent(const RoomEvent& event)
{
    std::erase_if(listeners_, [](const auto& slot) { return !slot->active; });
    for (const auto& slot : std::vector(listeners_)) {
        if (slot->active) slot->onEvent(event);
    }
}

// Ignored after a disconnect, since the announcement may have been queued earlier. Replaying the
// publications gives one TrackPublished each, and subscriptions unless they are held.
void InProcessRoom::remoteJoined(const HubMember& member)
{
    if (!member_) return;
    auto remote = std::make_shared<InProcessRemoteParticipant>(member.identity, member.name);
    remotes_.push_back(remote);
    emitEvent(ParticipantConnected{remote});
    for (const auto& publication : member.publications) remotePublished(member.identity, *publication);
}

// Each publication is first unsubscribed and unpublished, each with its events, and only then is
// the participant removed and ParticipantDisconnected emitted. The copy is needed because
// remoteUnpublished erases from the list being walked.
void InProcessRoom::remoteLeft(const QString& identity)
{
    auto remote = this->remote(identity);
    if (!remote) return;
    for (const auto& publication : std::vector(remote->publications_)) remoteUnpublished(identity, publication->sid());
    std::erase(remotes_, remote);
    emitEvent(ParticipantDisconnected{remote});
}

// A publication can arrive for a participant this room no longer lists, and is then dropped.
void InProcessRoom::remotePublished(const QString& identity, const TrackPublication& publication)
{
    auto remote = this->remote(identity);
    if (!remote) return;
    auto remotePublication = std::make_shared<InProcessRemotePublication>(publication, recorder_);
    remote->publications_.push_back(remotePublication);
    emitEvent(TrackPublished{remote, remotePublication});
    if (!hub_->subscriptionsHeld_) subscribe(remote, remotePublication);
}

// TrackUnsubscribed comes first, and only when a track was subscribed, then TrackUnpublished.
void InProcessRoom::remoteUnpublished(const QString& identity, const QString& sid)
{
    auto remote = this->remote(identity);
    if (!remote) return;
    auto publication = remote->publication(sid);
    if (!publication) return;
    if (auto track = publication->track_) {
        publication->track_.reset();
        emitEvent(TrackUnsubscribed{remote, publication, track});
    }
    std::erase(remote->publications_, publication);
    emitEvent(TrackUnpublished{remote, publication});
}

// Unknown participant or sid is ignored. A repeated value still emits its event again.
void InProcessRoom::remoteMuted(const QString& identity, const QString& sid, bool muted)
{
    auto remote = this->remote(identity);
    auto publication = remote ? remote->publication(sid) : nullptr;
    if (!publication) return;
    publication->muted_ = muted;
    if (muted) {
        emitEvent(TrackMuted{remote, publication});
    } else {
        emitEvent(TrackUnmuted{remote, publication});
    }
}

// An audio track never takes frames, because the cast to a video track fails.
void InProcessRoom::remoteFrame(const QString& identity, const QString& sid, const QImage& frame)
{
    auto remote = this->remote(identity);
    auto publication = remote ? remote->publication(sid) : nullptr;
    if (!publication) return;
    // Frames of a track that is not subscribed are not received.
    if (auto track = std::dynamic_pointer_cast<InProcessVideoTrack>(publication->track_)) track->push(frame);
}

// Walks copies, since subscribe emits events whose handlers may change the participant or
// publication lists.
void InProcessRoom::subscribePending()
{
    if (hub_->subscriptionsHeld_) return;
    for (const auto& remote : std::vector(remotes_)) {
        for (const auto& publication : std::vector(remote->publications_)) {
            if (!publication->track_) subscribe(remote, publication);
        }
    }
}

// Does nothing once the room isn't connected, because subscriptions posted earlier can still
// arrive. Subscribing again replaces the track with a new one and emits TrackSubscribed again.
void InProcessRoom::subscribe(const std::shared_ptr<InProcessRemoteParticipant>& participant,
                              const std::shared_ptr<InProcessRemotePublication>& publication)
{
    if (!member_) return;
    if (publication->kind() == TrackKind::audio) {
        publication->track_ = std::make_shared<InProcessAudioTrack>(publication->sid(), recorder_);
    } else {
        publication->track_ = std::make_shared<InProcessVideoTrack>(publication->sid());
    }
    emitEvent(TrackSubscribed{participant, publication, publication->track_});
}

void InProcessRoom::localUnpublished(std::shared_ptr<TrackPublication> publication)
{
    emitEvent(LocalTrackUnpublished{std::move(publication)});
}

void InProcessRoom::kicked(const QString& reason) { emitEvent(RoomDisconnected{reason}); }

// ---- Client --------------------------------------------------------------

InProcessMediaClient::InProcessMediaClient(std::shared_ptr<InProcessMediaHub> hub)
    : hub_(std::move(hub)), recorder_(std::make_shared<MediaRecorder>()), tokenReader_(&readToken)
{}

// The provider shares the client's recorder, so key calls and their planned failures sit in the
// same log as the rooms'.
QCoro::Task<std::shared_ptr<KeyProvider>> InProcessMediaClient::createKeyProvider(KeyProviderOptions options)
{
    recorder_->check(QStringLiteral("createKeyProvider"));
    recorder_->record(QStringLiteral("createKeyProvider"));
    co_return std::make_shared<InProcessKeyProvider>(std::move(options), recorder_);
}

// The client keeps only weak references, so a room lives as long as its caller holds it.
std::shared_ptr<Room> InProcessMediaClient::createRoom(RoomOptions options)
{
    recorder_->check(QStringLiteral("createRoom"));
    recorder_->record(QStringLiteral("createRoom"));
    auto room = std::make_shared<InProcessRoom>(hub_, std::move(options), recorder_, tokenReader_);
    rooms_.push_back(room);
    return room;
}

// Screens come before windows, each type keeping the hub's order.
QCoro::Task<std::vector<CaptureSource>> InProcessMediaClient::captureSources(QSize thumbnailSize)
{
    recorder_->check(QStringLiteral("captureSources"));
    recorder_->record(QStringLiteral("captureSources %1x%2").arg(thumbnailSize.width()).arg(thumbnailSize.height()));
    std::vector<CaptureSource> sources;
    for (auto type : {CaptureSourceType::screen, CaptureSourceType::window}) {
        for (const auto& source : hub_->captureSources()) {
            if (source.type == type) sources.push_back(source);
        }
    }
    co_return sources;
}

// A three-part dotted token is read as base64url JSON claims: identity from "sub", else
// "identity", the room from video.room, plus "name". Any other token, or claims naming no
// identity, makes the whole token the identity. For example, "alice" gives identity "alice" with
// no name and no room.
InProcessRoom::Identity InProcessMediaClient::readToken(const QString& token)
{
    const QStringList parts = token.split(QLatin1Char('.'));
    if (parts.size() == 3) {
        const QByteArray payload = QByteArray::fromBase64(parts[1].toLatin1(), QByteArray::Base64UrlEncoding);
        const QJsonObject claims = QJsonDocument::fromJson(payload).object();
        QString identity = claims.value(QStringLiteral("sub")).toString();
        if (identity.isEmpty()) identity = claims.value(QStringLiteral("identity")).toString();
        const QString room = claims.value(QStringLiteral("video")).toObject().value(QStringLiteral("room")).toString();
        if (!identity.isEmpty()) return {identity, claims.value(QStringLiteral("name")).toString(), room};
    }
    return {token, QString(), QString()};
}

// Rooms still alive, in creation order.
std::vector<std::shared_ptr<InProcessRoom>> InProcessMediaClient::rooms() const
{
    std::vector<std::shared_ptr<InProcessRoom>> out;
    for (const auto& weak : rooms_) {
        if (auto room = weak.lock()) out.push_back(room);
    }
    return out;
}

// Newest room still alive, or null once all are released.
std::shared_ptr<InProcessRoom> InProcessMediaClient::lastRoom() const
{
    for (auto it = rooms_.rbegin(); it != rooms_.rend(); ++it) {
        if (auto room = it->lock()) return room;
    }
    return nullptr;
}

}  // namespace velmarth::media
