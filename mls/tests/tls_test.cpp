/*
 * Tests the Writer and Reader codec. It checks varints encoded at their shortest length and
 * decoded back, the refusal of longer encodings, a reserved prefix, truncation and oversized
 * values, and length checks made before allocating. It also covers optional presence flags,
 * refusal of trailing bytes, and vectors read element by element with each().
 */
#include "mls/tls.h"

#include <gtest/gtest.h>

namespace mls::tls {
namespace {

struct VarintCase {
    uint64_t value;
    const char* hex;
};

TEST(TlsVarint, EncodesMinimallyAndRoundTrips)
{
    // RFC 9420 §2.1.2 examples plus the boundaries of each prefix.
    const VarintCase cases[] = {
        {0, "00"},
        {37, "25"},
        {63, "3f"},
        {64, "4040"},
        {15293, "7bbd"},
        {16383, "7fff"},
        {16384, "80004000"},
        {494878333, "9d7f3e7d"},
        {kMaxVarint, "bfffffff"},
    };
    // Each value must produce exactly the listed hex and decode back with no bytes left over.
    for (const auto& c : cases) {
        Writer w;
        w.varint(c.value);
        EXPECT_EQ(to_hex(w.bytes()), c.hex) << c.value;
        Reader r(w.bytes());
        EXPECT_EQ(r.varint(), c.value);
        EXPECT_TRUE(r.empty());
    }
}

TEST(TlsVarint, RejectsBadHeaders)
{
    // A value written longer than needed is refused, as are the reserved prefix and a header with
    // too few bytes.
    const char* bad[] = {
        "4025",      // 37 in two bytes
        "80003fff",  // 16383 in four bytes
        "c0000000",  // reserved prefix
        "40",        // truncated
        "",          // empty
    };
    for (const char* hex : bad) {
        const Bytes input = from_hex(hex);
        Reader r(input);
        EXPECT_THROW(r.varint(), DecodeError) << hex;
    }
    Writer w;
    // The bfffffff case gives kMaxVarint as 2^30-1, and the Writer refuses anything larger.
    EXPECT_THROW(w.varint(kMaxVarint + 1), Error);
}

TEST(TlsReader, LengthIsCheckedBeforeAllocating)
{
    // Claims 2^30-1 bytes with only two present.
    const Bytes input = from_hex("bfffffff0102");
    // The claimed length must be checked against the bytes left, so this throws instead of
    // allocating about a gigabyte.
    Reader r(input);
    EXPECT_THROW(r.opaque(), DecodeError);
}

TEST(TlsReader, TrailingBytesAndOptionals)
{
    Writer w;
    w.opaque(to_bytes("abc"));
    // optional writes a presence flag followed by the body only when present, and the Reader's
    // present() reads that flag.
    w.optional(true, [](Writer& inner) { inner.u16(7); });
    w.optional(false, [](Writer&) {});
    Bytes encoded = w.take();

    Reader r(encoded);
    EXPECT_EQ(r.opaque(), to_bytes("abc"));
    ASSERT_TRUE(r.present());
    EXPECT_EQ(r.u16(), 7);
    EXPECT_FALSE(r.present());
    EXPECT_NO_THROW(r.finish());

    encoded.push_back(0);
    // decode_all requires the reader to finish exactly at the end of the input, so one extra byte
    // fails.
    EXPECT_THROW(decode_all<Bytes>(encoded, [](Reader& rr) { return rr.opaque(); }), DecodeError);

    const Bytes flag = from_hex("02");
    Reader bad_flag(flag);
    // A flag byte of 02 is neither of the accepted values and is refused.
    EXPECT_THROW(bad_flag.present(), DecodeError);
}

TEST(TlsReader, NestedVectors)
{
    Writer w;
    w.vector([](Writer& v) {
        v.u32(1);
        v.u32(2);
    });
    std::vector<uint32_t> got;
    Reader r(w.bytes());
    r.each([&](Reader& e) { got.push_back(e.u32()); });
    r.finish();
    EXPECT_EQ(got, (std::vector<uint32_t>{1, 2}));

    // A vector whose body ends inside an element.
    const Bytes short_body = from_hex("03000000");
    Reader partial(short_body);
    EXPECT_THROW(partial.each([](Reader& e) { e.u32(); }), DecodeError);
}

}  // namespace
}  // namespace mls::tls
