#pragma once
// Pieces shared by the sending, administration and presence tests: a vault
// kept in memory and a device whose state is set up by hand.

#include "mls_e2ee.h"
#include "crypto_lib_loader.h"

#include "api.h"
#include "crypto_lib.h"
#include "clock.h"
#include "run_task.h"

#include <QNetworkAccessManager>

#include <map>
#include <memory>

namespace velmarth::testing {

class MemoryVault final : public VaultStore {
public:
    QCoro::Task<std::optional<QByteArray>> load(QString userId) override
    {
        auto it = files.find(userId);
        if (it == files.end()) co_return std::nullopt;
        co_return it->second;
    }
    QCoro::Task<void> save(QString userId, QByteArray plaintext) override
    {
        files[userId] = plaintext;
        ++saves;
        co_return;
    }

    std::map<QString, QByteArray> files;
    int saves = 0;
};

// The sentence of the E2eeException a call fails with.
template <typename F>
QString e2eeFailureOf(F&& call)
{
    try {
        call();
    } catch (const E2eeException& e) {
        return e.message();
    }
    return QStringLiteral("<no E2eeException>");
}

// An E2ee of one user against a service at `origin`, not started.
struct Device {
    explicit Device(const QString& origin, User who = {QStringLiteral("u1"), QStringLiteral("ann"), false})
        : api(http, origin, {}), user(std::move(who))
    {
        e2ee = std::make_shared<MlsE2ee>(api, QString::fromLatin1(MlsE2ee::kDeviceName), vault, user, clock);
    }

    // A device that holds `serverId` by a group of its own, without asking
    // any service: id `deviceId`, identity user id + "/" + device id.
    void holdAlone(const QString& serverId, const QString& deviceId = QStringLiteral("d1"))
    {
        e2ee->_deviceId = deviceId;
        api.deviceId = deviceId;
        e2ee->_device.emplace(CryptoDevice::create(user.id + u'/' + deviceId));
        e2ee->_device->createGroup(serverId);
        e2ee->_histories[serverId] = MlsE2ee::ServerHistory{};
    }

    MlsE2ee* operator->() const { return e2ee.get(); }

    QNetworkAccessManager http;
    ApiClient api;
    User user;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
    std::shared_ptr<MlsE2ee> e2ee;
};

}  // namespace velmarth::testing
