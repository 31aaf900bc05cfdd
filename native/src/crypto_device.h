#pragma once
// The operation layer: a device as the bridge sees it, and the conversions
// between wire values and the device core's values.
#include "error_value.h"

#include "velmarth/crypto/mls_device.h"

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

namespace velmarth::native {

template <class T>
using OpResult = std::variant<T, ErrorValue>;

// The wire form of a commit this device made.
struct CommitOut {
    mls::Bytes commit;
    std::optional<mls::Bytes> welcome;
    uint32_t epoch = 0;
};

// The wire form of a processed message.
struct Processed {
    std::string kind;
    std::string sender;
    mls::Bytes data;
    std::vector<std::string> added;
    std::vector<std::string> removed;
    bool selfRemoved = false;
    uint32_t epoch = 0;
};

// One device behind its own reader-writer lock. Every operation takes the
// lock shared; nothing takes it exclusively.
class CryptoDevice {
public:
    static constexpr int32_t kSizeHint = 576;

    explicit CryptoDevice(std::unique_ptr<crypto::MlsDevice> device) : device_(std::move(device)) {}

    static OpResult<std::shared_ptr<CryptoDevice>> create(const std::string& identity);
    static OpResult<std::shared_ptr<CryptoDevice>> import(mls::ByteView state);

    OpResult<CommitOut> add_members(mls::ByteView group_id, const std::vector<mls::Bytes>& key_packages) const;
    OpResult<CommitOut> remove_members(mls::ByteView group_id, const std::vector<std::string>& identities) const;
    OpResult<CommitOut> join_external(mls::ByteView group_info) const;
    OpResult<std::monostate> confirm_commit(mls::ByteView group_id) const;
    OpResult<std::monostate> create_group(mls::ByteView group_id) const;
    OpResult<std::monostate> delete_group(mls::ByteView group_id) const;
    OpResult<std::monostate> discard_commit(mls::ByteView group_id) const;
    OpResult<mls::Bytes> encrypt(mls::ByteView group_id, mls::ByteView plaintext) const;
    OpResult<mls::Bytes> export_secret(mls::ByteView group_id, const std::string& label, mls::ByteView context,
                                       uint32_t length) const;
    OpResult<mls::Bytes> group_info(mls::ByteView group_id) const;
    OpResult<uint32_t> epoch(mls::ByteView group_id) const;
    OpResult<std::vector<std::string>> members(mls::ByteView group_id) const;
    OpResult<std::string> join(mls::ByteView welcome) const;
    OpResult<Processed> process(mls::ByteView group_id, mls::ByteView message) const;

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

}  // namespace velmarth::native
