// The library's heap seen from the global operator new: forged lengths in a
// device state allocate nothing large, and no secret that crosses the bridge
// stays readable in memory the library frees.
#include "wire_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

namespace {

// The largest single request seen while g_watch is on; the forged-length test reads it after one
// import call.
std::atomic<size_t> g_largest{0};
std::atomic<bool> g_watch{false};

// Each block carries its size in front, so that every delete, sized or not,
// knows how many bytes it frees.
constexpr size_t kHeader = alignof(std::max_align_t);

// While capturing, every freed block's bytes are copied here, in fixed
// storage: the capture itself must not allocate.
struct Freed {
    // Room for 16 MiB of copied bytes and 65,536 blocks; past either limit overflowed is set, and
    // the test fails on it rather than miss blocks quietly.
    static constexpr size_t kRoom = 16u << 20;
    static constexpr size_t kMaxBlocks = 1u << 16;
    std::atomic_flag busy = ATOMIC_FLAG_INIT;
    std::atomic<bool> on{false};
    bool overflowed = false;
    size_t used = 0;
    size_t blocks = 0;
    // Block b's copy runs from starts[b] to starts[b + 1]; starts[0] stays 0, hence one more slot
    // than blocks.
    size_t starts[kMaxBlocks + 1] = {};
    // The address of each freed block, looked up by was_freed.
    const void* where[kMaxBlocks] = {};
    unsigned char bytes[kRoom];

    void keep(const void* p, size_t n)
    {
        // A spin lock on an atomic_flag guards the store, since operator delete may run on any
        // thread.
        while (busy.test_and_set(std::memory_order_acquire)) {
        }
        // A block that does not fit is dropped whole, not cut short, and overflowed marks it.
        if (blocks == kMaxBlocks || n > kRoom - used) {
            overflowed = true;
        } else {
            std::memcpy(bytes + used, p, n);
            used += n;
            where[blocks] = p;
            starts[++blocks] = used;
        }
        busy.clear(std::memory_order_release);
    }
};

Freed& freed()
{
    // Placement new into malloc memory builds the store without the replaced operator new, and it
    // is never destroyed; first use builds it.
    static Freed* f = new (std::malloc(sizeof(Freed))) Freed;
    return *f;
}

}  // namespace

void* operator new(size_t n)
{
    // Records the largest request only while g_watch is on.
    if (g_watch && n > g_largest) g_largest = n;
    // The size goes into the kHeader bytes in front and the pointer after them is returned, so
    // max_align_t alignment is kept.
    if (auto* p = static_cast<unsigned char*>(std::malloc(kHeader + n))) {
        std::memcpy(p, &n, sizeof n);
        return p + kHeader;
    }
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    if (p == nullptr) return;
    auto* block = static_cast<unsigned char*>(p) - kHeader;
    size_t n = 0;
    std::memcpy(&n, block, sizeof n);
    Freed& f = freed();
    // Bytes are copied before free, while the block is intact, so a secret the library left in it
    // is caught.
    if (f.on.load()) f.keep(p, n);
    std::free(block);
}

// The sized form ignores its size and reads the header like the others.
void operator delete(void* p, size_t) noexcept { operator delete(p); }

// Some runtimes answer the nothrow form themselves: it must share the header.
void* operator new(size_t n, const std::nothrow_t&) noexcept
{
    // Going through the throwing new keeps the header and the size tracking.
    try {
        return operator new(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }

using namespace wire;

TEST(StateAllocation, ForgedLengthsAllocateNothingLarge)
{
    // The device's exported state is the base that each case corrupts.
    const uint64_t h = create("alloc/dev");
    auto exported = decode_bytes_result(call_on(h, kExport)).payload;
    crypto_device_release(h);

    struct Case {
        const char* name;
        size_t at;  // offset of the 8-byte length to forge
    };
    // The length of "alloc/dev"; the offsets below add it to reach the fields after the identity.
    const size_t identity_len = 9;
    // The offsets assume one leading byte, then 8-byte lengths each followed by its data, with a
    // 32-byte public key, as the sums show.
    const Case cases[] = {
        {"identity length", 1},
        {"public key length", 1 + 8 + identity_len},
        {"entry count", 1 + 8 + identity_len + 8 + 32},
        {"first key length", 1 + 8 + identity_len + 8 + 32 + 8},
    };
    for (const auto& c : cases) {
        Bytes state = exported;
        // The 8 length bytes become 0x80 followed by seven zeros.
        state[c.at] = 0x80;
        for (int i = 1; i < 8; ++i) state[c.at + size_t(i)] = 0;
        const Bytes args = Args().bytes(state).data();
        g_largest = 0;
        g_watch = true;
        // Only the import call is watched, so the test's own allocations before and after do not
        // count.
        const Bytes r = call(kImport, Args().raw(args));
        g_watch = false;
        Reader reader(r);
        EXPECT_EQ(reader.u8(), 1) << c.name;
        EXPECT_EQ(reader.text(), "invalid input: state is truncated") << c.name;
        EXPECT_LT(g_largest.load(), 4096u) << c.name;
    }
}

namespace {

// Turns the capture on for one call into the library, so that only what the
// library frees is kept, not the test's own copies.
struct Watch {
    Watch() { freed().on = true; }
    ~Watch() { freed().on = false; }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
};

// One stretch of bridge work; it answers the secrets it handled.
using Stretch = std::function<std::vector<Bytes>()>;

std::vector<Bytes> capture(const Stretch& stretch)
{
    Freed& f = freed();
    // Resetting used, blocks and overflowed starts each case from an empty capture; on stays off
    // until a Watch turns it on.
    f.used = 0;
    f.blocks = 0;
    f.overflowed = false;
    return stretch();
}

// The index of a freed block that still holds the secret, or -1.
long block_holding(const Bytes& secret)
{
    const Freed& f = freed();
    for (size_t b = 0; b < f.blocks; ++b) {
        const unsigned char* begin = f.bytes + f.starts[b];
        const unsigned char* end = f.bytes + f.starts[b + 1];
        // A secret counts as kept only when it lies whole inside one block.
        if (std::search(begin, end, secret.begin(), secret.end()) != end) return long(b);
    }
    return -1;
}

bool was_freed(const void* p)
{
    const Freed& f = freed();
    return std::find(f.where, f.where + f.blocks, p) != f.where + f.blocks;
}

Bytes pattern(uint8_t seed, size_t n)
{
    Bytes b(n);
    // Bytes vary with the index, so a secret is not a run of one value; seed 1 gives 1, 38, 75 at
    // i = 0, 1, 2 and 42 at i = 8.
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + 37 * i + (i >> 3));
    return b;
}

// A buffer from bridge_buffer_new holding `content` at `at`.
uint8_t* filled(int32_t len, const Bytes& content, size_t at)
{
    uint8_t* p = bridge_buffer_new(len);
    // Zeroing first leaves the content as the only nonzero bytes.
    std::memset(p, 0, size_t(len));
    std::memcpy(p + at, content.data(), content.size());
    return p;
}

uint8_t* resize(uint8_t* p, int32_t old_len, int32_t new_len)
{
    uint8_t* resized = nullptr;
    {
        // The Watch spans only the resize, so only what the library frees then is captured.
        Watch watch;
        resized = bridge_buffer_resize(p, old_len, new_len);
    }
    // The old pointer must be among the freed blocks, so its contents were captured and searched.
    EXPECT_TRUE(was_freed(p)) << "the old buffer went back unseen";
    return resized;
}

// Dispatches with the arguments in a buffer of the library and hands the
// result back; answers the result's bytes.
Bytes dispatch(int32_t id, const Bytes& args)
{
    // An empty argument list still gets a 1-byte buffer, with data length 0.
    const auto allocated = int32_t(std::max<size_t>(args.size(), 1));
    uint8_t* buf = bridge_buffer_new(allocated);
    if (!args.empty()) std::memcpy(buf, args.data(), args.size());
    BridgeResult r;
    {
        Watch watch;
        r = bridge_dispatch_sync(id, buf, allocated, int32_t(args.size()));
    }
    // The argument buffer must be freed during dispatch, whether the call succeeds or breaks off.
    EXPECT_TRUE(was_freed(buf)) << "the argument buffer went back unseen";
    // The result is copied out while capture is off, so the test's copy is not counted.
    Bytes out(r.ptr, r.ptr + r.len);
    {
        Watch watch;
        bridge_result_free(r);
    }
    EXPECT_TRUE(was_freed(r.ptr)) << "the result buffer went back unseen";
    return out;
}

Bytes dispatch_on(uint64_t handle, int32_t id, const Args& rest = Args())
{
    // The extra retain pays for the reference that the device body releases when it ends.
    crypto_device_retain(handle);
    return dispatch(id, Args().handle(handle).raw(rest.data()).data());
}

}  // namespace

TEST(FreedMemory, NoSecretStaysInBlocksTheBridgeFrees)
{
    const Bytes key = pattern(1, 32);
    const Bytes plaintext = pattern(2, 48);
    const uint64_t device = create("freed/dev");
    const Bytes group = bytes_of("g-freed");
    // A unit result's success envelope is the single byte 0.
    ASSERT_EQ(call_on(device, kCreateGroup, Args().bytes(group)), (Bytes{0}));
    const Bytes state = decode_bytes_result(call_on(device, kExport)).payload;
    ASSERT_FALSE(state.empty());

    struct Case {
        const char* name;
        Stretch stretch;
    };
    const Case cases[] = {
        {"argument buffer grown by resize",
         [&] {
             // Growing from 40 to 4096 bytes must keep the key at offset 4 while the old 40-byte
             // block is freed.
             uint8_t* p = resize(filled(40, key, 4), 40, 4096);
             EXPECT_TRUE(std::equal(key.begin(), key.end(), p + 4));
             resize(p, 4096, 0);
             return std::vector<Bytes>{key};
         }},
        {"argument buffer shrunk by resize: the dropped tail",
         [&] {
             // Shrinking from 96 to 16 bytes drops offsets 60 to 91, where the key lies, so only
             // the freed old block could still hold it.
             uint8_t* p = resize(filled(96, key, 60), 96, 16);
             resize(p, 16, 0);
             return std::vector<Bytes>{key};
         }},
        {"argument buffer of a call: vault key and plaintext",
         [&] {
             EXPECT_EQ(dispatch(kSeal, Args().bytes(key).bytes(plaintext).data())[0], 0);
             return std::vector<Bytes>{key, plaintext};
         }},
        {"argument buffer of a call that breaks off",
         [&] {
             // The extra u32 leaves 4 bytes unread, so the call breaks off with action 3 after the
             // key and plaintext were decoded.
             EXPECT_EQ(dispatch(kSeal, Args().bytes(key).bytes(plaintext).u32(0).data())[0], 3);
             return std::vector<Bytes>{key, plaintext};
         }},
        {"result of new_vault_key",
         [&] { return std::vector<Bytes>{decode_bytes_result(dispatch(kNewVaultKey, {})).payload}; }},
        {"result of open: the plaintext",
         [&] {
             // Sealing goes through call, outside any Watch, so only the open dispatch is
             // captured.
             const Bytes sealed = decode_bytes_result(call(kSeal, Args().bytes(key).bytes(plaintext))).payload;
             EXPECT_EQ(decode_bytes_result(dispatch(kOpen, Args().bytes(key).bytes(sealed).data())).payload, plaintext);
             return std::vector<Bytes>{key, plaintext};
         }},
        {"device state export",
         [&] { return std::vector<Bytes>{decode_bytes_result(dispatch_on(device, kExport)).payload}; }},
        {"device state import",
         [&] {
             // Releasing the imported handle under a Watch captures what the device frees as well.
             const uint64_t h = new_handle(dispatch(kImport, Args().bytes(state).data()));
             {
                 Watch watch;
                 crypto_device_release(h);
             }
             return std::vector<Bytes>{state};
         }},
        {"exported secret",
         [&] {
             // Asks for a 32-byte secret, enough for the 16-byte minimum below.
             const Args args = Args().bytes(group).text("label").bytes(bytes_of("ctx")).u32(32);
             return std::vector<Bytes>{decode_bytes_result(dispatch_on(device, kExportSecret, args)).payload};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Bytes> secrets = capture(c.stretch);
        // A capture that overflowed might have missed blocks, so the case stops there.
        ASSERT_FALSE(freed().overflowed);
        for (const Bytes& secret : secrets) {
            // A short secret could match freed bytes by chance, so each must be at least 16 bytes.
            ASSERT_GE(secret.size(), 16u);
            EXPECT_EQ(block_holding(secret), -1);
        }
    }
    crypto_device_release(device);
}
