#include "velmarth/crypto/mls_device.h"

#include "velmarth/crypto/os_random.h"

#include <openssl/rand.h>

#include <array>

namespace velmarth::crypto {

std::unique_ptr<Provider> Provider::make()
{
    std::array<uint8_t, 32> seed{};
    os_random(seed.data(), seed.size());
    RAND_seed(seed.data(), static_cast<int>(seed.size()));
    mls::cleanse(seed.data(), seed.size());
    return std::unique_ptr<Provider>(new Provider());
}

Result<std::unique_ptr<MlsDevice>> MlsDevice::create(mls::ByteView identity)
{
    if (identity.empty()) return DeviceError::invalid("identity is empty");
    auto provider = Provider::make();
    Signer signer;
    try {
        signer = Signer::generate();
        store_signer(provider->store(), signer);
    } catch (const mls::Error& e) {
        return DeviceError::from_mls(e);
    }
    return from_parts(std::move(provider), std::move(signer), identity);
}

std::unique_ptr<MlsDevice> MlsDevice::from_parts(std::unique_ptr<Provider> provider, Signer signer,
                                                 mls::ByteView identity)
{
    Credential credential{mls::to_bytes(identity)};
    mls::Bytes signature_key = signer.public_key;
    return std::unique_ptr<MlsDevice>(
        new MlsDevice(std::move(provider), std::move(signer), std::move(credential), std::move(signature_key)));
}

} // namespace velmarth::crypto
