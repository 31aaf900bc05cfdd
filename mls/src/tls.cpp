/*
 * Encodes and decodes a big-endian, length-prefixed wire format. Writer builds every multi-byte
 * integer from single bytes, high half first, and prefixes opaque data with a variable-length
 * size. Reader walks a byte view by position, and need checks each read against the bytes that
 * remain. In a variable-length size, the top two bits of the first byte pick a 1-, 2- or 4-byte
 * form, and the reader rejects any value a shorter form could hold. Reader::vector hands out a
 * sub-reader over one length-prefixed body, and finish rejects leftover bytes.
 */
#include "mls/tls.h"

namespace mls::tls {

void Writer::u16(uint16_t v)
{
    u8(static_cast<uint8_t>(v >> 8));
    u8(static_cast<uint8_t>(v));
}

void Writer::u32(uint32_t v)
{
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
}

void Writer::u64(uint64_t v)
{
    u32(static_cast<uint32_t>(v >> 32));
    u32(static_cast<uint32_t>(v));
}

void Writer::varint(uint64_t v)
{
    if (v < (1u << 6)) {
        u8(static_cast<uint8_t>(v));
    } else if (v < (1u << 14)) {
        // Example: 300 needs the two-byte form and goes on the wire as 0x412C. The reader sees
        // prefix 1, masks the two prefix bits off and gets 300 back.
        u16(static_cast<uint16_t>(0x4000 | v));
    } else if (v <= kMaxVarint) {
        u32(static_cast<uint32_t>(0x80000000u | v));
    } else {
        throw Error("vector too long to encode");
    }
}

void Writer::opaque(ByteView bytes)
{
    varint(bytes.size());
    raw(bytes);
}

void Reader::need(size_t n) const
{
    if (n > remaining()) throw DecodeError("truncated input");
}

uint8_t Reader::u8()
{
    need(1);
    return data_[pos_++];
}

uint16_t Reader::u16()
{
    need(2);
    uint16_t v = static_cast<uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
    pos_ += 2;
    return v;
}

uint32_t Reader::u32()
{
    // The high half is read in its own statement because the two operands of | are unsequenced.
    // Calling u16 twice in one expression could read the halves in either order.
    uint32_t hi = u16();
    return hi << 16 | u16();
}

uint64_t Reader::u64()
{
    uint64_t hi = u32();
    return hi << 32 | u32();
}

uint64_t Reader::varint()
{
    need(1);
    const uint8_t prefix = data_[pos_] >> 6;
    uint64_t v = 0;
    switch (prefix) {
    case 0:
        return u8() & 0x3f;
    case 1:
        v = u16() & 0x3fff;
        if (v < (1u << 6)) throw DecodeError("non-minimal varint");
        return v;
    case 2:
        v = u32() & 0x3fffffff;
        if (v < (1u << 14)) throw DecodeError("non-minimal varint");
        return v;
    default:
        throw DecodeError("invalid varint prefix");
    }
}

ByteView Reader::raw(size_t n)
{
    need(n);
    ByteView v = data_.subspan(pos_, n);
    pos_ += n;
    return v;
}

Bytes Reader::opaque()
{
    const uint64_t n = varint();
    // The claimed size is checked against the remaining input before raw_bytes allocates, so a
    // huge length fails as truncation instead of allocating.
    need(n);
    return raw_bytes(n);
}

Reader Reader::vector()
{
    const uint64_t n = varint();
    need(n);
    return Reader(raw(n));
}

bool Reader::present()
{
    switch (u8()) {
    case 0:
        return false;
    case 1:
        return true;
    default:
        throw DecodeError("invalid optional presence byte");
    }
}

void Reader::finish() const
{
    if (!empty()) throw DecodeError("trailing bytes");
}

}  // namespace mls::tls
