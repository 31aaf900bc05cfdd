// The binding's bytes and references, against a stand-in library that
// records every call and answers what each test scripts.
#include "crypto_lib.h"
#include "stand_in.h"

#include <gtest/gtest.h>

#include <functional>

using namespace velmarth;
using stand_in::Bytes;
using stand_in::Event;

namespace {

// Eight distinct bytes: handleBytes(kHandle) gives 08 07 06 05 04 03 02 01, so any reordering of
// the handle's bytes changes the compared value.
constexpr uint64_t kHandle = 0x0102030405060708;

// Builds the success reply to a call that makes a device: action byte 0, the handle as eight
// little-endian bytes, then a 32-bit little-endian value that the device reports back as
// sizeHint().
Bytes newHandleResult(uint64_t h)
{
    Bytes b{0};
    for (int i = 0; i < 8; ++i) b.push_back(uint8_t(h >> (8 * i)));
    stand_in::putU32(b, 576);
    return b;
}

// The handle as it goes out in arguments: eight little-endian bytes with no length prefix.
Bytes handleBytes(uint64_t h)
{
    Bytes b;
    for (int i = 0; i < 8; ++i) b.push_back(uint8_t(h >> (8 * i)));
    return b;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes textBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Puts one action byte before a payload; the scripts below use 0 for success, 1 for a library
// error with its text, 2 for a closed stream, 3 for broken off, and 7 for an unknown action.
Bytes action(uint8_t a, const Bytes& payload = {}) { return concat({{a}, payload}); }

// A 32-bit little-endian length, then the bytes, so {'g'} becomes 01 00 00 00 'g' and an empty
// value becomes four zero bytes.
Bytes lengthPrefixed(const Bytes& v)
{
    Bytes b;
    stand_in::putBytes(b, v);
    return b;
}

// Filters the calls stand_in recorded since its last reset, keeping their call order.
std::vector<stand_in::Call> eventsOf(Event e)
{
    std::vector<stand_in::Call> out;
    for (const auto& c : stand_in::calls())
        if (c.event == e) out.push_back(c);
    return out;
}

// Searches from the end so the most recent dispatch wins; with none, it records a test failure and
// returns a default Call held in a static, so the returned reference never dangles.
const stand_in::Call& lastDispatch()
{
    static stand_in::Call none;
    const auto& calls = stand_in::calls();
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
        if (it->event == Event::Dispatch) return *it;
    ADD_FAILURE() << "no dispatch";
    return none;
}

class Wire : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The library is loaded once per process; later tests reuse it and only clear what
        // stand_in has recorded.
        if (!CryptoLib::initialised()) CryptoLib::initFrom(QStringLiteral(STAND_IN_FILE));
        stand_in::reset();
    }
    void TearDown() override
    {
        // stand_in's reset does not clear the live result buffers, so a buffer leaked anywhere in
        // the test, even before a reset, is still counted here.
        EXPECT_EQ(stand_in::liveResults(), 0) << "a result buffer was not freed";
        EXPECT_EQ(stand_in::badFrees(), 0) << "a result buffer was freed twice or never handed out";
    }

    // Makes a device from a scripted create reply, then resets so the test sees only its own
    // calls; the create's result buffer is still tracked and must have been freed by TearDown.
    CryptoDevice device()
    {
        stand_in::queueResult(newHandleResult(kHandle));
        CryptoDevice d = CryptoDevice::create(QStringLiteral("me"));
        stand_in::reset();
        return d;
    }
};

}  // namespace

TEST_F(Wire, CreateWritesTheIdentityAndKeepsTheHandle)
{
    stand_in::queueResult(newHandleResult(kHandle));
    {
        // "ö" goes out as its UTF-8 bytes C3 B6 behind a 4-byte length, with no handle because
        // none exists yet.
        CryptoDevice d = CryptoDevice::create(QStringLiteral("ö"));
        EXPECT_EQ(d.handle(), kHandle);
        EXPECT_EQ(d.sizeHint(), 576);
        EXPECT_EQ(lastDispatch().id, 3);
        EXPECT_EQ(lastDispatch().args, lengthPrefixed({0xC3, 0xB6}));
        // Creating a device lends no reference, since there is no handle to retain before the
        // create call.
        EXPECT_TRUE(eventsOf(Event::Retain).empty());
    }
    // Leaving the scope destroys d, which releases its one owned reference with the handle decoded
    // from the reply.
    ASSERT_EQ(eventsOf(Event::Release).size(), 1u);
    EXPECT_EQ(eventsOf(Event::Release)[0].handle, kHandle);

    stand_in::queueResult(newHandleResult(kHandle));
    // A leading U+FEFF is encoded like any other character (EF BB BF) and kept, not dropped as a
    // byte-order mark.
    CryptoDevice::create(QString(QChar(0xFEFF)) + "a");
    EXPECT_EQ(lastDispatch().args, lengthPrefixed({0xEF, 0xBB, 0xBF, 'a'}));
}

TEST_F(Wire, ExportSecretArgumentBytes)
{
    CryptoDevice d = device();
    // The reply is success followed by 32 bytes of 0xAB, length-prefixed.
    stand_in::queueResult(action(0, lengthPrefixed(Bytes(32, 0xAB))));
    EXPECT_EQ(d.exportSecret(QStringLiteral("g"), QStringLiteral("l"), QByteArray("\x01\x02", 2), 32),
              QByteArray(32, char(0xAB)));
    const auto& call = lastDispatch();
    EXPECT_EQ(call.id, 10);
    // Arguments in order: the handle, each string and the byte context length-prefixed, then the
    // wanted length 32 as a plain 32-bit value without a prefix.
    EXPECT_EQ(call.args,
              concat({handleBytes(kHandle), {1, 0, 0, 0, 'g'}, {1, 0, 0, 0, 'l'}, {2, 0, 0, 0, 1, 2}, {32, 0, 0, 0}}));
}

TEST_F(Wire, VaultCallsWriteTheKeyFirst)
{
    // The vault calls go through the library API itself and send no device handle.
    CryptoLibApi& api = CryptoLib::api();
    const QByteArray key(32, 'k');
    const Bytes keyBytes = lengthPrefixed(Bytes(32, 'k'));
    // Both calls take the same arguments, so the table checks that each picks its own function id
    // and that the key comes first.
    const struct {
        int32_t id;
        std::function<QByteArray()> call;
    } cases[] = {
        {23, [&] { return api.seal(key, "plain"); }},
        {22, [&] { return api.open(key, "plain"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        stand_in::queueResult(action(0, lengthPrefixed(textBytes("out"))));
        EXPECT_EQ(c.call(), "out");
        EXPECT_EQ(lastDispatch().id, c.id);
        // The key is length-prefixed (4 + 32 bytes) and precedes the length-prefixed data.
        EXPECT_EQ(lastDispatch().args, concat({keyBytes, lengthPrefixed(textBytes("plain"))}));
    }
    stand_in::queueResult(action(0, lengthPrefixed(Bytes(32, 7))));
    EXPECT_EQ(api.newVaultKey(), QByteArray(32, 7));
    EXPECT_EQ(lastDispatch().id, 21);
    // newVaultKey sends no argument bytes at all; the reply is 32 length-prefixed bytes.
    EXPECT_EQ(lastDispatch().written, 0);
}

TEST_F(Wire, EachCallLendsOneReferenceAndTheObjectOwnsOne)
{
    {
        CryptoDevice d = device();
        stand_in::queueResult(action(0, {1}));
        d.hasGroup(QStringLiteral("g"));
        // Nothing is queued here: with the queue empty stand_in answers the one-byte unit success,
        // which createGroup accepts.
        d.createGroup(QStringLiteral("g"));
        // epoch decodes a bare 32-bit value, here 4.
        stand_in::queueResult(action(0, {4, 0, 0, 0}));
        d.epoch(QStringLiteral("g"));

        const auto retains = eventsOf(Event::Retain);
        // One retain per call, each with the device's handle, and no release while the device
        // lives: each call lends a reference that the binding does not release itself.
        ASSERT_EQ(retains.size(), 3u);
        for (const auto& r : retains) EXPECT_EQ(r.handle, kHandle);
        EXPECT_TRUE(eventsOf(Event::Release).empty());

        // Each retain comes before its dispatch.
        const auto& calls = stand_in::calls();
        // Every Dispatch must directly follow a Retain; a Dispatch at index 0 would be a call with
        // no retain before it.
        for (size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].event != Event::Dispatch) continue;
            ASSERT_GT(i, 0u);
            EXPECT_EQ(calls[i - 1].event, Event::Retain);
        }

        // Two moves pass the single owned reference along; only the last holder releases it.
        CryptoDevice moved = std::move(d);
        CryptoDevice other = std::move(moved);
        // The moved-from device holds handle 0 and refuses further calls with std::logic_error
        // rather than dispatching.
        EXPECT_EQ(d.handle(), 0u);
        EXPECT_THROW(d.hasGroup(QStringLiteral("g")), std::logic_error);
    }
    // Three device objects end at the closing brace, yet exactly one release is recorded.
    ASSERT_EQ(eventsOf(Event::Release).size(), 1u);
    EXPECT_EQ(eventsOf(Event::Release)[0].handle, kHandle);
}

TEST_F(Wire, MoveAssignmentReleasesTheReplacedHandle)
{
    CryptoDevice a = device();
    stand_in::queueResult(newHandleResult(kHandle + 1));
    CryptoDevice b = CryptoDevice::create(QStringLiteral("other"));
    stand_in::reset();
    // Move assignment releases a's previous handle once, and a then holds b's handle; b's handle
    // is not released by the assignment.
    a = std::move(b);
    ASSERT_EQ(eventsOf(Event::Release).size(), 1u);
    EXPECT_EQ(eventsOf(Event::Release)[0].handle, kHandle);
    EXPECT_EQ(a.handle(), kHandle + 1);
}

TEST_F(Wire, LibraryErrorBecomesExceptionWithItsText)
{
    CryptoDevice d = device();
    // Action 1 carries the library's error text, which the binding turns into CryptoLibException.
    stand_in::queueResult(action(1, lengthPrefixed(textBytes("this device isn't in that group"))));
    try {
        d.encrypt(QStringLiteral("g"), "hi");
        ADD_FAILURE() << "no failure";
    } catch (const CryptoLibException& e) {
        EXPECT_EQ(e.text(), "this device isn't in that group");
        // toString wraps the same text in the class name and parentheses.
        EXPECT_EQ(e.toString(), "CryptoLibException(this device isn't in that group)");
    }
    // The error path still hands the result buffer back exactly once.
    EXPECT_EQ(eventsOf(Event::ResultFree).size(), 1u);
}

// A failure of the binding itself while it makes the call: no call reaches
// the library, no reference is lent, and the panic shows where it happened.
TEST_F(Wire, FailureWhileMakingTheCallIsAPanicWithItsStackTrace)
{
    // failingBufferCall counts buffer calls from 1: 1 fails bridge_buffer_new, 2 fails the first
    // bridge_buffer_resize.
    const struct {
        const char* what;
        int failingBufferCall;
        QString failure;
    } cases[] = {
        {"new buffer", 1, QStringLiteral("the library could not allocate an argument buffer")},
        {"growing it", 2, QStringLiteral("the library could not grow an argument buffer")},
    };
    CryptoDevice d = device();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset comes before scripting the failure, because reset also clears the failure
        // countdown.
        stand_in::reset();
        stand_in::failBufferCall(c.failingBufferCall);
        try {
            // A 64-byte plaintext cannot fit the first 8-byte buffer, so the second case always
            // reaches a resize.
            d.encrypt(QStringLiteral("g"), QByteArray(64, 'p'));
            ADD_FAILURE() << "no failure";
        } catch (const CryptoLibPanic& e) {
            // The panic text is the cause, a fixed separator, then a stack trace; splitting on the
            // separator must give exactly two parts, the second not blank.
            const QStringList parts = e.text().split(QStringLiteral("\n\nStack trace:\n"));
            ASSERT_EQ(parts.size(), 2) << e.what();
            EXPECT_EQ(parts[0], c.failure);
            EXPECT_FALSE(parts[1].trimmed().isEmpty());
        }
        // The failed buffer call stops the call before any retain or dispatch, so the library
        // neither sees it nor holds a reference.
        EXPECT_TRUE(eventsOf(Event::Dispatch).empty());
        EXPECT_TRUE(eventsOf(Event::Retain).empty());
    }
}

// Every failed decoding hands the result back exactly once (checked in
// TearDown) and fails in the way the table says.
TEST_F(Wire, FailedResultsAreFreedOnce)
{
    // Exception means CryptoLibException, Panic CryptoLibPanic, and Generic any other
    // std::runtime_error.
    enum class Kind { Exception, Panic, Generic };
    // Invalid UTF-8 covers a stray 0xFF, an overlong NUL (C0 80), an encoded surrogate (ED A0 80),
    // a sequence cut at the end and a code point above U+10FFFF; "payload cut short" promises 5
    // bytes and gives 1; FF FF FF FF read as a signed length is -1; action 1 to a call with no
    // error decoder dumps its payload in hex, so "x" shows as 01 00 00 00 78.
    const struct {
        const char* what;
        Bytes result;
        std::function<void(CryptoDevice&)> call;
        Kind kind;
        QString text;  // the exception's text, or a part of what()
    } cases[] = {
        {"join id not UTF-8", action(0, lengthPrefixed({'g', 0xFF})), [](CryptoDevice& d) { d.join("w"); }, Kind::Panic,
         "not valid UTF-8"},
        {"join id overlong", action(0, lengthPrefixed({0xC0, 0x80})), [](CryptoDevice& d) { d.join("w"); }, Kind::Panic,
         "not valid UTF-8"},
        {"join id surrogate", action(0, lengthPrefixed({0xED, 0xA0, 0x80})), [](CryptoDevice& d) { d.join("w"); },
         Kind::Panic, "not valid UTF-8"},
        {"join id cut inside a sequence", action(0, lengthPrefixed({'a', 0xE2, 0x82})),
         [](CryptoDevice& d) { d.join("w"); }, Kind::Panic, "not valid UTF-8"},
        {"beyond U+10FFFF", action(0, lengthPrefixed({0xF4, 0x90, 0x80, 0x80})), [](CryptoDevice& d) { d.join("w"); },
         Kind::Panic, "not valid UTF-8"},
        {"payload cut short", action(0, {5, 0, 0, 0, 'a'}), [](CryptoDevice& d) { d.encrypt("g", "x"); }, Kind::Panic,
         "ends early"},
        {"negative length", action(0, {0xFF, 0xFF, 0xFF, 0xFF}), [](CryptoDevice& d) { d.encrypt("g", "x"); },
         Kind::Panic, "negative"},
        {"bytes after the payload", action(0, {1, 9}), [](CryptoDevice& d) { d.hasGroup("g"); }, Kind::Panic,
         "too many"},
        {"empty result", {}, [](CryptoDevice& d) { d.createGroup("g"); }, Kind::Panic, "empty"},
        {"commit without its epoch", action(0, concat({lengthPrefixed({1}), {0}})),
         [](CryptoDevice& d) { d.addMembers("g", {"kp"}); }, Kind::Panic, "ends early"},
        {"error text not UTF-8", action(1, lengthPrefixed({0xFF})), [](CryptoDevice& d) { d.epoch("g"); }, Kind::Panic,
         "not valid UTF-8"},
        {"broken off", action(3, lengthPrefixed(textBytes("handle 9 is not live"))),
         [](CryptoDevice& d) { d.members("g"); }, Kind::Panic, "handle 9 is not live"},
        {"broken off, empty message", action(3, {0, 0, 0, 0}), [](CryptoDevice& d) { d.members("g"); }, Kind::Panic,
         ""},
        {"error on export", action(1, lengthPrefixed(textBytes("x"))), [](CryptoDevice& d) { d.exportState(); },
         Kind::Generic, "an error arrived without a decoder: 01 00 00 00 78"},
        {"error on hasGroup", action(1, lengthPrefixed(textBytes("x"))), [](CryptoDevice& d) { d.hasGroup("g"); },
         Kind::Generic, "without a decoder"},
        {"stream closed", action(2), [](CryptoDevice& d) { d.createGroup("g"); }, Kind::Generic, "closed"},
        {"unknown action", action(7), [](CryptoDevice& d) { d.createGroup("g"); }, Kind::Generic, "action 7"},
        {"library error", action(1, lengthPrefixed(textBytes("MLS error: no"))),
         [](CryptoDevice& d) { d.process("g", "m"); }, Kind::Exception, "MLS error: no"},
    };
    // All cases share one device; the per-case reset keeps each case's ResultFree count separate.
    CryptoDevice d = device();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stand_in::reset();
        stand_in::queueResult(c.result);
        try {
            c.call(d);
            ADD_FAILURE() << "no failure";
        } catch (const CryptoLibException& e) {
            EXPECT_EQ(c.kind, Kind::Exception) << e.what();
            EXPECT_EQ(e.text(), c.text);
        } catch (const CryptoLibPanic& e) {
            EXPECT_EQ(c.kind, Kind::Panic) << e.what();
            // An empty expected text is compared exactly, since every string contains the empty
            // string.
            if (c.text.isEmpty())
                EXPECT_EQ(e.text(), "");
            else
                EXPECT_TRUE(e.text().contains(c.text)) << e.what();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(c.kind, Kind::Generic) << e.what();
            EXPECT_TRUE(QString::fromUtf8(e.what()).contains(c.text)) << e.what();
        }
        // Whatever stage decoding stopped at, the result is freed once and none stays live.
        EXPECT_EQ(eventsOf(Event::ResultFree).size(), 1u);
        EXPECT_EQ(stand_in::liveResults(), 0);
    }
}

TEST_F(Wire, ResultRecordsAreDecodedInWireOrder)
{
    CryptoDevice d = device();

    // A commit record: length-prefixed commit bytes, a presence byte 1 followed by the welcome
    // bytes, then a 32-bit epoch.
    stand_in::queueResult(action(0, concat({lengthPrefixed(textBytes("commit")),
                                            {1},
                                            lengthPrefixed(textBytes("welcome")),
                                            {0xFF, 0xFF, 0xFF, 0xFF}})));
    const CommitOut out = d.addMembers("g", {"kp1", "kp2"});
    // The same four 0xFF bytes that panic as a negative length decode here as the unsigned epoch
    // 4294967295.
    EXPECT_EQ(out, (CommitOut{"commit", QByteArray("welcome"), 4294967295}));
    // A string list goes out as a 32-bit count (2) followed by each item length-prefixed.
    EXPECT_EQ(lastDispatch().args, concat({handleBytes(kHandle),
                                           lengthPrefixed({'g'}),
                                           {2, 0, 0, 0},
                                           lengthPrefixed(textBytes("kp1")),
                                           lengthPrefixed(textBytes("kp2"))}));

    // Presence byte 0: no welcome bytes follow and the welcome decodes as nullopt.
    stand_in::queueResult(action(0, concat({lengthPrefixed(textBytes("c")), {0}, {3, 0, 0, 0}})));
    EXPECT_EQ(d.removeMembers("g", {"x", "yz"}), (CommitOut{"c", std::nullopt, 3}));
    EXPECT_EQ(lastDispatch().id, 20);
    EXPECT_EQ(lastDispatch().args, concat({handleBytes(kHandle),
                                           lengthPrefixed({'g'}),
                                           {2, 0, 0, 0},
                                           lengthPrefixed({'x'}),
                                           lengthPrefixed(textBytes("yz"))}));

    // Decoded strictly in order: "commit", "bob", an empty field, a list of one ("carol"), an
    // empty list, a byte 2 that compares equal to true, then the 32-bit value 9.
    stand_in::queueResult(action(0, concat({lengthPrefixed(textBytes("commit")),
                                            lengthPrefixed(textBytes("bob")),
                                            lengthPrefixed({}),
                                            {1, 0, 0, 0},
                                            lengthPrefixed(textBytes("carol")),
                                            {0, 0, 0, 0},
                                            {2},
                                            {9, 0, 0, 0}})));
    const Processed p = d.process("g", "msg");
    EXPECT_EQ(p, (Processed{"commit", "bob", {}, {"carol"}, {}, true, 9}));
    EXPECT_EQ(lastDispatch().id, 19);

    // A count of 2, then two length-prefixed entries; the zero-length one decodes to an empty
    // QByteArray.
    stand_in::queueResult(action(0, concat({{2, 0, 0, 0}, lengthPrefixed({1}), lengthPrefixed({})})));
    const auto packages = d.newKeyPackages(2);
    EXPECT_EQ(packages, (std::vector<QByteArray>{QByteArray("\x01", 1), QByteArray()}));
    EXPECT_EQ(lastDispatch().args, concat({handleBytes(kHandle), {2, 0, 0, 0}}));

    // A leading byte-order mark is part of the id, not a marker to drop.
    stand_in::queueResult(action(0, lengthPrefixed({0xEF, 0xBB, 0xBF, 'g'})));
    EXPECT_EQ(d.join("w"), QString(QChar(0xFEFF)) + "g");
    EXPECT_EQ(lastDispatch().id, 15);

    stand_in::queueResult(
        action(0, concat({{2, 0, 0, 0}, lengthPrefixed(textBytes("a")), lengthPrefixed({0xF0, 0x9F, 0x94, 0x91})})));
    // A four-byte UTF-8 sequence decodes to one code point, which QString holds as two UTF-16
    // units.
    EXPECT_EQ(d.members("g"), (QStringList{"a", QString::fromUtf8("\xF0\x9F\x94\x91")}));
}

TEST_F(Wire, FunctionIdsAndArgumentOrder)
{
    CryptoDevice d = device();
    const Bytes h = handleBytes(kHandle);
    const Bytes g = lengthPrefixed({'g'});
    const Bytes m = lengthPrefixed({'m'});
    // Success with an empty length-prefixed payload, for calls whose reply is one byte string.
    const Bytes ok = action(0, lengthPrefixed({}));
    // Each scripted result is shaped to decode for its call, so only the id and argument bytes are
    // under test; create and importState send their argument with no handle before it.
    const struct {
        int32_t id;
        std::function<void()> call;
        Bytes result;
        Bytes args;
    } cases[] = {
        {2, [&] { d.confirmCommit("g"); }, action(0), concat({h, g})},
        {3, [&] { CryptoDevice::create("m"); }, newHandleResult(kHandle + 5), m},
        {4, [&] { d.createGroup("g"); }, action(0), concat({h, g})},
        {5, [&] { d.deleteGroup("g"); }, action(0), concat({h, g})},
        {6, [&] { d.discardCommit("g"); }, action(0), concat({h, g})},
        {7, [&] { d.encrypt("g", "m"); }, ok, concat({h, g, m})},
        {8, [&] { d.epoch("g"); }, action(0, {0, 0, 0, 0}), concat({h, g})},
        {9, [&] { d.exportState(); }, ok, h},
        {11, [&] { d.groupInfo("g"); }, ok, concat({h, g})},
        {12, [&] { d.hasGroup("g"); }, action(0, {0}), concat({h, g})},
        {14, [&] { CryptoDevice::importState("m"); }, newHandleResult(kHandle + 6), m},
        {16, [&] { d.joinExternal("m"); }, action(0, concat({m, {0}, {0, 0, 0, 0}})), concat({h, m})},
        {17, [&] { d.members("g"); }, action(0, {0, 0, 0, 0}), concat({h, g})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Reset per case so lastDispatch sees only this case's call.
        stand_in::reset();
        stand_in::queueResult(c.result);
        c.call();
        EXPECT_EQ(lastDispatch().id, c.id);
        EXPECT_EQ(lastDispatch().args, c.args);
    }
}

TEST_F(Wire, ArgumentBufferGrowsToTheLargerOfNeedAndDouble)
{
    CryptoDevice d = device();
    stand_in::queueResult(action(0, lengthPrefixed({})));
    const QByteArray big(1000, 'p');
    d.encrypt(QStringLiteral("g"), big);

    // Only buffer allocations are collected; the dispatch's own allocated length is checked
    // separately.
    std::vector<int32_t> sizes;
    for (const auto& c : stand_in::calls())
        if (c.event == Event::BufferNew || c.event == Event::BufferResize) sizes.push_back(c.allocated);
    // The handle fills 8; "g" needs 13 (doubled to 16); the plaintext's length
    // needs 17 (doubled to 32); the plaintext itself needs 1017.
    EXPECT_EQ(sizes, (std::vector<int32_t>{8, 16, 32, 1017}));
    const auto& call = lastDispatch();
    // The last growth matched the need exactly (17 + 1000 = 1017, more than 2 × 32), so no room is
    // left and allocated equals written.
    EXPECT_EQ(call.allocated, 1017);
    EXPECT_EQ(call.written, 1017);
    EXPECT_EQ(call.args,
              concat({handleBytes(kHandle), lengthPrefixed({'g'}), lengthPrefixed(Bytes(big.begin(), big.end()))}));
}

TEST_F(Wire, UnusedRoomIsNotSentAsData)
{
    stand_in::queueResult(action(0, lengthPrefixed({})));
    CryptoLib::api().seal(QByteArray(32, 'k'), "ab");
    // 8 holds the key's length; the key needs 36; the plaintext's length
    // needs 40 and doubles to 72, which the two bytes then fit into.
    const auto& call = lastDispatch();
    // written counts only the data, 4 + 32 + 4 + 2 = 42; the other 30 of the 72 allocated bytes
    // are never copied into args.
    EXPECT_EQ(call.written, 42);
    EXPECT_EQ(call.allocated, 72);
}
