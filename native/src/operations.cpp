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

mls::Bytes group_id_bytes(const std::string& text) { return mls::to_bytes(std::string_view(text)); }

// Group operations of the device core that this build does not carry yet:
// the arguments are checked in full, then the call breaks off.
[[noreturn]] void group_engine_missing()
{
    throw BreakOff("group operations are not available in this build");
}

std::vector<uint8_t> wire_CryptoDevice_add_members(Call& call)
{
    DeviceArg device(call.args);
    [[maybe_unused]] auto group_id = group_id_bytes(call.args.decode_text());
    [[maybe_unused]] auto key_packages = call.args.decode_bytes_list();
    call.finish_arguments();
    std::shared_lock lock(device->lock());
    group_engine_missing();
}

// confirm_commit, create_group, delete_group, discard_commit, epoch,
// group_info, members: a handle and a group id.
std::vector<uint8_t> wire_group_op(Call& call)
{
    DeviceArg device(call.args);
    [[maybe_unused]] auto group_id = group_id_bytes(call.args.decode_text());
    call.finish_arguments();
    std::shared_lock lock(device->lock());
    group_engine_missing();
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
    [[maybe_unused]] auto group_id = group_id_bytes(call.args.decode_text());
    [[maybe_unused]] auto plaintext = call.args.decode_bytes();
    call.finish_arguments();
    std::shared_lock lock(device->lock());
    group_engine_missing();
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
    [[maybe_unused]] auto group_id = group_id_bytes(call.args.decode_text());
    [[maybe_unused]] auto label = call.args.decode_text();
    [[maybe_unused]] auto context = call.args.decode_bytes();
    [[maybe_unused]] auto length = call.args.read_u32();
    call.finish_arguments();
    std::shared_lock lock(device->lock());
    group_engine_missing();
}

std::vector<uint8_t> wire_CryptoDevice_has_group(Call& call)
{
    DeviceArg device(call.args);
    [[maybe_unused]] auto group_id = group_id_bytes(call.args.decode_text());
    call.finish_arguments();
    std::shared_lock lock(device->lock());
    group_engine_missing();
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

// join, join_external: a handle and one message.
std::vector<uint8_t> wire_message_op(Call& call)
{
    DeviceArg device(call.args);
    [[maybe_unused]] auto message = call.args.decode_bytes();
    call.finish_arguments();
    std::shared_lock lock(device->lock());
    group_engine_missing();
}

std::vector<uint8_t> wire_CryptoDevice_new_key_packages(Call& call)
{
    DeviceArg device(call.args);
    [[maybe_unused]] auto count = call.args.read_u32();
    call.finish_arguments();
    std::shared_lock lock(device->lock());
    group_engine_missing();
}

std::vector<uint8_t> wire_CryptoDevice_process(Call& call)
{
    DeviceArg device(call.args);
    [[maybe_unused]] auto group_id = group_id_bytes(call.args.decode_text());
    [[maybe_unused]] auto message = call.args.decode_bytes();
    call.finish_arguments();
    std::shared_lock lock(device->lock());
    group_engine_missing();
}

std::vector<uint8_t> wire_CryptoDevice_remove_members(Call& call)
{
    DeviceArg device(call.args);
    [[maybe_unused]] auto group_id = group_id_bytes(call.args.decode_text());
    [[maybe_unused]] auto identities = call.args.decode_text_list();
    call.finish_arguments();
    std::shared_lock lock(device->lock());
    group_engine_missing();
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
    wire_CryptoDevice_add_members,      // 1
    wire_group_op,                      // 2 confirm_commit
    wire_create,                        // 3
    wire_group_op,                      // 4 create_group
    wire_group_op,                      // 5 delete_group
    wire_group_op,                      // 6 discard_commit
    wire_CryptoDevice_encrypt,          // 7
    wire_group_op,                      // 8 epoch
    wire_CryptoDevice_export,           // 9
    wire_CryptoDevice_export_secret,    // 10
    wire_group_op,                      // 11 group_info
    wire_CryptoDevice_has_group,        // 12
    wire_CryptoDevice_identity,         // 13
    wire_import,                        // 14
    wire_message_op,                    // 15 join
    wire_message_op,                    // 16 join_external
    wire_group_op,                      // 17 members
    wire_CryptoDevice_new_key_packages, // 18
    wire_CryptoDevice_process,          // 19
    wire_CryptoDevice_remove_members,   // 20
    wire_new_vault_key,                 // 21
    wire_open,                          // 22
    wire_seal,                          // 23
};

} // namespace velmarth::native
