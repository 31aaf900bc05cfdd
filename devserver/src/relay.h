#pragma once
// The media relay at media/relay_protocol.h's path: one WebSocket per call
// participant. It checks the voice token on "join", announces joins, leaves
// and publications to the room, and forwards each frame to the other
// participants of the room without reading it. Joins and leaves are the
// service's voice state. Nothing of it is persisted.
#include <QObject>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

namespace velmarth::devserver {

class Service;

class Relay : public QObject {
    Q_OBJECT
public:
    // The service must outlive the relay. Participants are pinged so that
    // one silent for `silenceMs` can be taken for gone.
    Relay(Service& service, int silenceMs, QObject* parent = nullptr);
    ~Relay() override;

    // Takes over a TCP socket whose unread bytes are the upgrade request.
    void take(QTcpSocket* socket);
    // Sends away everyone who may no longer be in their room: the channel
    // or the membership is gone. Run after each change of the service.
    void recheck();
    void closeAll();

    // For tests and the README's promises.
    int participantsIn(const std::string& channelId) const;
    // Bytes waiting to go out to that identity's socket; -1 when not joined.
    int64_t unsentBytesOf(const std::string& identity) const;
    int64_t framesDroppedFor(const std::string& identity) const;

private:
    struct Track {
        int id = 0;
        std::string kind, source;
        bool muted = false;
    };
    struct Peer {
        QWebSocket* ws = nullptr;
        bool joined = false;
        bool gone = false;  // refused, left or disconnected: no more traffic
        uint32_t pid = 0;
        std::string identity, name, userId, deviceId, serverId, channelId;
        std::vector<Track> tracks;  // publication order
        double allowance = 0;       // frames that may come now
        std::chrono::steady_clock::time_point lastRefill;
        std::chrono::steady_clock::time_point lastHeard;
        int64_t dropped = 0;  // frames not sent to this peer (too far behind)
    };

    void onConnection();
    void pingOrDrop();
    void onText(Peer& peer, const QString& text);
    void onBinary(Peer& peer, const QByteArray& message);
    void onJoin(Peer& peer, const std::string& token);
    // Sends the error and closes; the peer leaves its room at once.
    void refuse(Peer& peer, const std::string& message);
    void leave(Peer& peer);
    bool withinRate(Peer& peer);
    void sendToOthers(const Peer& from, const std::string& text);
    // Rewrites the peer's seat in the channel's voice list and announces it.
    void updateSeat(const Peer& peer, bool present);
    std::vector<Peer*> roomOf(const std::string& channelId) const;
    Peer* find(QWebSocket* ws) const;

    Service& service_;
    QWebSocketServer* server_;
    std::chrono::milliseconds silence_;
    std::map<QWebSocket*, std::unique_ptr<Peer>> peers_;
    std::map<std::string, std::vector<Peer*>> rooms_;  // by channel id, join order
    std::map<std::string, uint32_t> lastPid_;          // by channel id; pids are never reused
};

}  // namespace velmarth::devserver
