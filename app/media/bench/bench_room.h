#pragma once
// The benches' participants meet in an encrypted room of the test relay,
// every one of them holding the same key.

#include "network_media.h"

#include "run_task.h"

#include <QStringList>

namespace velmarth::media::bench {

inline std::shared_ptr<NetworkRoom> joinRoom(NetworkMediaClient& client, const QString& identity,
                                             const QStringList& everyone, const QString& url)
{
    const QString key = QStringLiteral("YmVuY2ggY2FsbCBrZXksIHRoaXJ0eS10d28gYnl0ZXMh");
    auto keys = velmarth::testing::runTask(client.createKeyProvider({}));
    for (const auto& who : everyone) velmarth::testing::runTask(keys->setKey(who, key, 0));
    velmarth::testing::runTask(keys->setKeyIndex(identity, 0));
    RoomOptions options;
    options.encryption = EncryptionType::gcm;
    options.keyProvider = keys;
    auto room = std::dynamic_pointer_cast<NetworkRoom>(client.createRoom(options));
    velmarth::testing::runTask(room->connect(url, identity + "|" + identity));
    return room;
}

}  // namespace velmarth::media::bench
