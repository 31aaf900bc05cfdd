#include "e2ee/vault_store.h"

#include <stdexcept>

namespace velmarth {

std::shared_ptr<VaultStore> createVaultStore(std::shared_ptr<SecureStore>, std::shared_ptr<Clock>, QString)
{
    throw std::logic_error("not built yet");
}

} // namespace velmarth
