#pragma once
// The operation layer: a device as the bridge sees it, and the conversions
// between wire values and the device core's values.
#include "error_value.h"

#include "velmarth/crypto/mls_device.h"

#include <memory>
#include <shared_mutex>
#include <string>
#include <variant>

namespace velmarth::native {

template <class T>
using OpResult = std::variant<T, ErrorValue>;

// One device behind its own reader-writer lock. Every operation takes the
// lock shared; nothing takes it exclusively.
class CryptoDevice {
public:
    static constexpr int32_t kSizeHint = 576;

    explicit CryptoDevice(std::unique_ptr<crypto::MlsDevice> device) : device_(std::move(device)) {}

    static OpResult<std::shared_ptr<CryptoDevice>> create(const std::string& identity);
    static OpResult<std::shared_ptr<CryptoDevice>> import(mls::ByteView state);

    mls::Bytes export_state() const;
    // The identity as text, invalid sequences replaced.
    std::string identity() const;

    std::shared_mutex& lock() const { return lock_; }
    crypto::MlsDevice& core() const { return *device_; }

private:
    mutable std::shared_mutex lock_;
    std::unique_ptr<crypto::MlsDevice> device_;
};

using DeviceShare = std::shared_ptr<CryptoDevice>;

// The 64-bit epoch as u32, or the conversion error when it does not fit.
OpResult<uint32_t> epoch_to_u32(uint64_t epoch);
// The 64-bit epoch as u32, saturating.
uint32_t epoch_saturating(uint64_t epoch);

} // namespace velmarth::native
