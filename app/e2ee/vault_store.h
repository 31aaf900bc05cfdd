#pragma once
// Where a user's encryption state survives restarts: one sealed file per
// user, its key in the OS secure store.

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <optional>

namespace velmarth {

class SecureStore;
class Clock;

class VaultStore {
public:
    virtual ~VaultStore() = default;
    // The plaintext state of the user, or none on a first start (or when the
    // file's key is gone: the file is then set aside).
    virtual QCoro::Task<std::optional<QByteArray>> load(QString userId) = 0;
    // Completes when the bytes are on disk; the old file stays intact until
    // the final rename.
    virtual QCoro::Task<void> save(QString userId, QByteArray plaintext) = 0;
};

// The file store: <folder>/vault/<user id>.bin, key "vault-key-<user id>".
// An empty folder means the app data location of the platform.
std::shared_ptr<VaultStore> createVaultStore(std::shared_ptr<SecureStore> secureStore,
                                             std::shared_ptr<Clock> clock, QString folder = {});

} // namespace velmarth
