// The frame: envelopes, argument decoding, handles and their counts,
// break-offs, and the cases that stop the process.
#include "wire_codec.h"

#include "handle_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>

using namespace wire;
using velmarth::native::HandleTable;

namespace {

// Gives 0xFF for an empty result so that an empty answer never looks like success (0), error (1)
// or break-off (3).
uint8_t action_of(const Bytes& result) { return result.empty() ? 0xFF : result[0]; }

// Checks that the result is a break-off (action 3) holding exactly one text and nothing after it,
// then returns that text for comparison.
std::string broken_off_text(const Bytes& result)
{
    Reader r(result);
    EXPECT_EQ(r.u8(), 3);
    auto text = r.text();
    EXPECT_TRUE(r.done());
    return text;
}

}  // namespace

TEST(Envelope, ByteStringSuccessIsActionThenLengthThenBytes)
{
    // A new vault key takes no arguments, so the call carries only the function id.
    const Bytes key = call(kNewVaultKey);
    // One action byte, a four-byte length, then 32 key bytes.
    ASSERT_EQ(key.size(), 1u + 4 + 32);
    // Action 0, then the length 32 written low byte first.
    EXPECT_EQ(Bytes(key.begin(), key.begin() + 5), (Bytes{0, 32, 0, 0, 0}));
}

TEST(Envelope, NewHandleIsThirteenBytesEndingInTheSizeHint)
{
    const Bytes r = call(kCreate, Args().text("user-1/device-1"));
    // 13 bytes: the action byte, an eight-byte handle, and four bytes of size hint.
    ASSERT_EQ(r.size(), 13u);
    EXPECT_EQ(r[0], 0);
    EXPECT_EQ(Bytes(r.begin() + 9, r.end()), (Bytes{0x40, 0x02, 0x00, 0x00}));
    // Releases the one reference the create call handed back, so the table ends this test with no
    // entry.
    crypto_device_release(new_handle(r));
}

TEST(Envelope, ErrorIsActionOneAndTheText)
{
    // An empty identity is refused as an ordinary error (action 1), not a break-off.
    const Bytes r = call(kCreate, Args().text(""));
    const std::string text = "invalid input: identity is empty";
    // The text is shorter than 256 bytes, so only the low length byte is non-zero.
    Bytes expected{1, uint8_t(text.size()), 0, 0, 0};
    expected.insert(expected.end(), text.begin(), text.end());
    EXPECT_EQ(r, expected);
}

TEST(Envelope, TextSuccessCarriesTheIdentity)
{
    const uint64_t h = create("user-7/dev");
    const Bytes r = call_on(h, kIdentity);
    // Length 10 is the byte count of "user-7/dev", followed by the identity bytes as they are.
    EXPECT_EQ(r, (Bytes{0, 10, 0, 0, 0, 'u', 's', 'e', 'r', '-', '7', '/', 'd', 'e', 'v'}));
    crypto_device_release(h);
}

TEST(Arguments, DataLengthMustMatchWhatTheOperationReads)
{
    // The last argument of call_raw is the data length that the bridge is told; a correct length
    // succeeds.
    EXPECT_EQ(action_of(call_raw(kNewVaultKey, {}, 0)), 0);
    // One byte for an operation that reads none is left over, so the call breaks off.
    EXPECT_EQ(action_of(call_raw(kNewVaultKey, {0x00}, 1)), 3);
    // Room beyond the data is fine as long as the data ends with the arguments.
    EXPECT_EQ(action_of(call_raw(kNewVaultKey, {}, 0, 64)), 0);
    // Seal reads a 32-byte key and then a message, each as length plus bytes.
    const Bytes seal_args = Args().bytes(Bytes(32, 7)).bytes(bytes_of("hi")).data();
    EXPECT_EQ(action_of(call_raw(kSeal, seal_args, int32_t(seal_args.size()), 100)), 0);
    // A data length past the allocation, or below the bytes read.
    EXPECT_EQ(action_of(call_raw(kSeal, seal_args, int32_t(seal_args.size()) + 1)), 3);
    EXPECT_EQ(action_of(call_raw(kSeal, seal_args, int32_t(seal_args.size()) - 1)), 3);
    // A negative data length breaks off the call, whereas a negative length for bridge_buffer_new
    // stops the process.
    EXPECT_EQ(action_of(call_raw(kSeal, seal_args, -1)), 3);
}

TEST(Arguments, MalformedBuffersBreakOff)
{
    struct Case {
        const char* name;
        int32_t id;
        Bytes args;
    };
    // Each case is encoded wrongly in a different way, and every one must break off (3) rather
    // than answer as an error (1). "half a length" gives two of the four length bytes; "handle cut
    // short" gives three of the eight handle bytes.
    const Case cases[] = {
        {"length -1", kImport, Args().i32(-1).data()},
        {"length past the end", kImport, Args().i32(5).raw({1, 2}).data()},
        {"text C3 28", kCreate, Args().bytes({0xC3, 0x28}).data()},
        {"lone continuation byte", kCreate, Args().bytes({0x80}).data()},
        {"surrogate", kCreate, Args().bytes({0xED, 0xA0, 0x80}).data()},
        {"half a length", kCreate, Bytes{3, 0}},
        {"second argument missing", kSeal, Args().bytes(Bytes(32, 1)).data()},
        {"list count -1", kRemoveMembers, Args().handle(1).text("g").i32(-1).data()},
        {"list count beyond the items", kAddMembers, Args().handle(1).text("g").i32(3).bytes({1}).data()},
        {"handle cut short", kExport, Bytes{1, 0, 0}},
    };
    for (const auto& c : cases) {
        // Args().raw passes the bytes through unchanged, so the malformed data reaches the bridge
        // as written.
        const Bytes r = call(c.id, Args().raw(c.args));
        EXPECT_EQ(action_of(r), 3) << c.name;
    }
}

TEST(Arguments, LeftOverBytesBreakOffEveryOperation)
{
    const uint64_t h = create("left/over");
    struct Case {
        int32_t id;
        bool on_device;
        Args args;
    };
    // Each entry holds well-formed arguments for its operation plus one extra zero byte, so the
    // only fault is the leftover byte.
    const Case cases[] = {
        {kNewVaultKey, false, Args().raw({0})},
        {kCreate, false, Args().text("x").raw({0})},
        {kImport, false, Args().bytes({}).raw({0})},
        {kSeal, false, Args().bytes({}).bytes({}).raw({0})},
        {kOpen, false, Args().bytes({}).bytes({}).raw({0})},
        {kExport, true, Args().raw({0})},
        {kIdentity, true, Args().raw({0})},
        {kHasGroup, true, Args().text("g").raw({0})},
        {kEpoch, true, Args().text("g").raw({0})},
        {kNewKeyPackages, true, Args().u32(1).raw({0})},
        {kExportSecret, true, Args().text("g").text("l").bytes({}).u32(32).raw({0})},
        {kAddMembers, true, Args().text("g").bytes_list({{1}}).raw({0})},
        {kRemoveMembers, true, Args().text("g").text_list({"a"}).raw({0})},
        {kProcess, true, Args().text("g").bytes({}).raw({0})},
        {kJoin, true, Args().bytes({}).raw({0})},
    };
    for (const auto& c : cases) {
        // Device operations go through call_on with the shared handle h; the others need no
        // handle.
        const Bytes r = c.on_device ? call_on(h, c.id, c.args) : call(c.id, c.args);
        EXPECT_EQ(broken_off_text(r), "argument buffer holds bytes left over") << c.id;
    }
    // Ten device calls broke off, yet the count is still 1, so each call used up exactly the
    // reference lent to it.
    EXPECT_EQ(HandleTable::instance().count_of(h), 1);
    crypto_device_release(h);
}

TEST(Handles, RetainThenReleaseLeavesTheCount)
{
    const uint64_t h = create("count/1");
    EXPECT_EQ(HandleTable::instance().count_of(h), 1);
    crypto_device_retain(h);
    EXPECT_EQ(HandleTable::instance().count_of(h), 2);
    crypto_device_release(h);
    EXPECT_EQ(HandleTable::instance().count_of(h), 1);
    // A call takes the reference lent to it, also when it breaks off.
    ASSERT_EQ(action_of(call_on(h, kIdentity)), 0);
    EXPECT_EQ(HandleTable::instance().count_of(h), 1);
    ASSERT_EQ(action_of(call_on(h, kIdentity, Args().raw({9}))), 3);
    EXPECT_EQ(HandleTable::instance().count_of(h), 1);
    crypto_device_release(h);
    EXPECT_EQ(HandleTable::instance().count_of(h), 0);
}

TEST(Handles, ValuesCountUpAndADeadHandleBreaksOff)
{
    const uint64_t a = create("seq/a");
    const uint64_t b = create("seq/b");
    // Handle values are handed out one after another, so two creates in a row differ by 1.
    EXPECT_EQ(b, a + 1);
    crypto_device_release(a);
    // A call on a released handle breaks off with a text naming the handle, while retain or
    // release of that handle stops the process.
    const Bytes r = call(kExport, Args().handle(a));
    EXPECT_EQ(broken_off_text(r), "handle " + std::to_string(a) + " names no live device");
    crypto_device_release(b);
}

TEST(Handles, CounterWrapsAfterItsLastValueAndNeverDisturbsALiveHandle)
{
    auto& table = HandleTable::instance();
    // Moves the counter to its last value so that the next two creates show the wrap.
    table.set_next_value(HandleTable::kLastValue);
    const uint64_t last = create("wrap/last");
    EXPECT_EQ(last, HandleTable::kLastValue);
    const uint64_t first = create("wrap/first");
    // After kLastValue the counter wraps to 1, not 0, and 0 then stays a dead handle.
    EXPECT_EQ(first, 1u);

    // The counter reaches a live value again: the new device is dropped.
    table.set_next_value(last);
    const Bytes r = call(kCreate, Args().text("wrap/again"));
    EXPECT_EQ(action_of(r), 3);
    // The colliding create broke off without touching the existing entry: count and identity are
    // unchanged.
    EXPECT_EQ(table.count_of(last), 1);
    Reader id(call_on(last, kIdentity));
    EXPECT_EQ(id.u8(), 0);
    EXPECT_EQ(id.text(), "wrap/last");

    crypto_device_release(first);
    crypto_device_release(last);
    // Moves the counter away from the values this test used before other tests create devices.
    table.set_next_value(1000);
}

// The operation waits at the device lock, held here through the test seam
// of the table, while the app gives up every reference.
TEST(Handles, ReleaseWhileAnOperationRunsFreesTheDeviceAfterIt)
{
    const uint64_t h = create("inflight/dev");
    // lookup returns a shared pointer, and the weak pointer watches the device's lifetime without
    // holding it.
    auto device = HandleTable::instance().lookup(h);
    std::weak_ptr<velmarth::native::CryptoDevice> watch = device;
    // Holding the device's lock exclusively blocks the operation, which waits at that lock.
    std::unique_lock writer(device->lock());
    // Drops the test's own share, so use_count counts only the table's share and the call's share.
    device.reset();

    // Plays the part of the app lending one reference to the call, so two releases are needed
    // below.
    crypto_device_retain(h);  // lent to the call
    std::atomic<bool> done{false};
    Bytes result;
    std::thread op([&] {
        Args args;
        args.handle(h);
        result = call(kIdentity, args);
        done = true;
    });
    // The call holds its own share once it has resolved the handle.
    while (watch.use_count() < 2 && !done) std::this_thread::yield();

    crypto_device_release(h);  // the app's own reference
    crypto_device_release(h);  // and the call's: the entry is gone now
    EXPECT_EQ(HandleTable::instance().count_of(h), 0);
    // The table entry is gone, but the blocked call still holds the device alive.
    EXPECT_FALSE(watch.expired());
    EXPECT_FALSE(done);

    writer.unlock();
    op.join();
    Reader r(result);
    EXPECT_EQ(r.u8(), 0);
    EXPECT_EQ(r.text(), "inflight/dev");
    // After the call returns, its share was the last one, so the device is freed.
    EXPECT_TRUE(watch.expired());
}

TEST(Handles, ConcurrentOperationsOnOneDeviceShareItsLock)
{
    const uint64_t h = create("shared/dev");
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    // Four threads doing 50 exports each give 200 calls, and every one must succeed while they
    // share the device's lock.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                if (action_of(call_on(h, kExport)) == 0) ++ok;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 200);
    // All 200 calls gave back their references, leaving only the one from create.
    EXPECT_EQ(HandleTable::instance().count_of(h), 1);
    crypto_device_release(h);
}

TEST(Buffers, ResizeZeroFillsGrowthAndKeepsThePrefix)
{
    uint8_t* p = bridge_buffer_new(0);
    ASSERT_NE(p, nullptr);
    // Growing from 0 to 4 bytes must give zeroes, not leftover memory.
    p = bridge_buffer_resize(p, 0, 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(p[i], 0);
    p[0] = 0xAB;
    p[3] = 0xCD;
    p = bridge_buffer_resize(p, 4, 4096);
    EXPECT_EQ(p[0], 0xAB);
    EXPECT_EQ(p[3], 0xCD);
    for (int i = 4; i < 4096; ++i) ASSERT_EQ(p[i], 0) << i;
    // Shrinking keeps the bytes that still fit.
    p = bridge_buffer_resize(p, 4096, 2);
    EXPECT_EQ(p[0], 0xAB);
    // Resizing to zero still returns a usable non-null buffer.
    p = bridge_buffer_resize(p, 2, 0);
    ASSERT_NE(p, nullptr);
    // An empty buffer passes like any other: a call without arguments.
    BridgeResult r = bridge_dispatch_sync(kNewVaultKey, p, 0, 0);
    // 37 bytes, the same 1 + 4 + 32 layout as the vault key test.
    EXPECT_EQ(r.len, 37);
    EXPECT_EQ(r.ptr[0], 0);
    bridge_result_free(r);
    // Freeing a result with a null pointer and length 0 is accepted.
    bridge_result_free(BridgeResult{nullptr, 0});
}

TEST(Library, ContentHash)
{
    // Pins the same 32-bit value twice: as the signed int the function returns and as its unsigned
    // bit pattern.
    EXPECT_EQ(bridge_content_hash(), -1988411592);
    EXPECT_EQ(uint32_t(bridge_content_hash()), 0x897B3F38u);
}

using BridgeDeathTest = ::testing::Test;

TEST_F(BridgeDeathTest, UnknownFunctionIdsStopTheProcess)
{
    // The threadsafe style runs the death statement in a freshly started copy of the test binary,
    // which works even though earlier tests started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Covers zero, a negative id, and ids just past and far past the known ones.
    for (int32_t id : {0, -1, 24, 1000}) {
        EXPECT_DEATH(bridge_dispatch_sync(id, bridge_buffer_new(0), 0, 0), "unknown function id") << id;
    }
}

TEST_F(BridgeDeathTest, RetainOrReleaseOfADeadHandleStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Handle 0 is never handed out, so retain and release of it stop the process.
    EXPECT_DEATH(crypto_device_retain(0), "retain");
    EXPECT_DEATH(crypto_device_release(0), "release");
    const uint64_t h = create("death/dev");
    crypto_device_release(h);
    // After the only reference is released, a second release or a retain stops the process. A
    // dispatch on the same handle only breaks off.
    EXPECT_DEATH(crypto_device_release(h), "release");
    EXPECT_DEATH(crypto_device_retain(h), "retain");
}

TEST_F(BridgeDeathTest, NegativeBufferLengthStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A negative size for a new buffer stops the process, unlike a negative data length passed to
    // dispatch, which breaks off.
    EXPECT_DEATH(bridge_buffer_new(-1), "negative length");
}
