#pragma once
// This device's MLS client: its signing key, its identity and credential,
// and the store that holds every group it belongs to. Nothing of a group is
// kept here between operations; the store is the whole mutable state.
#include "velmarth/crypto/device_error.h"
#include "velmarth/crypto/signer.h"

#include "mls/bytes.h"
#include "mls/store.h"

#include <memory>

namespace velmarth::crypto {

// The engine's provider: the device's store and its cryptographic back end.
class Provider {
public:
    // Seeds the back end's generator from the OS random source; throws
    // RandomSourceFailure when that source fails.
    static std::unique_ptr<Provider> make();

    mls::MemoryStore& store() { return store_; }
    const mls::MemoryStore& store() const { return store_; }

private:
    Provider() = default;
    mls::MemoryStore store_;
};

// MLS basic credential (credential type 1).
struct Credential {
    static constexpr uint16_t kBasic = 1;
    mls::Bytes identity;
};

class MlsDevice {
public:
    static Result<std::unique_ptr<MlsDevice>> create(mls::ByteView identity);
    static std::unique_ptr<MlsDevice> from_parts(std::unique_ptr<Provider> provider, Signer signer,
                                                 mls::ByteView identity);

    const mls::Bytes& identity() const { return credential_.identity; }
    const Signer& signer() const { return signer_; }
    const Credential& credential() const { return credential_; }
    const mls::Bytes& signature_key() const { return signature_key_; }
    mls::MemoryStore& store() const { return provider_->store(); }

private:
    MlsDevice(std::unique_ptr<Provider> provider, Signer signer, Credential credential, mls::Bytes signature_key)
        : provider_(std::move(provider)), signer_(std::move(signer)), credential_(std::move(credential)),
          signature_key_(std::move(signature_key))
    {
    }

    std::unique_ptr<Provider> provider_;
    Signer signer_;
    Credential credential_;
    mls::Bytes signature_key_;
};

} // namespace velmarth::crypto
