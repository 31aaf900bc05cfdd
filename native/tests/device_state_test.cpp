// Device state, version 1, through export (9) and import (14).
#include "wire_codec.h"

#include "handle_table.h"
#include "velmarth/crypto/os_random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace wire;

namespace {

// Writes the value high byte first: 32 becomes seven zero bytes followed by 0x20. The state format
// is therefore big-endian, while the bridge envelope puts the low byte first.
void put_u64(Bytes& out, uint64_t v)
{
    for (int i = 7; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}

// Mirrors the exported layout: a version byte, the identity and the public key each as a u64
// length plus bytes, a u64 entry count, then each key and value as length plus bytes.
struct State {
    uint8_t version = 1;
    Bytes identity;
    Bytes public_key;
    std::vector<std::pair<Bytes, Bytes>> entries;

    // Writes the fields in the same order parse reads them, so encoding an unchanged parse gives
    // back the original bytes.
    Bytes encode() const
    {
        Bytes out{version};
        put_u64(out, identity.size());
        out.insert(out.end(), identity.begin(), identity.end());
        put_u64(out, public_key.size());
        out.insert(out.end(), public_key.begin(), public_key.end());
        put_u64(out, entries.size());
        for (const auto& [k, v] : entries) {
            put_u64(out, k.size());
            out.insert(out.end(), k.begin(), k.end());
            put_u64(out, v.size());
            out.insert(out.end(), v.begin(), v.end());
        }
        return out;
    }

    static State parse(const Bytes& in)
    {
        size_t pos = 0;
        auto u64 = [&] {
            uint64_t v = 0;
            // at() throws if the input ends inside the eight length bytes.
            for (int i = 0; i < 8; ++i) v = v << 8 | in.at(pos++);
            return v;
        };
        auto field = [&] {
            const uint64_t n = u64();
            Bytes v(in.begin() + long(pos), in.begin() + long(pos + n));
            pos += n;
            return v;
        };
        State s;
        s.version = in.at(pos++);
        s.identity = field();
        s.public_key = field();
        const uint64_t count = u64();
        for (uint64_t i = 0; i < count; ++i) {
            Bytes k = field();
            s.entries.emplace_back(k, field());
        }
        // Every byte must be used up, so parse never skips over trailing data.
        EXPECT_EQ(pos, in.size());
        return s;
    }
};

Bytes export_state(uint64_t h)
{
    // Export answers with a byte string, and the payload is the state without the envelope.
    auto o = decode_bytes_result(call_on(h, kExport));
    EXPECT_EQ(o.action, 0);
    return o.payload;
}

Bytes import_result(const Bytes& state) { return call(kImport, Args().bytes(state)); }

// Turns an import result into one string to compare: "imported" on success (after releasing the
// new device), the bare text for an error (1), and the text after "broken off: " for any other
// action.
std::string import_error(const Bytes& state)
{
    Reader r(import_result(state));
    const uint8_t action = r.u8();
    if (action == 0) {
        // The success payload is the new handle, released at once because only the outcome is
        // needed.
        crypto_device_release(r.u64());
        return "imported";
    }
    return (action == 1 ? "" : "broken off: ") + r.text();
}

class DeviceState : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every test starts with a fresh device and the state it just exported.
        handle_ = create("user-42/laptop");
        state_ = export_state(handle_);
    }
    void TearDown() override { crypto_device_release(handle_); }

    uint64_t handle_ = 0;
    Bytes state_;
};

}  // namespace

TEST_F(DeviceState, FreshDeviceCarriesIdentityPublicKeyAndItsSigningKey)
{
    const State s = State::parse(state_);
    EXPECT_EQ(s.version, 1);
    EXPECT_EQ(s.identity, bytes_of("user-42/laptop"));
    EXPECT_EQ(s.public_key.size(), 32u);
    ASSERT_GE(s.entries.size(), 1u);
    // Export writes entries in sorted order.
    EXPECT_TRUE(std::is_sorted(s.entries.begin(), s.entries.end()));
}

TEST_F(DeviceState, ExportImportExportIsByteIdentical)
{
    const uint64_t copy = new_handle(import_result(state_));
    // An import gets a new handle, yet its export matches the source byte for byte.
    EXPECT_NE(copy, handle_);
    EXPECT_EQ(export_state(copy), state_);
    Reader id(call_on(copy, kIdentity));
    EXPECT_EQ(id.u8(), 0);
    EXPECT_EQ(id.text(), "user-42/laptop");
    crypto_device_release(copy);
}

TEST_F(DeviceState, EveryTruncationFailsCleanly)
{
    // Every proper prefix, the empty one included, must give the truncation error and never a
    // break-off or a success.
    for (size_t n = 0; n < state_.size(); ++n) {
        const Bytes cut(state_.begin(), state_.begin() + long(n));
        ASSERT_EQ(import_error(cut), "invalid input: state is truncated") << n;
    }
}

TEST_F(DeviceState, ReaderFailuresInTheirOrder)
{
    State s = State::parse(state_);
    struct Case {
        const char* name;
        Bytes state;
        const char* text;
    };
    Bytes appended = state_;
    appended.push_back(0);
    State v2 = s;
    v2.version = 2;
    State v0 = s;
    v0.version = 0;
    State no_entries = s;
    no_entries.entries.clear();
    State other_key = s;
    other_key.public_key[0] ^= 1;
    State damaged_key = s;
    damaged_key.entries[0].second.back() ^= 1;
    State short_key = s;
    short_key.entries[0].second.pop_back();
    Bytes huge_identity{1};
    // Claims 2^63 identity bytes with only 64 following, so the length must be checked against the
    // bytes left.
    put_u64(huge_identity, uint64_t(1) << 63);
    huge_identity.insert(huge_identity.end(), 64, 0);
    // Keeps the state up to the end of the 32-byte public key: 1 version byte, 8 + identity bytes,
    // and 8 + 32.
    Bytes huge_count = Bytes(state_.begin(), state_.begin() + 1 + 8 + long(s.identity.size()) + 8 + 32);
    // Follows that with a count of 2^64 - 1 and no entries, which must give the truncation error.
    put_u64(huge_count, ~uint64_t(0));
    const Case cases[] = {
        {"empty", {}, "invalid input: state is truncated"},
        {"version 2", v2.encode(), "invalid input: unknown state version"},
        {"version 0", v0.encode(), "invalid input: unknown state version"},
        {"version only", {2}, "invalid input: unknown state version"},
        {"one byte appended", appended, "invalid input: trailing bytes in state"},
        {"identity length 2^63", huge_identity, "invalid input: state is truncated"},
        {"entry count 2^64-1", huge_count, "invalid input: state is truncated"},
        {"entry count 0", no_entries.encode(), "invalid input: signing key missing from state"},
        {"public key without a stored pair", other_key.encode(), "invalid input: signing key missing from state"},
        {"stored pair does not match the key", damaged_key.encode(), "invalid input: signing key missing from state"},
        {"stored pair unreadable", short_key.encode(), "invalid input: signing key missing from state"},
    };
    // Each case changes one thing, and the expected texts show the order of the checks: length,
    // version, trailing bytes, then the signing key.
    for (const auto& c : cases) EXPECT_EQ(import_error(c.state), c.text) << c.name;
}

TEST_F(DeviceState, EntriesInAnyOrderAndRepeatedKeysTakeTheLaterValue)
{
    State sorted = State::parse(state_);
    // Adds keys 'k',0 to 'k',5 with values of 0 to 5 bytes, so value lengths vary down to empty.
    for (int i = 0; i < 6; ++i) sorted.entries.emplace_back(Bytes{uint8_t('k'), uint8_t(i)}, Bytes(size_t(i), 0xEE));
    sorted.entries.emplace_back(Bytes{}, bytes_of("empty key"));
    // The empty key and the one-byte key 'k' test sort order: a key sorts before any longer key it
    // is a prefix of.
    sorted.entries.emplace_back(Bytes{'k'}, bytes_of("prefix first"));
    // Pairs compare first by key, so this gives the order that export writes.
    std::sort(sorted.entries.begin(), sorted.entries.end());
    const uint64_t c = new_handle(import_result(sorted.encode()));
    const Bytes canonical = export_state(c);
    crypto_device_release(c);

    State shuffled = sorted;
    std::mt19937 rng(7);
    std::shuffle(shuffled.entries.begin(), shuffled.entries.end(), rng);
    const uint64_t a = new_handle(import_result(shuffled.encode()));
    EXPECT_EQ(export_state(a), canonical);
    // Import in any order, then export, gives the sorted encoding.
    EXPECT_EQ(export_state(a), sorted.encode());

    State repeated = shuffled;
    // The key 'k',3 appears twice, with the later value last.
    repeated.entries.emplace_back(Bytes{'k', 3}, bytes_of("later"));
    const uint64_t b = new_handle(import_result(repeated.encode()));
    const State out = State::parse(export_state(b));
    // The entry count stays the same, so the repeated key was merged, not kept twice.
    EXPECT_EQ(out.entries.size(), sorted.entries.size());
    auto it = std::find_if(out.entries.begin(), out.entries.end(), [](const auto& e) {
        return e.first == Bytes{'k', 3};
    });
    ASSERT_NE(it, out.entries.end());
    EXPECT_EQ(it->second, bytes_of("later"));
    crypto_device_release(a);
    crypto_device_release(b);
}

TEST_F(DeviceState, IdentityIsNotCheckedAndBecomesTextLossily)
{
    State s = State::parse(state_);
    // 0xFF is invalid, and E2 82 is an incomplete sequence at the end of the identity.
    s.identity = {'a', 0xFF, 'b', 0xE2, 0x82};
    const uint64_t h = new_handle(import_result(s.encode()));
    Reader r(call_on(h, kIdentity));
    EXPECT_EQ(r.u8(), 0);
    // Each invalid part becomes one U+FFFD (EF BF BD) when read as text.
    EXPECT_EQ(r.text(), "a\xEF\xBF\xBD"
                        "b\xEF\xBF\xBD");
    // The stored identity keeps its raw bytes: export gives back exactly what was imported.
    EXPECT_EQ(export_state(h), s.encode());
    crypto_device_release(h);

    s.identity.clear();
    // An empty identity imports, although create refuses one.
    EXPECT_EQ(import_error(s.encode()), "imported");
}

TEST_F(DeviceState, TwoImportsAreIndependentDevices)
{
    const uint64_t a = new_handle(import_result(state_));
    const uint64_t b = new_handle(import_result(state_));
    auto da = velmarth::native::HandleTable::instance().lookup(a);
    auto db = velmarth::native::HandleTable::instance().lookup(b);
    ASSERT_TRUE(da && db);
    // Each import owns its own store.
    EXPECT_NE(&da->core().store(), &db->core().store());
    // Writing to a's store changes only a's export, and b still exports the original state.
    da->core().store().put(std::vector<uint8_t>{'x'}, std::vector<uint8_t>{'y'});
    EXPECT_NE(export_state(a), export_state(b));
    EXPECT_EQ(export_state(b), state_);
    crypto_device_release(a);
    crypto_device_release(b);
}

TEST_F(DeviceState, RandomSourceFailureWhileMakingTheProviderBreaksOff)
{
    // The random source fails on every request while this object is in scope.
    velmarth::crypto::ScopedRandomSource broken([](uint8_t*, size_t) { return false; });
    EXPECT_EQ(import_error(state_).rfind("broken off: ", 0), 0u);
    // Checks before the provider is made still answer as errors.
    EXPECT_EQ(import_error({2}), "invalid input: unknown state version");
    // A five-byte prefix is still the truncation error (1), so parsing happens before any
    // randomness is needed.
    EXPECT_EQ(import_result(Bytes(state_.begin(), state_.begin() + 5))[0], 1);
    // Create breaks off once it needs randomness, but an empty identity is refused (1) before that
    // point.
    EXPECT_EQ(call(kCreate, Args().text("x"))[0], 3);
    EXPECT_EQ(call(kCreate, Args().text(""))[0], 1);
}
