// The C exports. Nothing may escape them: inside the dispatch trap every
// failure becomes a broken-off result; outside it the process stops.
#include "velmarth_core.h"

#include "buffers.h"
#include "handle_table.h"
#include "operations.h"
#include "wire.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <string>

namespace velmarth::native {
namespace {

constexpr char kPlaceholder[] = "the operation broke off without a message";

[[noreturn]] void stop(const char* what)
{
    std::fprintf(stderr, "velmarth_core: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

// Any byte that is never dereferenced serves as the address of an empty
// buffer; it must only be non-null and distinct from real allocations.
uint8_t* const kEmpty = reinterpret_cast<uint8_t*>(alignof(std::max_align_t));

std::vector<uint8_t> panic_envelope(std::string_view message)
{
    ResultWriter w(kBrokenOff);
    const size_t n = std::min(message.size(), size_t(std::numeric_limits<int32_t>::max()));
    w.i32(int32_t(n));
    w.data().insert(w.data().end(), message.begin(), message.begin() + n);
    return std::move(w.data());
}

BridgeResult to_result(const std::vector<uint8_t>& out)
{
    auto* p = static_cast<uint8_t*>(std::malloc(out.size()));
    if (p == nullptr) stop("out of memory for a result buffer");
    std::memcpy(p, out.data(), out.size());
    return BridgeResult{p, int32_t(out.size())};
}

} // namespace

uint8_t* buffer_new(int32_t len)
{
    if (len < 0) stop("bridge_buffer_new with a negative length");
    if (len == 0) return kEmpty;
    auto* p = static_cast<uint8_t*>(std::malloc(size_t(len)));
    if (p == nullptr) stop("out of memory for an argument buffer");
    return p;
}

uint8_t* buffer_resize(uint8_t* ptr, int32_t old_len, int32_t new_len)
{
    if (old_len < 0 || new_len < 0) stop("bridge_buffer_resize with a negative length");
    if (old_len == 0) {
        uint8_t* p = buffer_new(new_len);
        if (new_len > 0) std::memset(p, 0, size_t(new_len));
        return p;
    }
    if (new_len == 0) {
        std::free(ptr);
        return kEmpty;
    }
    auto* p = static_cast<uint8_t*>(std::realloc(ptr, size_t(new_len)));
    if (p == nullptr) stop("out of memory for an argument buffer");
    if (new_len > old_len) std::memset(p + old_len, 0, size_t(new_len - old_len));
    return p;
}

void buffer_free(uint8_t* ptr, int32_t len)
{
    if (len > 0 && ptr != kEmpty) std::free(ptr);
}

BridgeResult dispatch_sync(int32_t func_id, uint8_t* args, int32_t alloc_len, int32_t data_len)
{
    if (func_id < 1 || func_id > kOperationCount) stop("bridge_dispatch_sync with an unknown function id");
    std::vector<uint8_t> out;
    try {
        Call call(args, alloc_len, data_len);
        out = kOperations[size_t(func_id - 1)](call);
    } catch (const std::exception& e) {
        try {
            out = panic_envelope(e.what());
        } catch (...) {
            stop("out of memory for a broken-off result");
        }
    } catch (...) {
        out = panic_envelope(kPlaceholder);
    }
    return to_result(out);
}

} // namespace velmarth::native

using namespace velmarth::native;

extern "C" {

BridgeResult bridge_dispatch_sync(int32_t func_id, uint8_t* args, int32_t alloc_len, int32_t data_len)
{
    return dispatch_sync(func_id, args, alloc_len, data_len);
}

int32_t bridge_content_hash(void) { return VELMARTH_BRIDGE_CONTENT_HASH; }

void crypto_device_retain(uint64_t handle)
{
    if (!HandleTable::instance().retain(handle)) stop("crypto_device_retain of a handle that is not live");
}

void crypto_device_release(uint64_t handle)
{
    if (!HandleTable::instance().release(handle)) stop("crypto_device_release of a handle that is not live");
}

uint8_t* bridge_buffer_new(int32_t len) { return buffer_new(len); }

uint8_t* bridge_buffer_resize(uint8_t* ptr, int32_t old_len, int32_t new_len)
{
    return buffer_resize(ptr, old_len, new_len);
}

void bridge_result_free(BridgeResult result) { buffer_free(result.ptr, result.len); }

} // extern "C"
