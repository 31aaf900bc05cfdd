/*
 * Maps each bridge function id to a body that decodes one call's arguments, runs a device or vault
 * operation and encodes a result envelope: an action byte, then the payload. Device bodies read
 * the handle first through DeviceArg, which holds the device while the body runs and releases one
 * table reference when the body ends. The remaining arguments are decoded, the buffer is checked
 * to be fully read and freed, and the operation runs under the device's shared lock. Errors
 * returned by an operation become kError envelopes, while a BreakOff throw leaves the body. The
 * id-to-body table is checked and built at compile time and exported as kOperations.
 */
#include "operations.h"

#include "buffers.h"
#include "crypto_device.h"
#include "handle_table.h"
#include "vault.h"

#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace velmarth::native {

// Checks first, then frees: when the check throws, the buffer stays for the Call destructor, which
// frees it through the same free_buffer.
void Call::finish_arguments()
{
    check_arguments();
    free_buffer();
}

void Call::check_arguments() const
{
    // The data length, not the allocated size, marks the end of the arguments. Reads may run up to
    // the allocated size, so a body that stops short of data_len or reads past it breaks off here;
    // data_len 12 with 8 bytes read fails.
    if (int64_t(args.position()) != int64_t(data_len_)) throw BreakOff("argument buffer holds bytes left over");
}

void Call::free_buffer()
{
    // Nulling the pointer makes a second call, from finish_arguments and then the destructor, do
    // nothing.
    if (buffer_ != nullptr) buffer_free(buffer_, allocated_);
    buffer_ = nullptr;
}

namespace {

// The device named by a handle argument, with the reference the app
// retained for this call; both go when the call ends, however it ends.
class DeviceArg {
public:
    // The handle is the first argument of every device operation, so reading it here consumes
    // those 8 bytes before the body reads the rest.
    explicit DeviceArg(ArgReader& args) : handle_(args.read_handle())
    {
        device_ = HandleTable::instance().lookup(handle_);
        // A throwing constructor runs no destructor, so nothing is released for a handle that
        // named no live device.
        if (!device_) throw BreakOff("handle " + std::to_string(handle_) + " names no live device");
    }
    // Runs on return and on any throw from the body, so each DeviceArg that was fully constructed
    // gives back one reference.
    ~DeviceArg()
    {
        // Lenient: the app may already have released the call's reference.
        HandleTable::instance().release(handle_);
        device_.reset();
    }
    DeviceArg(const DeviceArg&) = delete;
    DeviceArg& operator=(const DeviceArg&) = delete;

    // Both accessors rely on a live device: the constructor throws rather than leave device_ null.
    CryptoDevice& operator*() const { return *device_; }
    CryptoDevice* operator->() const { return device_.get(); }

private:
    uint64_t handle_;
    DeviceShare device_;
};

// The error's rendered text goes out as one length-prefixed text after action byte kError.
mls::Bytes error_envelope(const ErrorValue& error)
{
    ResultWriter w(kError);
    w.text(error.render());
    return std::move(w.data());
}

mls::Bytes bytes_ok(mls::ByteView v)
{
    ResultWriter w(kSuccess);
    w.bytes(v);
    return std::move(w.data());
}

mls::Bytes text_ok(const std::string& v)
{
    ResultWriter w(kSuccess);
    w.text(v);
    return std::move(w.data());
}

// A new device goes into the table; the app's new handle object owns the
// entry's one reference.
mls::Bytes encode_device_handle(const OpResult<DeviceShare>& made)
{
    // An error result never touches the table, so a failed create or import adds no entry.
    if (auto* err = std::get_if<ErrorValue>(&made)) return error_envelope(*err);
    // insert can throw BreakOff, which leaves the body before any envelope is written.
    const uint64_t handle = HandleTable::instance().insert(std::get<DeviceShare>(made));
    ResultWriter w(kSuccess);
    w.u64(handle);
    // After the 8-byte handle comes the device's size hint as a signed 32-bit value.
    w.i32(CryptoDevice::kSizeHint);
    return std::move(w.data());
}

// The vault cipher writes its output straight into a success envelope, so
// a large state is not copied once more here.
mls::Bytes vault_envelope(vault::Outcome outcome)
{
    // Vault failures are plain texts and become ordinary error envelopes, not break-offs.
    if (auto* err = std::get_if<std::string>(&outcome)) return error_envelope(ErrorValue::from_text(*err));
    auto& out = std::get<mls::Bytes>(outcome);
    // The vault wrote its output after kEnvelopeHeader bytes of headroom, so the payload length is
    // the size minus those 5 bytes.
    const size_t n = out.size() - vault::kEnvelopeHeader;
    // Bridge lengths are signed 32-bit, so a payload over 2,147,483,647 bytes breaks off.
    if (n > size_t(std::numeric_limits<int32_t>::max())) throw BreakOff("result is too large for the bridge");
    out[0] = kSuccess;
    // The 4 length bytes go little-endian into the headroom after the action byte; for n = 300
    // (0x12C) they are 2C 01 00 00.
    for (int i = 0; i < 4; ++i) out[size_t(1 + i)] = uint8_t(n >> (8 * i));
    return std::move(out);
}

mls::Bytes unit_envelope(const OpResult<std::monostate>& r)
{
    if (auto* err = std::get_if<ErrorValue>(&r)) return error_envelope(*err);
    // Success with no payload: the envelope is the single action byte.
    ResultWriter w(kSuccess);
    return std::move(w.data());
}

mls::Bytes bytes_envelope(const OpResult<mls::Bytes>& r)
{
    if (auto* err = std::get_if<ErrorValue>(&r)) return error_envelope(*err);
    return bytes_ok(std::get<mls::Bytes>(r));
}

mls::Bytes encode_commit_out(const OpResult<CommitOut>& r)
{
    if (auto* err = std::get_if<ErrorValue>(&r)) return error_envelope(*err);
    const auto& out = std::get<CommitOut>(r);
    ResultWriter w(kSuccess);
    w.bytes(out.commit);
    // The presence flag comes first, so a reader knows whether a length-prefixed welcome follows
    // before the 32-bit epoch.
    w.boolean(out.welcome.has_value());
    if (out.welcome) w.bytes(*out.welcome);
    w.u32(out.epoch);
    return std::move(w.data());
}

mls::Bytes encode_processed(const OpResult<Processed>& r)
{
    if (auto* err = std::get_if<ErrorValue>(&r)) return error_envelope(*err);
    const auto& p = std::get<Processed>(r);
    ResultWriter w(kSuccess);
    w.text(p.kind);
    w.text(p.sender);
    w.bytes(p.data);
    // added and removed each go as a count, then that many texts.
    w.text_list(p.added);
    w.text_list(p.removed);
    w.boolean(p.selfRemoved);
    w.u32(p.epoch);
    return std::move(w.data());
}

// Group ids arrive as UTF-8 text and are handed to the device as their raw bytes.
mls::Bytes group_id_bytes(const std::string& text) { return mls::to_bytes(std::string_view(text)); }

mls::Bytes wire_CryptoDevice_add_members(Call& call)
{
    DeviceArg device(call.args);
    auto group_id = group_id_bytes(call.args.decode_text());
    auto key_packages = call.args.decode_bytes_list();
    // Arguments are checked and freed before the lock is taken, so the buffer is gone while the
    // operation runs.
    call.finish_arguments();
    // The lock is taken shared, so several calls on one device can hold it at the same time.
    std::shared_lock lock(device->lock());
    auto out = device->add_members(group_id, key_packages);
    // Unlocking before encoding keeps the envelope building outside the lock.
    lock.unlock();
    return encode_commit_out(out);
}

// The operations whose only argument after the handle is a group id.
template <class R, R (CryptoDevice::*Op)(mls::ByteView) const, mls::Bytes (*Encode)(const R&)>
mls::Bytes wire_group_op(Call& call)
{
    DeviceArg device(call.args);
    auto group_id = group_id_bytes(call.args.decode_text());
    call.finish_arguments();
    std::shared_lock lock(device->lock());
    // Op is called through a member pointer on the device, and Encode turns its OpResult into the
    // envelope; each instance serves one table entry.
    auto out = ((*device).*Op)(group_id);
    lock.unlock();
    return Encode(out);
}

mls::Bytes u32_envelope(const OpResult<uint32_t>& r)
{
    if (auto* err = std::get_if<ErrorValue>(&r)) return error_envelope(*err);
    ResultWriter w(kSuccess);
    w.u32(std::get<uint32_t>(r));
    return std::move(w.data());
}

mls::Bytes text_list_envelope(const OpResult<std::vector<std::string>>& r)
{
    if (auto* err = std::get_if<ErrorValue>(&r)) return error_envelope(*err);
    ResultWriter w(kSuccess);
    w.text_list(std::get<std::vector<std::string>>(r));
    return std::move(w.data());
}

mls::Bytes text_envelope(const OpResult<std::string>& r)
{
    if (auto* err = std::get_if<ErrorValue>(&r)) return error_envelope(*err);
    return text_ok(std::get<std::string>(r));
}

mls::Bytes wire_create(Call& call)
{
    // create takes no handle: its only argument is the identity text.
    auto identity = call.args.decode_text();
    call.finish_arguments();
    return encode_device_handle(CryptoDevice::create(identity));
}

mls::Bytes wire_CryptoDevice_encrypt(Call& call)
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

mls::Bytes wire_CryptoDevice_export(Call& call)
{
    DeviceArg device(call.args);
    call.finish_arguments();
    std::shared_lock lock(device->lock());
    // export_state yields bytes rather than an OpResult, so no error envelope is built here.
    auto state = device->export_state();
    lock.unlock();
    return bytes_ok(state);
}

mls::Bytes wire_CryptoDevice_export_secret(Call& call)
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

mls::Bytes wire_CryptoDevice_has_group(Call& call)
{
    DeviceArg device(call.args);
    auto group_id = group_id_bytes(call.args.decode_text());
    call.finish_arguments();
    std::shared_lock lock(device->lock());
    // The presence check goes through core(); its answer is sent as one byte, 1 or 0.
    const bool present = device->core().has_group(group_id);
    lock.unlock();
    ResultWriter w(kSuccess);
    w.boolean(present);
    return std::move(w.data());
}

mls::Bytes wire_CryptoDevice_identity(Call& call)
{
    DeviceArg device(call.args);
    call.finish_arguments();
    std::shared_lock lock(device->lock());
    auto identity = device->identity();
    lock.unlock();
    return text_ok(identity);
}

mls::Bytes wire_import(Call& call)
{
    // Import takes only the state bytes and, like create, answers a new handle.
    auto state = call.args.decode_bytes();
    call.finish_arguments();
    return encode_device_handle(CryptoDevice::import(state));
}

mls::Bytes wire_CryptoDevice_join(Call& call)
{
    DeviceArg device(call.args);
    auto welcome = call.args.decode_bytes();
    call.finish_arguments();
    std::shared_lock lock(device->lock());
    auto out = device->join(welcome);
    lock.unlock();
    return text_envelope(out);
}

mls::Bytes wire_CryptoDevice_join_external(Call& call)
{
    DeviceArg device(call.args);
    auto group_info = call.args.decode_bytes();
    call.finish_arguments();
    std::shared_lock lock(device->lock());
    auto out = device->join_external(group_info);
    lock.unlock();
    return encode_commit_out(out);
}

mls::Bytes wire_CryptoDevice_new_key_packages(Call& call)
{
    DeviceArg device(call.args);
    auto count = call.args.read_u32();
    call.finish_arguments();
    std::shared_lock lock(device->lock());
    auto packages = device->core().new_key_packages(count);
    lock.unlock();
    // new_key_packages reports failure through its own result type, which ErrorValue::from
    // converts.
    if (!packages) return error_envelope(ErrorValue::from(packages.error()));
    ResultWriter w(kSuccess);
    // Packages go as a count, then each package length-prefixed.
    w.bytes_list(packages.value());
    return std::move(w.data());
}

mls::Bytes wire_CryptoDevice_process(Call& call)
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

mls::Bytes wire_CryptoDevice_remove_members(Call& call)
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

mls::Bytes wire_new_vault_key(Call& call)
{
    // No arguments are expected, so any data byte makes finish_arguments break off.
    call.finish_arguments();
    return bytes_ok(vault::new_vault_key());
}

mls::Bytes wire_open(Call& call)
{
    // Key and input are views into the argument buffer, not copies. finish_arguments would free
    // the bytes these views point at before the vault reads them, so only check_arguments runs,
    // and the Call destructor frees the buffer once the body returns.
    auto key = call.args.view_bytes();
    auto sealed = call.args.view_bytes();
    call.check_arguments();
    return vault_envelope(vault::open(key, sealed, vault::kEnvelopeHeader));
}

mls::Bytes wire_seal(Call& call)
{
    auto key = call.args.view_bytes();
    auto plaintext = call.args.view_bytes();
    call.check_arguments();
    return vault_envelope(vault::seal(key, plaintext, vault::kEnvelopeHeader));
}

// One id-to-body pair, used only to build the table at compile time.
struct Entry {
    int32_t id;
    Body body;
};

// Each body under its id from the shared id header; the check below fails
// the build when an id is missing, repeated or out of range.
constexpr Entry kEntries[] = {
    {VELMARTH_FN_ADD_MEMBERS, wire_CryptoDevice_add_members},
    {VELMARTH_FN_CONFIRM_COMMIT, wire_group_op<OpResult<std::monostate>, &CryptoDevice::confirm_commit, unit_envelope>},
    {VELMARTH_FN_CREATE, wire_create},
    {VELMARTH_FN_CREATE_GROUP, wire_group_op<OpResult<std::monostate>, &CryptoDevice::create_group, unit_envelope>},
    {VELMARTH_FN_DELETE_GROUP, wire_group_op<OpResult<std::monostate>, &CryptoDevice::delete_group, unit_envelope>},
    {VELMARTH_FN_DISCARD_COMMIT, wire_group_op<OpResult<std::monostate>, &CryptoDevice::discard_commit, unit_envelope>},
    {VELMARTH_FN_ENCRYPT, wire_CryptoDevice_encrypt},
    {VELMARTH_FN_EPOCH, wire_group_op<OpResult<uint32_t>, &CryptoDevice::epoch, u32_envelope>},
    {VELMARTH_FN_EXPORT, wire_CryptoDevice_export},
    {VELMARTH_FN_EXPORT_SECRET, wire_CryptoDevice_export_secret},
    {VELMARTH_FN_GROUP_INFO, wire_group_op<OpResult<mls::Bytes>, &CryptoDevice::group_info, bytes_envelope>},
    {VELMARTH_FN_HAS_GROUP, wire_CryptoDevice_has_group},
    {VELMARTH_FN_IDENTITY, wire_CryptoDevice_identity},
    {VELMARTH_FN_IMPORT, wire_import},
    {VELMARTH_FN_JOIN, wire_CryptoDevice_join},
    {VELMARTH_FN_JOIN_EXTERNAL, wire_CryptoDevice_join_external},
    {VELMARTH_FN_MEMBERS,
     wire_group_op<OpResult<std::vector<std::string>>, &CryptoDevice::members, text_list_envelope>},
    {VELMARTH_FN_NEW_KEY_PACKAGES, wire_CryptoDevice_new_key_packages},
    {VELMARTH_FN_PROCESS, wire_CryptoDevice_process},
    {VELMARTH_FN_REMOVE_MEMBERS, wire_CryptoDevice_remove_members},
    {VELMARTH_FN_NEW_VAULT_KEY, wire_new_vault_key},
    {VELMARTH_FN_OPEN, wire_open},
    {VELMARTH_FN_SEAL, wire_seal},
};

constexpr std::array<Body, kOperationCount> table_by_id()
{
    // The entry count must equal kOperationCount; with the per-id checks below, each id from 1 to
    // the count then has exactly one body.
    static_assert(std::size(kEntries) == size_t(kOperationCount));
    std::array<Body, kOperationCount> table{};
    for (const Entry& e : kEntries) {
        // An id outside 1..count, or one whose slot is already filled, throws, and in constant
        // evaluation that throw is a compile error. Two entries with id 3 both map to index 2, so
        // the second fails.
        if (e.id < 1 || e.id > kOperationCount || table[size_t(e.id - 1)] != nullptr)
            throw "function ids must run from 1 to the count, each once";
        table[size_t(e.id - 1)] = e.body;
    }
    return table;
}

// Built at compile time, so a bad entry stops the build.
constexpr std::array<Body, kOperationCount> kById = table_by_id();

}  // namespace

// The exported table is a copy of the compile-time array, indexed by function id - 1.
const std::array<Body, kOperationCount> kOperations = kById;

}  // namespace velmarth::native
