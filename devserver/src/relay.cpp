/*
 * Accepts WebSocket connections handed over from a TCP listener and keeps one Peer per socket in
 * peers_, with rooms_ listing the joined peers of each channel in join order. Text messages go
 * through onText: a join is checked against the voice token and the service's state, and publish,
 * unpublish and mute change the peer's tracks and are announced to the room through sendToOthers.
 * Binary frames get the sender's pid in front and go to the rest of the room, skipped for a
 * receiver whose buffer is full. Refusal, silence, disconnection and falling too far behind all
 * end in leave, which takes the peer out of its room, tells the others and clears its seat in the
 * service's voice state. A Peer is erased from peers_ only by a queued call after its socket
 * disconnects, so references held during a call stay valid, and its gone flag stops all further
 * traffic.
 */
#include "relay.h"

#include "media/relay_protocol.h"
#include "relay_messages.h"
#include "service.h"
#include "voice_token.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>

namespace velmarth::devserver {

namespace protocol = velmarth::media::relay;

namespace {

// A socket that has not joined within this many milliseconds is refused (see the timer in
// onConnection).
constexpr int kJoinTimeoutMs = 15000;
// A refused client that never answers the close is cut off after this.
constexpr int kCloseTimeoutMs = 5000;
// Frames a little over the bound still get an error message; anything
// larger is cut off by the WebSocket layer before it is buffered.
constexpr quint64 kIncomingLimit = 2 * (protocol::kMaxFrameBytes + protocol::kClientHeaderBytes);
// Announcements are never dropped (a receiver would lose track of the
// room), so a receiver this far behind is disconnected instead.
constexpr int64_t kMaxUnsentBytes = static_cast<int64_t>(protocol::kMaxBufferedBytes) + 1024 * 1024;

// Control messages are small; a token is well under a kilobyte.
constexpr qsizetype kMaxTextChars = 16 * 1024;

// Serialises the JSON into the QString that sendTextMessage needs.
QString textOf(const Json& message) { return QString::fromStdString(message.dump()); }

Json errorJson(const std::string& message) { return Json{{"type", "error"}, {"message", message}}; }

}  // namespace

Relay::Relay(Service& service, int silenceMs, QObject* parent)
    : QObject(parent), service_(service),
      server_(new QWebSocketServer(QStringLiteral("velmarth_devserver"), QWebSocketServer::NonSecureMode, this)),
      silence_(silenceMs)
{
    connect(server_, &QWebSocketServer::newConnection, this, &Relay::onConnection);
    auto* pings = new QTimer(this);
    connect(pings, &QTimer::timeout, this, &Relay::pingOrDrop);
    // Pings go out four times per silence period, at least every 10 ms; with silenceMs 20000 a
    // ping is sent every 5000 ms, so a silent peer is dropped between 20 and 25 seconds after it
    // was last heard.
    pings->start(std::max(10, silenceMs / 4));
}

Relay::~Relay()
{
    // The sockets go with this object; none of their last signals may reach
    // a half-destroyed relay.
    for (auto& [ws, peer] : peers_) disconnect(ws, nullptr, this, nullptr);
}

void Relay::take(QTcpSocket* socket)
{
    // QWebSocketServer performs the upgrade on this socket; the resulting QWebSocket arrives later
    // through newConnection and onConnection.
    server_->handleConnection(socket);
    // The handshake may already sit in the socket's buffer, in which case no
    // further readyRead would come to start it.
    if (socket->bytesAvailable() > 0) QMetaObject::invokeMethod(socket, "readyRead", Qt::QueuedConnection);
}

void Relay::onConnection()
{
    // Drains every pending connection, since one newConnection signal may stand for several.
    while (QWebSocket* ws = server_->nextPendingConnection()) {
        ws->setParent(this);
        ws->setMaxAllowedIncomingFrameSize(kIncomingLimit);
        ws->setMaxAllowedIncomingMessageSize(kIncomingLimit);
        auto peer = std::make_unique<Peer>();
        peer->ws = ws;
        // The rate bucket starts full, so a new peer may send one second's worth of frames at
        // once.
        peer->allowance = protocol::kMaxFramesPerSecond;
        peer->lastRefill = std::chrono::steady_clock::now();
        peer->lastHeard = peer->lastRefill;
        peers_[ws] = std::move(peer);
        // The handlers capture the socket, not the Peer, and look it up on each signal; once the
        // queued erase has run the lookup fails and late signals are ignored.
        connect(ws, &QWebSocket::textMessageReceived, this, [this, ws](const QString& text) {
            if (Peer* p = find(ws)) onText(*p, text);
        });
        connect(ws, &QWebSocket::binaryMessageReceived, this, [this, ws](const QByteArray& message) {
            if (Peer* p = find(ws)) onBinary(*p, message);
        });
        connect(ws, &QWebSocket::pong, this, [this, ws] {
            if (Peer* p = find(ws)) p->lastHeard = std::chrono::steady_clock::now();
        });
        connect(ws, &QWebSocket::disconnected, this, [this, ws] {
            if (Peer* p = find(ws)) {
                leave(*p);
                p->gone = true;
            }
            // Later: the caller may still hold the peer, and the socket's
            // address must not be reused while it is still a key.
            QMetaObject::invokeMethod(
                this,
                [this, ws] {
                    peers_.erase(ws);
                    ws->deleteLater();
                },
                Qt::QueuedConnection);
        });
        // The timer belongs to the socket, so it dies with it; a peer that joined and has since
        // left is gone and is not refused again.
        QTimer::singleShot(kJoinTimeoutMs, ws, [this, ws] {
            Peer* p = find(ws);
            if (p && !p->joined && !p->gone) refuse(*p, "No join in time");
        });
    }
}

void Relay::pingOrDrop()
{
    auto now = std::chrono::steady_clock::now();
    // Aborting here may emit disconnected at once, but that handler only queues the erase, so
    // peers_ is not changed while it is iterated.
    for (auto& [ws, peer] : peers_) {
        if (peer->gone) continue;
        // lastHeard is refreshed by every text or binary message and by each pong, so any traffic
        // counts as a sign of life.
        if (now - peer->lastHeard > silence_) {
            // Nobody to say goodbye to.
            peer->gone = true;
            leave(*peer);
            ws->abort();
        } else {
            ws->ping();
        }
    }
}

// Returns null once the disconnect handler's queued erase has removed the socket.
Relay::Peer* Relay::find(QWebSocket* ws) const
{
    auto it = peers_.find(ws);
    return it == peers_.end() ? nullptr : it->second.get();
}

// Returns a copy, so callers may loop over it while leave (reached through sendToOthers or refuse)
// removes peers from the real list.
std::vector<Relay::Peer*> Relay::roomOf(const std::string& channelId) const
{
    auto it = rooms_.find(channelId);
    return it == rooms_.end() ? std::vector<Peer*>{} : it->second;
}

bool Relay::withinRate(Peer& peer)
{
    // A bucket of one second's frames, refilled as time passes.
    auto now = std::chrono::steady_clock::now();
    // With a rate of R frames a second, half a second of quiet adds R/2 to the allowance, capped
    // at R; each accepted frame then costs one.
    double elapsed = std::chrono::duration<double>(now - peer.lastRefill).count();
    peer.lastRefill = now;
    peer.allowance =
        std::min<double>(protocol::kMaxFramesPerSecond, peer.allowance + elapsed * protocol::kMaxFramesPerSecond);
    if (peer.allowance < 1) return false;
    peer.allowance -= 1;
    return true;
}

void Relay::onText(Peer& peer, const QString& text)
{
    if (peer.gone) return;
    peer.lastHeard = std::chrono::steady_clock::now();
    // The size check comes before the rate and parsing, so an oversized message is refused without
    // being read.
    if (text.size() > kMaxTextChars) return refuse(peer, "The message is too large");
    // Announcements cost every receiver: they count against the rate too.
    if (peer.joined && !withinRate(peer)) return refuse(peer, "Too many messages a second");
    relay::ReadMessage read = relay::readClientMessage(text.toStdString());
    if (!read.message) return refuse(peer, read.error);
    relay::ClientMessage& message = *read.message;

    if (auto* join = std::get_if<relay::Join>(&message)) {
        if (peer.joined) return refuse(peer, "Already joined");
        return onJoin(peer, join->token);
    }
    if (!peer.joined) return refuse(peer, "Join first");

    // Finds the peer's track with that id, or returns tracks.end().
    auto trackOf = [&peer](int id) {
        return std::find_if(peer.tracks.begin(), peer.tracks.end(), [id](const Track& t) { return t.id == id; });
    };
    if (auto* publish = std::get_if<relay::Publish>(&message)) {
        if (trackOf(publish->track) != peer.tracks.end())
            return refuse(peer, "Track " + std::to_string(publish->track) + " is already published");
        // A peer holds at most kMaxTracks tracks at once; unpublishing frees a place.
        if (static_cast<int>(peer.tracks.size()) >= protocol::kMaxTracks) return refuse(peer, "Too many tracks");
        peer.tracks.push_back(Track{publish->track, publish->kind, publish->source, false});
        sendToOthers(peer, Json{{"type", "track_published"},
                                {"pid", peer.pid},
                                {"track", publish->track},
                                {"kind", publish->kind},
                                {"source", publish->source},
                                {"muted", false}}
                               .dump());
        // updateSeat works out streaming from the tracks, so the seat shows streaming while any
        // screen_share track is published.
        if (publish->source == "screen_share") updateSeat(peer, true);
    } else if (auto* unpublish = std::get_if<relay::Unpublish>(&message)) {
        // Unknown tracks are let go: nothing to announce.
        auto it = trackOf(unpublish->track);
        if (it == peer.tracks.end()) return;
        bool share = it->source == "screen_share";
        peer.tracks.erase(it);
        sendToOthers(peer, Json{{"type", "track_unpublished"}, {"pid", peer.pid}, {"track", unpublish->track}}.dump());
        if (share) updateSeat(peer, true);
    } else if (auto* mute = std::get_if<relay::Mute>(&message)) {
        auto it = trackOf(mute->track);
        // A mute that changes nothing, or names an unknown track, announces nothing.
        if (it == peer.tracks.end() || it->muted == mute->muted) return;
        it->muted = mute->muted;
        sendToOthers(
            peer,
            Json{{"type", "track_muted"}, {"pid", peer.pid}, {"track", mute->track}, {"muted", mute->muted}}.dump());
    }
}

void Relay::onJoin(Peer& peer, const std::string& token)
{
    // The token is checked against the service's clock in whole seconds since the epoch.
    int64_t nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(service_.now().time_since_epoch()).count();
    VoiceTokenCheck check = readVoiceToken(service_.voiceTokenKey(), token, nowSeconds);
    if (!check.claims) return refuse(peer, check.error);
    const VoiceClaims& claims = *check.claims;

    // The identity must be "user/device" with both parts non-empty: "u1/d2" gives user "u1" and
    // device "d2", while "u1/" or "/d2" is refused.
    size_t slash = claims.identity.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == claims.identity.size())
        return refuse(peer, "The voice token isn't valid");
    std::string userId = claims.identity.substr(0, slash);
    std::string deviceId = claims.identity.substr(slash + 1);
    State& state = service_.state();
    auto device = state.devices.find(deviceId);
    if (!state.user(userId) || device == state.devices.end() || device->second.userId != userId)
        return refuse(peer, "That device isn't known here");
    ServerRec* server = nullptr;
    // The loop does not stop at a match, so if several servers have a voice channel with this id,
    // the last one in order is chosen.
    for (auto& s : state.servers) {
        ChannelRec* ch = s.channel(claims.room);
        if (ch && ch->kind == "voice") server = &s;
    }
    if (!server) return refuse(peer, "That voice channel doesn't exist");
    MemberRec* member = server->member(userId);
    if (!member || member->status != "active") return refuse(peer, "You can't join this voice channel");

    // A device is in one call at a time: a new join replaces the old one,
    // whose socket may not have noticed yet that it is gone.
    for (auto& [ws, other] : peers_)
        if (other.get() != &peer && other->joined && other->identity == claims.identity)
            refuse(*other, "This device joined a call again");

    peer.identity = claims.identity;
    peer.name = claims.name;
    peer.userId = userId;
    peer.deviceId = deviceId;
    peer.serverId = server->id;
    peer.channelId = claims.room;
    // Pids count up per channel from 1 and lastPid_ is never cleared, so a peer rejoining the same
    // channel gets a new pid.
    peer.pid = ++lastPid_[claims.room];
    peer.joined = true;

    // The joiner is not yet in rooms_, so the participant list and the participant_joined
    // announcement both cover only those already in the room.
    Json participants = Json::array();
    for (const Peer* other : roomOf(peer.channelId)) {
        Json tracks = Json::array();
        for (const Track& t : other->tracks)
            tracks.push_back(Json{{"track", t.id}, {"kind", t.kind}, {"source", t.source}, {"muted", t.muted}});
        participants.push_back(
            Json{{"pid", other->pid}, {"identity", other->identity}, {"name", other->name}, {"tracks", tracks}});
    }
    peer.ws->sendTextMessage(textOf(
        Json{{"type", "joined"}, {"pid", peer.pid}, {"identity", peer.identity}, {"participants", participants}}));
    sendToOthers(
        peer, Json{{"type", "participant_joined"}, {"pid", peer.pid}, {"identity", peer.identity}, {"name", peer.name}}
                  .dump());
    rooms_[peer.channelId].push_back(&peer);
    updateSeat(peer, true);
}

void Relay::onBinary(Peer& peer, const QByteArray& message)
{
    if (peer.gone) return;
    peer.lastHeard = std::chrono::steady_clock::now();
    if (!peer.joined) return refuse(peer, "Join first");
    if (!withinRate(peer)) return refuse(peer, "Too many frames a second");
    // A message that is exactly the header, an empty frame, is accepted.
    if (message.size() < static_cast<qsizetype>(protocol::kClientHeaderBytes))
        return refuse(peer, "A frame needs its track");
    // The subtraction cannot wrap because the line before guarantees the message is at least the
    // header.
    if (static_cast<size_t>(message.size()) - protocol::kClientHeaderBytes > protocol::kMaxFrameBytes)
        return refuse(peer, "The frame is too large");
    // The first byte is the track id, 0 to 255; frames for a track the peer has not published are
    // dropped silently.
    int track = static_cast<uint8_t>(message[0]);
    // Frames of a track just unpublished may still be on their way.
    if (std::none_of(peer.tracks.begin(), peer.tracks.end(), [track](const Track& t) { return t.id == track; })) return;

    QByteArray out;
    out.reserve(static_cast<qsizetype>(protocol::kRelayHeaderBytes) + message.size() - 1);
    // The pid goes in front as four bytes, most significant first; pid 258 becomes 00 00 01 02.
    for (int shift = 24; shift >= 0; shift -= 8) out.append(static_cast<char>((peer.pid >> shift) & 0xff));
    out.append(message);  // the track byte, then the frame as it came
    for (Peer* other : roomOf(peer.channelId)) {
        if (other == &peer || other->gone) continue;
        // A receiver that can't keep up misses frames rather than piling them up.
        if (other->ws->bytesToWrite() + out.size() > static_cast<int64_t>(protocol::kMaxBufferedBytes)) {
            ++other->dropped;
            continue;
        }
        other->ws->sendBinaryMessage(out);
    }
}

void Relay::sendToOthers(const Peer& from, const std::string& text)
{
    QString frame = QString::fromStdString(text);
    for (Peer* other : roomOf(from.channelId)) {
        if (other == &from || other->gone) continue;
        if (other->ws->bytesToWrite() > kMaxUnsentBytes) {
            // Too far behind to be told anything more: cut off, no goodbye.
            other->gone = true;
            // gone is set before leave, so the announcement leave sends skips this peer, and leave
            // works on a copy of the room, so this loop is not disturbed.
            leave(*other);
            other->ws->abort();
            continue;
        }
        other->ws->sendTextMessage(frame);
    }
}

void Relay::refuse(Peer& peer, const std::string& message)
{
    // Refusing a peer twice does nothing: the first call already marked it gone and closed it.
    if (peer.gone) return;
    peer.gone = true;
    leave(peer);
    peer.ws->sendTextMessage(textOf(errorJson(message)));
    // The close reason is cut to 120 bytes to fit the WebSocket close frame, whose payload is at
    // most 125 bytes including the two-byte code.
    peer.ws->close(QWebSocketProtocol::CloseCodePolicyViolated, QString::fromStdString(message.substr(0, 120)));
    // The timer belongs to the socket, so it never fires on a socket already deleted.
    QTimer::singleShot(kCloseTimeoutMs, peer.ws, [ws = peer.ws] { ws->abort(); });
}

void Relay::leave(Peer& peer)
{
    // Only joined peers are in a room, and joined is cleared first, so a second leave neither
    // announces nor touches the seat again.
    if (!peer.joined) return;
    peer.joined = false;
    auto room = rooms_.find(peer.channelId);
    if (room != rooms_.end()) {
        auto& list = room->second;
        list.erase(std::remove(list.begin(), list.end(), &peer), list.end());
        if (list.empty()) rooms_.erase(room);
    }
    // The peer has already been removed from the room, so the participant_left message reaches
    // only the others.
    sendToOthers(peer, Json{{"type", "participant_left"}, {"pid", peer.pid}}.dump());
    updateSeat(peer, false);
}

void Relay::updateSeat(const Peer& peer, bool present)
{
    // If the server or channel is already gone, there is no seat to change and nothing is
    // announced.
    ServerRec* server = service_.state().server(peer.serverId);
    if (!server || !server->channel(peer.channelId)) return;
    auto& seats = server->voice[peer.channelId];
    auto seat = std::find_if(seats.begin(), seats.end(), [&peer](const VoiceParticipantRec& s) {
        return s.userId == peer.userId && s.deviceId == peer.deviceId;
    });
    if (present) {
        bool streaming = std::any_of(peer.tracks.begin(), peer.tracks.end(),
                                     [](const Track& t) { return t.source == "screen_share"; });
        VoiceParticipantRec rec{peer.userId, peer.deviceId, peer.name, streaming};
        if (seat != seats.end()) {
            // An unchanged seat is neither rewritten nor announced.
            if (seat->username == rec.username && seat->streaming == rec.streaming) return;
            *seat = rec;
        } else {
            seats.push_back(rec);
        }
    } else {
        if (seat == seats.end()) {
            // Already gone with the member: the others still hear of it.
        } else {
            seats.erase(seat);
        }
        if (seats.empty()) server->voice.erase(peer.channelId);
    }
    service_.announceVoice(*server, peer.channelId);
}

void Relay::recheck()
{
    State& state = service_.state();
    std::vector<Peer*> joined;
    for (auto& [ws, peer] : peers_)
        if (peer->joined) joined.push_back(peer.get());
    // Each joined peer must still have a voice channel of that id in its server and an active
    // membership there; otherwise it is refused with the matching reason.
    for (Peer* peer : joined) {
        ServerRec* server = state.server(peer->serverId);
        ChannelRec* ch = server ? server->channel(peer->channelId) : nullptr;
        MemberRec* member = server ? server->member(peer->userId) : nullptr;
        if (!ch || ch->kind != "voice")
            refuse(*peer, "This voice channel was deleted");
        else if (!member || member->status != "active")
            refuse(*peer, "You're no longer a member of this server");
    }
}

void Relay::closeAll()
{
    // QPointer becomes null if a socket is deleted while the others are being aborted, and such a
    // socket is skipped.
    std::vector<QPointer<QWebSocket>> doomed;
    for (auto& [ws, peer] : peers_) doomed.emplace_back(ws);
    for (auto& ws : doomed)
        if (ws) ws->abort();
}

int Relay::participantsIn(const std::string& channelId) const { return static_cast<int>(roomOf(channelId).size()); }

int64_t Relay::unsentBytesOf(const std::string& identity) const
{
    // onJoin refuses an older join of the same identity, so at most one joined peer matches.
    for (const auto& [ws, peer] : peers_)
        if (peer->joined && peer->identity == identity) return ws->bytesToWrite();
    return -1;
}

int64_t Relay::framesDroppedFor(const std::string& identity) const
{
    for (const auto& [ws, peer] : peers_)
        if (peer->joined && peer->identity == identity) return peer->dropped;
    return -1;
}

}  // namespace velmarth::devserver
