/*
 * Encodes arguments with Args, sends them through call_raw (or call and call_on) into
 * bridge_dispatch_sync, and parses replies with Reader, decode_bytes_result or new_handle. All
 * integers are little-endian. A byte string is a four-byte signed length followed by its bytes,
 * text is a byte string, and a list is a count followed by its items. Every reply opens with an
 * action byte, where 0 means success.
 */
#pragma once
// Test-side encoder and decoder of the bridge's bytes, calling the library
// the way the app does: buffers from bridge_buffer_new, grown with
// bridge_buffer_resize, results handed back with bridge_result_free.
#include "velmarth_core.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace wire {

using Bytes = std::vector<uint8_t>;

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Ids run from 1 upward in declaration order, so kProcess is 19 and kNewVaultKey is 21. Inserting
// a name shifts every later id.
enum Id : int32_t {
    kAddMembers = 1,
    kConfirmCommit,
    kCreate,
    kCreateGroup,
    kDeleteGroup,
    kDiscardCommit,
    kEncrypt,
    kEpoch,
    kExport,
    kExportSecret,
    kGroupInfo,
    kHasGroup,
    kIdentity,
    kImport,
    kJoin,
    kJoinExternal,
    kMembers,
    kNewKeyPackages,
    kProcess,
    kRemoveMembers,
    kNewVaultKey,
    kOpen,
    kSeal,
};

class Args {
public:
    // Writes the low byte first, so 258 becomes 02 01 00 00.
    Args& u32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i) b_.push_back(uint8_t(v >> (8 * i)));
        return *this;
    }
    // Negative values go out in two's complement through the unsigned cast.
    Args& i32(int32_t v) { return u32(uint32_t(v)); }
    Args& handle(uint64_t v)
    {
        for (int i = 0; i < 8; ++i) b_.push_back(uint8_t(v >> (8 * i)));
        return *this;
    }
    Args& bytes(const Bytes& v)
    {
        i32(int32_t(v.size()));
        b_.insert(b_.end(), v.begin(), v.end());
        return *this;
    }
    Args& text(std::string_view v) { return bytes(bytes_of(v)); }
    Args& bytes_list(const std::vector<Bytes>& v)
    {
        i32(int32_t(v.size()));
        for (const auto& item : v) bytes(item);
        return *this;
    }
    Args& text_list(const std::vector<std::string>& v)
    {
        i32(int32_t(v.size()));
        for (const auto& item : v) text(item);
        return *this;
    }
    // Appends bytes without a length prefix. call_on uses this to splice already-encoded arguments
    // after the handle.
    Args& raw(const Bytes& v)
    {
        b_.insert(b_.end(), v.begin(), v.end());
        return *this;
    }
    const Bytes& data() const { return b_; }

private:
    Bytes b_;
};

// Writes the arguments as the binding does: start at 8 bytes, grow by
// resize, pass allocated and written lengths. extra_room leaves unused
// allocated bytes after the data.
inline Bytes call_raw(int32_t id, const Bytes& args, int32_t data_len, int32_t extra_room = 0)
{
    int32_t allocated = 8;
    uint8_t* buf = bridge_buffer_new(allocated);
    const auto needed = int32_t(args.size()) + extra_room;
    if (needed > allocated) {
        int32_t grown = allocated;
        while (grown < needed) grown *= 2;
        buf = bridge_buffer_resize(buf, allocated, grown);
        allocated = grown;
    }
    // Skipped for empty arguments, whose data() may be null.
    if (!args.empty()) std::memcpy(buf, args.data(), args.size());
    BridgeResult r = bridge_dispatch_sync(id, buf, allocated, data_len);
    // The bytes are copied out before bridge_result_free, because r.ptr is not used after that
    // call.
    Bytes out(r.ptr, r.ptr + r.len);
    bridge_result_free(r);
    return out;
}

inline Bytes call(int32_t id, const Args& args = Args())
{
    return call_raw(id, args.data(), int32_t(args.data().size()));
}

// Lends one reference to the call, as the binding does for handles.
inline Bytes call_on(uint64_t handle, int32_t id, const Args& rest = Args())
{
    crypto_device_retain(handle);
    Args all;
    // The handle goes first as eight little-endian bytes, followed by the remaining arguments.
    all.handle(handle).raw(rest.data());
    return call(id, all);
}

// Reads a reply front to back. Each read advances the position, and a read past the end throws
// instead of returning partial data.
class Reader {
public:
    explicit Reader(Bytes b) : b_(std::move(b)) {}
    uint8_t u8() { return take(1)[0]; }
    uint32_t u32()
    {
        const uint8_t* p = take(4);
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
    int32_t i32() { return int32_t(u32()); }
    uint64_t u64()
    {
        const uint8_t* p = take(8);
        uint64_t v = 0;
        // Assembles from the last byte down, so p[0] ends up as the low byte, matching
        // Args::handle.
        for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
        return v;
    }
    bool boolean()
    {
        const uint8_t v = u8();
        // Only 0 and 1 are accepted as booleans.
        if (v > 1) throw std::runtime_error("bool byte out of range");
        return v == 1;
    }
    Bytes bytes()
    {
        const int32_t n = i32();
        if (n < 0) throw std::runtime_error("negative length");
        const uint8_t* p = take(size_t(n));
        return Bytes(p, p + n);
    }
    std::string text()
    {
        auto v = bytes();
        return std::string(v.begin(), v.end());
    }
    std::vector<std::string> text_list()
    {
        const int32_t n = i32();
        std::vector<std::string> out;
        // A negative count yields an empty list rather than an error.
        for (int32_t i = 0; i < n; ++i) out.push_back(text());
        return out;
    }
    std::vector<Bytes> bytes_list()
    {
        const int32_t n = i32();
        std::vector<Bytes> out;
        for (int32_t i = 0; i < n; ++i) out.push_back(bytes());
        return out;
    }
    bool done() const { return pos_ == b_.size(); }

private:
    const uint8_t* take(size_t n)
    {
        // Compares n with the remaining length instead of computing pos_ + n. Since pos_ never
        // exceeds the size, the subtraction cannot wrap.
        if (n > b_.size() - pos_) throw std::runtime_error("result ends early");
        const uint8_t* p = b_.data() + pos_;
        pos_ += n;
        return p;
    }
    Bytes b_;
    size_t pos_ = 0;
};

// Decoded outcome of a call whose success payload is one byte string or text.
struct Outcome {
    // 0xFF marks an outcome not yet decoded and lies outside the actions 0, 1 and 3.
    uint8_t action = 0xFF;
    Bytes payload;     // action 0
    std::string text;  // action 1 and 3
};

inline Outcome decode_bytes_result(const Bytes& result)
{
    Reader r(result);
    Outcome o;
    o.action = r.u8();
    if (o.action == 0)
        o.payload = r.bytes();
    else
        o.text = r.text();
    // Trailing bytes mean the reply was more than a single bytes-or-text result.
    if (!r.done()) throw std::runtime_error("bytes after the result");
    return o;
}

// A new handle, or throws with the failure's text.
inline uint64_t new_handle(const Bytes& result)
{
    Reader r(result);
    const uint8_t action = r.u8();
    if (action != 0) throw std::runtime_error("no handle: " + r.text());
    const uint64_t h = r.u64();
    // After the eight-byte handle, the reply must carry an i32 equal to 576 and end there.
    if (r.i32() != 576 || !r.done()) throw std::runtime_error("bad handle result");
    return h;
}

// Throws with the library's failure text if the device cannot be created.
inline uint64_t create(std::string_view identity) { return new_handle(call(kCreate, Args().text(identity))); }

}  // namespace wire
