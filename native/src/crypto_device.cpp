/*
 * Adapts the core MLS device to the bridge. Each method forwards to the core and turns its Result
 * into either the value or an ErrorValue made from the core's error. On the way, 64-bit epochs are
 * narrowed to 32 bits, identities are turned into text, and processed outcomes are flattened into
 * the Processed struct. Create and import give back shared devices, so a handle table and a
 * running operation can hold the same device.
 */
#include "crypto_device.h"

#include "device_state.h"
#include "velmarth/crypto/utf8.h"

#include <limits>

namespace velmarth::native {

OpResult<DeviceShare> CryptoDevice::create(const std::string& identity)
{
    // The identity's bytes go to the core as they are, with no UTF-8 check.
    auto made = crypto::MlsDevice::create({reinterpret_cast<const uint8_t*>(identity.data()), identity.size()});
    if (!made) return ErrorValue::from(made.error());
    return std::make_shared<CryptoDevice>(made.take());
}

OpResult<DeviceShare> CryptoDevice::import(mls::ByteView state)
{
    // Import_state parses the versioned byte string. A malformed state comes back as an ErrorValue
    // carrying the core's invalid-input message.
    auto made = import_state(state);
    if (!made) return ErrorValue::from(made.error());
    return std::make_shared<CryptoDevice>(made.take());
}

namespace {

// Keeps the order of the input. Invalid UTF-8 is replaced rather than rejected.
std::vector<std::string> lossy_all(const std::vector<mls::Bytes>& identities)
{
    std::vector<std::string> out;
    out.reserve(identities.size());
    for (const auto& identity : identities) out.push_back(crypto::utf8_lossy(identity));
    return out;
}

// An operation with no value succeeds with std::monostate.
OpResult<std::monostate> unit_from(const crypto::Status& status)
{
    if (!status) return ErrorValue::from(status.error());
    return std::monostate{};
}

template <class T>
OpResult<T> pass(crypto::Result<T> result)
{
    if (!result) return ErrorValue::from(result.error());
    return result.take();
}

// The core's work stays done when the epoch does not fit: the commit stays
// pending, the joined group stays in the device.
OpResult<CommitOut> commit_out_from(crypto::Result<crypto::CommitOut> result)
{
    if (!result) return ErrorValue::from(result.error());
    auto narrowed = epoch_to_u32(result.value().epoch);
    if (auto* err = std::get_if<ErrorValue>(&narrowed)) return *err;
    // The welcome is passed through as optional. An epoch of 5 becomes 5 here, while one of 2^32
    // has already returned the conversion error above.
    return CommitOut{std::move(result.value().commit), std::move(result.value().welcome), std::get<uint32_t>(narrowed)};
}

}  // namespace

OpResult<CommitOut> CryptoDevice::add_members(mls::ByteView group_id, const std::vector<mls::Bytes>& key_packages) const
{
    return commit_out_from(device_->add_members(group_id, key_packages));
}

OpResult<CommitOut> CryptoDevice::remove_members(mls::ByteView group_id,
                                                 const std::vector<std::string>& identities) const
{
    return commit_out_from(device_->remove_members(group_id, identities));
}

OpResult<CommitOut> CryptoDevice::join_external(mls::ByteView group_info) const
{
    return commit_out_from(device_->join_external(group_info));
}

// The group operations with no value all forward the group id unchanged and give back monostate on
// success.
OpResult<std::monostate> CryptoDevice::confirm_commit(mls::ByteView group_id) const
{
    return unit_from(device_->confirm_commit(group_id));
}

OpResult<std::monostate> CryptoDevice::create_group(mls::ByteView group_id) const
{
    return unit_from(device_->create_group(group_id));
}

OpResult<std::monostate> CryptoDevice::delete_group(mls::ByteView group_id) const
{
    return unit_from(device_->delete_group(group_id));
}

OpResult<std::monostate> CryptoDevice::discard_commit(mls::ByteView group_id) const
{
    return unit_from(device_->discard_commit(group_id));
}

OpResult<mls::Bytes> CryptoDevice::encrypt(mls::ByteView group_id, mls::ByteView plaintext) const
{
    return pass(device_->encrypt(group_id, plaintext));
}

OpResult<mls::Bytes> CryptoDevice::export_secret(mls::ByteView group_id, const std::string& label,
                                                 mls::ByteView context, uint32_t length) const
{
    return pass(device_->export_secret(group_id, label, context, length));
}

OpResult<mls::Bytes> CryptoDevice::group_info(mls::ByteView group_id) const
{
    return pass(device_->group_info(group_id));
}

// Unlike process, this reports an epoch above 4294967295 as an error rather than clamping it.
OpResult<uint32_t> CryptoDevice::epoch(mls::ByteView group_id) const
{
    auto epoch = device_->epoch(group_id);
    if (!epoch) return ErrorValue::from(epoch.error());
    return epoch_to_u32(epoch.value());
}

OpResult<std::vector<std::string>> CryptoDevice::members(mls::ByteView group_id) const
{
    auto members = device_->members(group_id);
    if (!members) return ErrorValue::from(members.error());
    return lossy_all(members.value());
}

// The bytes that join returns must be valid UTF-8. Invalid bytes fail the call with the checker's
// message and are not replaced, unlike members and identity.
OpResult<std::string> CryptoDevice::join(mls::ByteView welcome) const
{
    auto joined = device_->join(welcome);
    if (!joined) return ErrorValue::from(joined.error());
    const auto check = crypto::utf8_check(joined.value());
    if (!check.ok) return ErrorValue::from_text(check.message());
    return std::string(joined.value().begin(), joined.value().end());
}

OpResult<Processed> CryptoDevice::process(mls::ByteView group_id, mls::ByteView message) const
{
    auto outcome = device_->process(group_id, message);
    if (!outcome) return ErrorValue::from(outcome.error());
    auto& o = outcome.value();
    Processed p;
    // Each kind fills only its own fields. An ignored message carries just its kind, and
    // everything else keeps its default.
    switch (o.kind) {
    case crypto::Processed::Kind::application:
        p.kind = "application";
        p.sender = crypto::utf8_lossy(o.sender);
        p.data = std::move(o.data);
        break;
    case crypto::Processed::Kind::commit:
        p.kind = "commit";
        p.sender = crypto::utf8_lossy(o.sender);
        p.added = lossy_all(o.added);
        p.removed = lossy_all(o.removed);
        // The commit's epoch saturates, so processing never fails on size. For example, 2^32 + 7
        // is reported as 4294967295.
        p.selfRemoved = o.self_removed;
        p.epoch = epoch_saturating(o.epoch);
        break;
    case crypto::Processed::Kind::ignored:
        p.kind = "ignored";
        break;
    }
    return p;
}

// Reads the core device directly and takes no lock here.
mls::Bytes CryptoDevice::export_state() const { return native::export_state(*device_); }

std::string CryptoDevice::identity() const { return crypto::utf8_lossy(device_->identity()); }

// The largest epoch that passes is 4294967295. 4294967296 gives the conversion error.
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

}  // namespace velmarth::native
