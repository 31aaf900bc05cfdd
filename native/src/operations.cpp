#include "operations.h"

#include "buffers.h"
#include "crypto_device.h"
#include "handle_table.h"
#include "vault.h"

#include <mutex>
#include <shared_mutex>
#include <string>

namespace velmarth::native {

void Call::finish_arguments()
{
    if (int64_t(args.position()) != int64_t(data_len_)) throw BreakOff("argument buffer holds bytes left over");
    free_buffer();
}

void Call::free_buffer()
{
    if (buffer_ != nullptr) buffer_free(buffer_, allocated_);
    buffer_ = nullptr;
}

namespace {

// The device named by a handle argument, with the reference the app
// retained for this call; both go when the call ends, however it ends.
class DeviceArg {
public:
    explicit DeviceArg(ArgReader& args) : handle_(args.read_handle())
    {
        device_ = HandleTable::instance().lookup(handle_);
        if (!device_) throw BreakOff("handle " + std::to_string(handle_) + " names no live device");
    }
    ~DeviceArg()
    {
        // Lenient: the app may already have released the call's reference.
        HandleTable::instance().release(handle_);
        device_.reset();
    }
    DeviceArg(const DeviceArg&) = delete;
    DeviceArg& operator=(const DeviceArg&) = delete;

    CryptoDevice& operator*() const { return *device_; }
    CryptoDevice* operator->() const { return device_.get(); }

private:
    uint64_t handle_;
    DeviceShare device_;
};

std::vector<uint8_t> error_envelope(const ErrorValue& error)
{
    ResultWriter w(kError);
    w.text(error.render());
    return std::move(w.data());
}

std::vector<uint8_t> bytes_ok(mls::ByteView v)
{
    ResultWriter w(kSuccess);
    w.bytes(v);
    return std::move(w.data());
}

std::vector<uint8_t> text_ok(const std::string& v)
{
    ResultWriter w(kSuccess);
    w.text(v);
    return std::move(w.data());
}

// A new device goes into the table; the app's new handle object owns the
// entry's one reference.
std::vector<uint8_t> encode_device_handle(const OpResult<DeviceShare>& made)
{
    if (auto* err = std::get_if<ErrorValue>(&made)) return error_envelope(*err);
    const uint64_t handle = HandleTable::instance().insert(std::get<DeviceShare>(made));
    ResultWriter w(kSuccess);
    w.u64(handle);
    w.i32(CryptoDevice::kSizeHint);
    return std::move(w.data());
}

std::vector<uint8_t> vault_envelope(const vault::Outcome& outcome)
{
    if (auto* err = std::get_if<std::string>(&outcome)) return error_envelope(ErrorValue::from_text(*err));
    return bytes_ok(std::get<mls::Bytes>(outcome));
}

std::vector<uint8_t> unit_envelope(const OpResult<std::monostate>& r)
{
    if (auto* err = std::get_if<ErrorValue>(&r)) return error_envelope(*err);
    ResultWriter w(kSuccess);
    return std::move(w.data());
}

std::vector<uint8_t> bytes_envelope(const OpResult<mls::Bytes>& r)
{
    if (auto* err = std::get_if<ErrorValue>(&r)) return error_envelope(*err);
    return bytes_ok(std::get<mls::Bytes>(r));
}

std::vector<uint8_t> encode_commit_out(const OpResult<CommitOut>& r)
{
    if (auto* err = std::get_if<ErrorValue>(&r)) return error_envelope(*err);
    const auto& out = std::get<CommitOut>(r);
    ResultWriter w(kSuccess);
    w.bytes(out.commit);
    w.boolean(out.welcome.has_value());
    if (out.welcome) w.bytes(*out.welcome);
    w.u32(out.epoch);
    return std::move(w.data());
}

std::vector<uint8_t> encode_processed(const OpResult<Processed>& r)
{
    if (auto* err = std::get_if<ErrorValue>(&r)) return error_envelope(*err);
    const auto& p = std::get<Processed>(r);
    ResultWriter w(kSuccess);
    w.text(p.kind);
    w.text(p.sender);
    w.bytes(p.data);
    w.text_list(p.added);
    w.text_list(p.removed);
    w.boolean(p.selfRemoved);
    w.u32(p.epoch);
    return std::move(w.data());
}

mls::Bytes group_id_bytes(const std::string& text) { return mls::to_bytes(std::string_view(text)); }

std::vector<uint8_t> wire_CryptoDevice_add_members(Call& call)
{
    DeviceArg device(call.args);
    auto group_id = group_id_bytes(call.args.decode_text());
    auto key_packages = call.args.decode_bytes_list();
    call.finish_arguments();
    std::shared_lock lock(device->lock());
    auto out = device->add_members(group_id, key_packages);
    lock.unlock();
    return encode_commit_out(out);
}

// The operations whose only argument after the handle is a group id.
template <class R, R (CryptoDevice::*Op)(mls::ByteView) const, std::vector<uint8_t> (*Encode)(const R&)>
std::vector<uint8_t> wire_group_op(Call& call)
{
    DeviceArg device(call.args);
    auto group_id = group_id_bytes(call.args.decode_text());
    call.finish_arguments();
    std::shared_lock lock(device->lock());
    auto out = ((*device).*Op)(group_id);
    lock.unlock();
    return Encode(out);
}

std::vector<uint8_t> u32_envelope(const OpResult<uint32_t>& r)
{
    if (auto* err = std::get_if<ErrorValue>(&r)) return error_envelope(*err);
    ResultWriter w(kSuccess);
    w.u32(std::get<uint32_t>(r));
    return std::move(w.data());
}

std::vector<uint8_t> text_list_envelope(const OpResult<std::vector<std::string>>& r)
{
    if (auto* err = std::get_if<ErrorValue>(&r)) return error_envelope(*err);
    ResultWriter w(kSuccess);
    w.text_list(std::get<std::vector<std::string>>(r));
    return std::move(w.data());
}

std::vector<uint8_t> text_envelope(const OpResult<std::string>& r)
{
    if (auto* err = std::get_if<ErrorValue>(&r)) return error_envelope(*err);
    return text_ok(std::get<std::string>(r));
}

std::vector<uint8_t> wire_create(Call& call)
{
    auto identity = call.args.decode_text();
    call.finish_arguments();
    return encode_device_handle(CryptoDevice::create(identity));
}

std::vector<uint8_t> wire_CryptoDevice_encrypt(Call& call)
{
    DeviceArg device(call.args);
    auto group_id = group_id_bytes(call.args.decode_text());
    auto plaintext = call.args.decode_bytes();
    call.finish_arguments();
    std::shared_lock lock(device->lock());
    auto out = device->encrypt(group_id, plaintext);
    lock.unlock();
    return bytes_envelope(out);
}

std::vector<uint8_t> wire_CryptoDevice_export(Call& call)
{
    DeviceArg device(call.args);
    call.finish_arguments();
    std::shared_lock lock(device->lock());
    auto state = device->export_state();
    lock.unlock();
    return bytes_ok(state);
}

std::vector<uint8_t> wire_CryptoDevice_export_secret(Call& call)
{
    DeviceArg device(call.args);
    auto group_id = group_id_bytes(call.args.decode_text());
    auto label = call.args.decode_text();
    auto context = call.args.decode_bytes();
    auto length = call.args.read_u32();
    call.finish_arguments();
    std::shared_lock lock(device->lock());
    auto out = device->export_secret(group_id, label, context, length);
    lock.unlock();
    return bytes_envelope(out);
}

std::vector<uint8_t> wire_CryptoDevice_has_group(Call& call)
{
    DeviceArg device(call.args);
    auto group_id = group_id_bytes(call.args.decode_text());
    call.finish_arguments();
    std::shared_lock lock(device->lock());
    const bool present = device->core().has_group(group_id);
    lock.unlock();
    ResultWriter w(kSuccess);
    w.boolean(present);
    return std::move(w.data());
}

std::vector<uint8_t> wire_CryptoDevice_identity(Call& call)
{
    DeviceArg device(call.args);
    call.finish_arguments();
    std::shared_lock lock(device->lock());
    auto identity = device->identity();
    lock.unlock();
    return text_ok(identity);
}

std::vector<uint8_t> wire_import(Call& call)
{
    auto state = call.args.decode_bytes();
    call.finish_arguments();
    return encode_device_handle(CryptoDevice::import(state));
}

std::vector<uint8_t> wire_CryptoDevice_join(Call& call)
{
    DeviceArg device(call.args);
    auto welcome = call.args.decode_bytes();
    call.finish_arguments();
    std::shared_lock lock(device->lock());
    auto out = device->join(welcome);
    lock.unlock();
    return text_envelope(out);
}

std::vector<uint8_t> wire_CryptoDevice_join_external(Call& call)
{
    DeviceArg device(call.args);
    auto group_info = call.args.decode_bytes();
    call.finish_arguments();
    std::shared_lock lock(device->lock());
    auto out = device->join_external(group_info);
    lock.unlock();
    return encode_commit_out(out);
}

std::vector<uint8_t> wire_CryptoDevice_new_key_packages(Call& call)
{
    DeviceArg device(call.args);
    auto count = call.args.read_u32();
    call.finish_arguments();
    std::shared_lock lock(device->lock());
    auto packages = device->core().new_key_packages(count);
    lock.unlock();
    if (!packages) return error_envelope(ErrorValue::from(packages.error()));
    ResultWriter w(kSuccess);
    w.bytes_list(packages.value());
    return std::move(w.data());
}

std::vector<uint8_t> wire_CryptoDevice_process(Call& call)
{
    DeviceArg device(call.args);
    auto group_id = group_id_bytes(call.args.decode_text());
    auto message = call.args.decode_bytes();
    call.finish_arguments();
    std::shared_lock lock(device->lock());
    auto out = device->process(group_id, message);
    lock.unlock();
    return encode_processed(out);
}

std::vector<uint8_t> wire_CryptoDevice_remove_members(Call& call)
{
    DeviceArg device(call.args);
    auto group_id = group_id_bytes(call.args.decode_text());
    auto identities = call.args.decode_text_list();
    call.finish_arguments();
    std::shared_lock lock(device->lock());
    auto out = device->remove_members(group_id, identities);
    lock.unlock();
    return encode_commit_out(out);
}

std::vector<uint8_t> wire_new_vault_key(Call& call)
{
    call.finish_arguments();
    return bytes_ok(vault::new_vault_key());
}

std::vector<uint8_t> wire_open(Call& call)
{
    auto key = call.args.decode_bytes();
    auto sealed = call.args.decode_bytes();
    call.finish_arguments();
    return vault_envelope(vault::open(key, sealed));
}

std::vector<uint8_t> wire_seal(Call& call)
{
    auto key = call.args.decode_bytes();
    auto plaintext = call.args.decode_bytes();
    call.finish_arguments();
    return vault_envelope(vault::seal(key, plaintext));
}

} // namespace

// Ids are the positions of the dispatcher names in ascending byte order:
// "CryptoDevice_add_members" ... "CryptoDevice_remove_members", then
// "new_vault_key", "open", "seal".
const std::array<Body, kOperationCount> kOperations = {
    wire_CryptoDevice_add_members, // 1
    wire_group_op<OpResult<std::monostate>, &CryptoDevice::confirm_commit, unit_envelope>, // 2
    wire_create, // 3
    wire_group_op<OpResult<std::monostate>, &CryptoDevice::create_group, unit_envelope>, // 4
    wire_group_op<OpResult<std::monostate>, &CryptoDevice::delete_group, unit_envelope>, // 5
    wire_group_op<OpResult<std::monostate>, &CryptoDevice::discard_commit, unit_envelope>, // 6
    wire_CryptoDevice_encrypt, // 7
    wire_group_op<OpResult<uint32_t>, &CryptoDevice::epoch, u32_envelope>, // 8
    wire_CryptoDevice_export, // 9
    wire_CryptoDevice_export_secret, // 10
    wire_group_op<OpResult<mls::Bytes>, &CryptoDevice::group_info, bytes_envelope>, // 11
    wire_CryptoDevice_has_group, // 12
    wire_CryptoDevice_identity, // 13
    wire_import, // 14
    wire_CryptoDevice_join, // 15
    wire_CryptoDevice_join_external, // 16
    wire_group_op<OpResult<std::vector<std::string>>, &CryptoDevice::members, text_list_envelope>, // 17
    wire_CryptoDevice_new_key_packages, // 18
    wire_CryptoDevice_process, // 19
    wire_CryptoDevice_remove_members, // 20
    wire_new_vault_key, // 21
    wire_open, // 22
    wire_seal, // 23
};

} // namespace velmarth::native
