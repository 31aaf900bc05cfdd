#pragma once

// What a voice call needs of the encryption layer: the frame keys exported
// from the server's group.

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>

namespace velmarth {

// A group epoch and the 32-byte voice secret of one channel in it.
struct VoiceKey {
    int64_t epoch = 0;
    QByteArray key;
};

class VoiceKeys {
public:
    virtual ~VoiceKeys() = default;
    // The key of the newest epoch this device reaches.
    virtual QCoro::Task<VoiceKey> voiceKey(QString serverId, QString channelId) = 0;
    // The group epoch of a held server, or -1.
    virtual int64_t epochOf(const QString& serverId) const = 0;
};

}  // namespace velmarth
