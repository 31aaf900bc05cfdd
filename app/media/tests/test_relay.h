/*
 * A WebSocket relay for tests that listens on a free local port and keeps one room of joined
 * sockets in members_. Text messages carry JSON. A join assigns a pid and announces the newcomer,
 * while publish, unpublish and mute update the sender's track list and are echoed to every other
 * member. Binary messages from members are logged in received and framesFrom, prefixed with the
 * sender's pid and passed to the others, optionally through tamper. Every accepted socket is
 * tracked in sockets_ so the destructor can delete those still alive.
 */
#pragma once
// A tiny relay for the media client's tests: one room, the token is
// "identity|name", and every byte it is sent is kept for inspection.

#include "media/relay_protocol.h"

#include <QPointer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <nlohmann/json.hpp>

#include <map>
#include <memory>

namespace velmarth::media::testing {

class TestRelay : public QObject {
public:
    TestRelay() : server_(QStringLiteral("test relay"), QWebSocketServer::NonSecureMode)
    {
        // Port 0 lets the system pick a free port, and url() reads back the one chosen.
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QWebSocketServer::newConnection, this, [this] {
            while (auto* socket = server_.nextPendingConnection()) accept(socket);
        });
    }
    ~TestRelay() override
    {
        // Handlers are detached first so that deleting a socket below cannot run the disconnected
        // handler against a relay being destroyed.
        for (const auto& socket : sockets_)
            if (socket) socket->disconnect(this);
        members_.clear();
        // The relay owns the connections it accepted.
        for (const auto& socket : sockets_) delete socket.data();
    }
    QString url() const { return QStringLiteral("ws://127.0.0.1:%1").arg(server_.serverPort()); }

    // Every binary message a client sent, and the count per identity.
    QByteArray received;
    // Keyed by the sender's identity, so two members joined with the same identity share one
    // count.
    std::map<QString, int> framesFrom;
    // Rewrites a frame on its way (tests of damaged frames); null: as sent.
    std::function<QByteArray(const QByteArray&)> tamper;

    // Closes every socket whose member has this identity. Sockets are gathered first so the map is
    // not walked while closing may lead the disconnected handler to erase from it.
    void kick(const QString& identity)
    {
        std::vector<QWebSocket*> kicked;
        for (auto& [socket, member] : members_)
            if (member.identity == identity) kicked.push_back(socket);
        for (auto* socket : kicked) socket->close();
    }

private:
    using Json = nlohmann::ordered_json;
    // One joined socket. The relay hands out pid, identity and name come from the token, and
    // tracks holds the published track objects that later joiners see in their snapshot.
    struct Member {
        quint32 pid = 0;
        QString identity;
        QString name;
        Json tracks = Json::array();
    };

    void send(QWebSocket* to, const Json& message) { to->sendTextMessage(QString::fromStdString(message.dump())); }
    // Runs fn for each joined socket except from. Sockets that have not joined are not in members_
    // and get nothing.
    void others(QWebSocket* from, const std::function<void(QWebSocket*)>& fn)
    {
        for (auto& [socket, member] : members_)
            if (socket != from) fn(socket);
    }

    void accept(QWebSocket* socket)
    {
        sockets_.emplace_back(socket);
        QObject::connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString& text) {
            const Json m = Json::parse(text.toStdString(), nullptr, false);
            const std::string type = m.value("type", "");
            if (type == "join") {
                // A token such as "alice|Alice" gives identity alice and name Alice. A token with
                // more than one '|' is refused below, and so is one with none unless it is read as
                // claims.
                QStringList parts = QString::fromStdString(m.value("token", "")).split('|');
                // A service token: its claims name the participant (unchecked here).
                const QStringList jwt = parts.value(0).split('.');
                // Only a token with no '|' and three dot-separated pieces is read as claims. Its
                // middle piece is base64url JSON whose sub and name replace the two parts.
                if (parts.size() == 1 && jwt.size() == 3) {
                    const Json claims = Json::parse(
                        QByteArray::fromBase64(jwt[1].toLatin1(), QByteArray::Base64UrlEncoding).toStdString(), nullptr,
                        false);
                    if (claims.is_object())
                        parts = {QString::fromStdString(claims.value("sub", "")),
                                 QString::fromStdString(claims.value("name", ""))};
                }
                if (parts.size() != 2) {
                    send(socket, Json{{"type", "error"}, {"message", "That voice token isn't valid"}});
                    socket->close();
                    return;
                }
                // The snapshot is built before the newcomer is stored, so the joined reply lists
                // only those already in the room.
                Json participants = Json::array();
                for (auto& [s, member] : members_)
                    participants.push_back(Json{{"pid", member.pid},
                                                {"identity", member.identity.toStdString()},
                                                {"name", member.name.toStdString()},
                                                {"tracks", member.tracks}});
                // Pids start at 1 and grow with each join; they are not reused within one relay.
                Member me{++lastPid_, parts[0], parts[1]};
                send(socket, Json{{"type", "joined"},
                                  {"pid", me.pid},
                                  {"identity", me.identity.toStdString()},
                                  {"participants", participants}});
                others(socket, [&](QWebSocket* o) {
                    send(o, Json{{"type", "participant_joined"},
                                 {"pid", me.pid},
                                 {"identity", me.identity.toStdString()},
                                 {"name", me.name.toStdString()}});
                });
                // Stored last. Until a socket has joined, the branch below drops every other
                // message from it.
                members_[socket] = me;
                return;
            }
            auto it = members_.find(socket);
            if (it == members_.end()) return;
            Member& me = it->second;
            if (type == "publish") {
                // A published track starts unmuted. The event sent to the others is this object
                // plus type and pid.
                Json track{{"track", m["track"]}, {"kind", m["kind"]}, {"source", m["source"]}, {"muted", false}};
                me.tracks.push_back(track);
                Json event = track;
                event["type"] = "track_published";
                event["pid"] = me.pid;
                others(socket, [&](QWebSocket* o) { send(o, event); });
            } else if (type == "unpublish") {
                auto& tracks = me.tracks;
                // Only the first track with that id is removed, yet the unpublish event goes out
                // even when none matched.
                for (auto t = tracks.begin(); t != tracks.end(); ++t)
                    if ((*t)["track"] == m["track"]) {
                        tracks.erase(t);
                        break;
                    }
                others(socket, [&](QWebSocket* o) {
                    send(o, Json{{"type", "track_unpublished"}, {"pid", me.pid}, {"track", m["track"]}});
                });
            } else if (type == "mute") {
                // Every matching track takes the new muted value.
                for (auto& t : me.tracks)
                    if (t["track"] == m["track"]) t["muted"] = m["muted"];
                others(socket, [&](QWebSocket* o) {
                    send(o,
                         Json{{"type", "track_muted"}, {"pid", me.pid}, {"track", m["track"]}, {"muted", m["muted"]}});
                });
            }
        });
        QObject::connect(socket, &QWebSocket::binaryMessageReceived, this, [this, socket](const QByteArray& data) {
            auto it = members_.find(socket);
            // Binary data from sockets that have not joined, and messages under two bytes, are
            // neither logged nor forwarded.
            if (it == members_.end() || data.size() < 2) return;
            received.append(data);
            ++framesFrom[it->second.identity];
            QByteArray out(4, 0);
            // Big-endian pid header: pid 3 gives bytes 00 00 00 03, then the payload.
            for (int i = 0; i < 4; ++i) out[i] = char(it->second.pid >> (24 - 8 * i));
            // tamper changes only the forwarded copy; received keeps the bytes as sent.
            out.append(tamper ? tamper(data) : data);
            others(socket, [&](QWebSocket* o) { o->sendBinaryMessage(out); });
        });
        QObject::connect(socket, &QWebSocket::disconnected, this, [this, socket] {
            auto it = members_.find(socket);
            if (it != members_.end()) {
                const quint32 pid = it->second.pid;
                // Erased before notifying, so the leaver is not among the recipients of
                // participant_left.
                members_.erase(it);
                for (auto& [o, member] : members_) send(o, Json{{"type", "participant_left"}, {"pid", pid}});
            }
            // Each accepted socket is freed here when it disconnects, joined or not. Because
            // sockets_ holds QPointers, the destructor skips these.
            socket->deleteLater();
        });
    }

    QWebSocketServer server_;
    std::map<QWebSocket*, Member> members_;
    // Every socket ever accepted, as guarded pointers that become null once the socket is deleted.
    std::vector<QPointer<QWebSocket>> sockets_;
    quint32 lastPid_ = 0;
};

}  // namespace velmarth::media::testing
