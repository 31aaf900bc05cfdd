// The C exports. Nothing may escape them: inside the dispatch trap every
// failure becomes a broken-off result; outside it the process stops.
#include "velmarth_core.h"

#include "buffers.h"
#include "handle_table.h"
#include "operations.h"
#include "wire.h"

#include "mls/bytes.h"

#include <algorithm>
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

mls::Bytes panic_envelope(std::string_view message)
{
    ResultWriter w(kBrokenOff);
    const size_t n = std::min(message.size(), size_t(std::numeric_limits<int32_t>::max()));
    w.i32(int32_t(n));
    w.data().insert(w.data().end(), message.begin(), message.begin() + n);
    return std::move(w.data());
}

// Buffers come from the C++ heap, so their allocation goes through the same
// replaceable operator new as the rest of the library.
uint8_t* allocate(size_t n, const char* what)
{
    try {
        return static_cast<uint8_t*>(::operator new(n));
    } catch (const std::bad_alloc&) {
        stop(what);
    }
}

// Argument and result buffers carry keys, plaintexts and device states:
// nothing leaves them readable in freed memory.
void wipe_and_free(uint8_t* p, size_t n)
{
    mls::cleanse(p, n);
    ::operator delete(p);
}

BridgeResult to_result(const mls::Bytes& out)
{
    uint8_t* p = allocate(out.size(), "out of memory for a result buffer");
    std::memcpy(p, out.data(), out.size());
    return BridgeResult{p, int32_t(out.size())};
}

}  // namespace

uint8_t* buffer_new(int32_t len)
{
    if (len < 0) stop("bridge_buffer_new with a negative length");
    if (len == 0) return kEmpty;
    return allocate(size_t(len), "out of memory for an argument buffer");
}

// Always moves: a realloc in place or a shrink would leave the old bytes, or
// the dropped tail, behind unwiped.
uint8_t* buffer_resize(uint8_t* ptr, int32_t old_len, int32_t new_len)
{
    if (old_len < 0 || new_len < 0) stop("bridge_buffer_resize with a negative length");
    uint8_t* p = buffer_new(new_len);
    const int32_t kept = std::min(old_len, new_len);
    if (kept > 0) std::memcpy(p, ptr, size_t(kept));
    if (new_len > kept) std::memset(p + kept, 0, size_t(new_len - kept));
    buffer_free(ptr, old_len);
    return p;
}

void buffer_free(uint8_t* ptr, int32_t len)
{
    if (len > 0 && ptr != kEmpty) wipe_and_free(ptr, size_t(len));
}

BridgeResult dispatch_sync(int32_t func_id, uint8_t* args, int32_t alloc_len, int32_t data_len)
{
    if (func_id < 1 || func_id > kOperationCount) stop("bridge_dispatch_sync with an unknown function id");
    mls::Bytes out;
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

}  // namespace velmarth::native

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

}  // extern "C"
