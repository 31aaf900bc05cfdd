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
    // secure store has no key for the file: the file is then set aside). A
    // file that does not open under the key, beside one set aside earlier
    // that does, is moved aside in its turn and the earlier one is put back
    // and answered. A secure store that cannot be read throws
    // SecureStoreUnavailable and sets nothing aside.
    virtual QCoro::Task<std::optional<QByteArray>> load(QString userId) = 0;
    // Completes when the bytes are on disk; the old file stays intact until
    // the final rename.
    virtual QCoro::Task<void> save(QString userId, QByteArray plaintext) = 0;
};

// The file store: <folder>/vault/<user id>.bin, key "vault-key-<user id>".
// An empty folder means the app data location of the platform.
//
// All stores of the process take turns on a user's file, so a load waits for
// the writes queued before it. The store that loaded a file last owns it: a
// store of an earlier sign-in can no longer write the file, also once the
// later one is gone (its older state would roll the device back).
//
// While the secure store keeps keys for this run only, the state stays in
// memory too: the folder is left alone, and a file already there (whose key
// the run cannot reach) is neither set aside nor replaced; loading it throws
// SecureStoreUnavailable.
std::shared_ptr<VaultStore> createVaultStore(std::shared_ptr<SecureStore> secureStore, std::shared_ptr<Clock> clock,
                                             QString folder = {});

}  // namespace velmarth
