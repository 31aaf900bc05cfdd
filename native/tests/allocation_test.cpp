// Forged lengths in a device state cost no memory: the reader weighs each
// length against the bytes left before it allocates anything.
#include "wire_codec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<size_t> g_largest{0};
std::atomic<bool> g_watch{false};
} // namespace

void* operator new(size_t n)
{
    if (g_watch && n > g_largest) g_largest = n;
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

using namespace wire;

TEST(StateAllocation, ForgedLengthsAllocateNothingLarge)
{
    const uint64_t h = create("alloc/dev");
    auto exported = decode_bytes_result(call_on(h, kExport)).payload;
    crypto_device_release(h);

    struct Case {
        const char* name;
        size_t at; // offset of the 8-byte length to forge
    };
    const size_t identity_len = 9;
    const Case cases[] = {
        {"identity length", 1},
        {"public key length", 1 + 8 + identity_len},
        {"entry count", 1 + 8 + identity_len + 8 + 32},
        {"first key length", 1 + 8 + identity_len + 8 + 32 + 8},
    };
    for (const auto& c : cases) {
        Bytes state = exported;
        state[c.at] = 0x80;
        for (int i = 1; i < 8; ++i) state[c.at + size_t(i)] = 0;
        const Bytes args = Args().bytes(state).data();
        g_largest = 0;
        g_watch = true;
        const Bytes r = call(kImport, Args().raw(args));
        g_watch = false;
        Reader reader(r);
        EXPECT_EQ(reader.u8(), 1) << c.name;
        EXPECT_EQ(reader.text(), "invalid input: state is truncated") << c.name;
        EXPECT_LT(g_largest.load(), 4096u) << c.name;
    }
}
