/*
 * Shared codec helpers: integer and opaque-byte lists inside one varint-prefixed vector, and
 * range-checked one-byte enums, which decode_content_type uses to accept only content types 1 to
 * 3.
 */
#include "mls/codec.h"
#include "mls/protocol.h"

namespace mls {
namespace codec {

void write_u16_list(tls::Writer& w, const std::vector<uint16_t>& items)
{
    w.vector([&](tls::Writer& body) {
        for (uint16_t v : items) body.u16(v);
    });
}

std::vector<uint16_t> read_u16_list(tls::Reader& r)
{
    tls::Reader body = r.vector();
    // The vector length counts bytes, so a remainder means a cut-off element; checking first lets
    // reserve size the result exactly, e.g. 6 bytes give 3 items.
    if (body.remaining() % 2 != 0) throw DecodeError("truncated uint16 list");
    std::vector<uint16_t> items;
    items.reserve(body.remaining() / 2);
    while (!body.empty()) items.push_back(body.u16());
    return items;
}

void write_u32_list(tls::Writer& w, const std::vector<uint32_t>& items)
{
    w.vector([&](tls::Writer& body) {
        for (uint32_t v : items) body.u32(v);
    });
}

std::vector<uint32_t> read_u32_list(tls::Reader& r)
{
    tls::Reader body = r.vector();
    // Same rule for four-byte entries: 10 bytes fail, 8 give two items.
    if (body.remaining() % 4 != 0) throw DecodeError("truncated uint32 list");
    std::vector<uint32_t> items;
    items.reserve(body.remaining() / 4);
    while (!body.empty()) items.push_back(body.u32());
    return items;
}

void write_bytes_list(tls::Writer& w, const std::vector<Bytes>& items)
{
    w.vector([&](tls::Writer& body) {
        for (const auto& item : items) body.opaque(item);
    });
}

std::vector<Bytes> read_bytes_list(tls::Reader& r)
{
    std::vector<Bytes> items;
    // Each element is its own opaque<V>, so the count isn't known in advance and nothing is
    // reserved.
    r.each([&](tls::Reader& body) { items.push_back(body.opaque()); });
    return items;
}

// Bounds are inclusive; anything outside is a DecodeError naming `what`, e.g. "invalid content
// type 4".
uint8_t read_enum8(tls::Reader& r, uint8_t first, uint8_t last, const char* what)
{
    const uint8_t v = r.u8();
    if (v < first || v > last) throw DecodeError(std::string("invalid ") + what + " " + std::to_string(v));
    return v;
}

}  // namespace codec

void encode_content_type(tls::Writer& w, ContentType type) { w.u8(static_cast<uint8_t>(type)); }

ContentType decode_content_type(tls::Reader& r)
{
    return static_cast<ContentType>(codec::read_enum8(r, 1, 3, "content type"));
}

}  // namespace mls
