#include "crypto_device.h"

#include "device_state.h"
#include "utf8.h"

#include <limits>

namespace velmarth::native {

OpResult<DeviceShare> CryptoDevice::create(const std::string& identity)
{
    auto made = crypto::MlsDevice::create({reinterpret_cast<const uint8_t*>(identity.data()), identity.size()});
    if (!made) return ErrorValue::from(made.error());
    return std::make_shared<CryptoDevice>(made.take());
}

OpResult<DeviceShare> CryptoDevice::import(mls::ByteView state)
{
    auto made = import_state(state);
    if (!made) return ErrorValue::from(made.error());
    return std::make_shared<CryptoDevice>(made.take());
}

mls::Bytes CryptoDevice::export_state() const { return native::export_state(*device_); }

std::string CryptoDevice::identity() const { return utf8_lossy(device_->identity()); }

OpResult<uint32_t> epoch_to_u32(uint64_t epoch)
{
    if (epoch > std::numeric_limits<uint32_t>::max()) return ErrorValue::epoch_conversion();
    return static_cast<uint32_t>(epoch);
}

uint32_t epoch_saturating(uint64_t epoch)
{
    return epoch > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                        : static_cast<uint32_t>(epoch);
}

} // namespace velmarth::native
