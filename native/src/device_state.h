#pragma once
// Device state, version 1: the whole device as one byte string.
//   0x01 | u64 identity length | identity | u64 public key length | public key
//   | u64 entry count | entries: u64 key length, key, u64 value length, value
// Lengths and counts are big-endian; entries stand in ascending key order.
// It holds private keys in clear and is only ever stored sealed.
#include "velmarth/crypto/device_error.h"
#include "velmarth/crypto/mls_device.h"

#include "mls/bytes.h"

#include <memory>

namespace velmarth::native {

inline constexpr uint8_t kStateVersion = 1;

mls::Bytes export_state(const crypto::MlsDevice& device);
// Invalid-input errors for malformed states; throws RandomSourceFailure when
// the new provider cannot be seeded.
crypto::Result<std::unique_ptr<crypto::MlsDevice>> import_state(mls::ByteView state);

}  // namespace velmarth::native
