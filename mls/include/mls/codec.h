#pragma once
// Helpers shared by the RFC 9420 value types: whole-value encode/decode,
// vectors of structs and of uint16 code points, validated enums.
#include "mls/tls.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mls {

template <class T>
Bytes encode(const T& value)
{
    tls::Writer w;
    value.encode(w);
    return w.take();
}

// Decodes exactly one T; trailing bytes are a DecodeError.
template <class T>
T decode(ByteView data)
{
    return tls::decode_all<T>(data, [](tls::Reader& r) { return T::decode(r); });
}

namespace codec {

template <class T>
void write_list(tls::Writer& w, const std::vector<T>& items)
{
    w.vector([&](tls::Writer& body) {
        for (const auto& item : items) item.encode(body);
    });
}

// Every element consumes at least one byte of the bounded vector body, so
// the list never grows beyond what the input justifies.
template <class T>
std::vector<T> read_list(tls::Reader& r)
{
    std::vector<T> items;
    r.each([&](tls::Reader& body) { items.push_back(T::decode(body)); });
    return items;
}

void write_u16_list(tls::Writer& w, const std::vector<uint16_t>& items);
std::vector<uint16_t> read_u16_list(tls::Reader& r);
void write_u32_list(tls::Writer& w, const std::vector<uint32_t>& items);
std::vector<uint32_t> read_u32_list(tls::Reader& r);
void write_bytes_list(tls::Writer& w, const std::vector<Bytes>& items);
std::vector<Bytes> read_bytes_list(tls::Reader& r);

// Reads a uint8 enum and rejects values outside [first, last].
uint8_t read_enum8(tls::Reader& r, uint8_t first, uint8_t last, const char* what);

}  // namespace codec
}  // namespace mls
