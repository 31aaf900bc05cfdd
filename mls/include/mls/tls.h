#pragma once
// TLS presentation language codec with the variable-length vector headers
// of RFC 9420 §2.1.2. Readers are strict: truncation, non-minimal length
// headers and trailing bytes are DecodeErrors, and every length is compared
// with the bytes left before anything is allocated.
#include "mls/bytes.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace mls::tls {

// Largest length a varint header can carry (30 bits).
inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 30) - 1;

class Writer {
public:
    void u8(uint8_t v)
    {
        room(1);
        out_.push_back(v);
    }
    void u16(uint16_t v);
    void u32(uint32_t v);
    void u64(uint64_t v);
    void varint(uint64_t v);
    void raw(ByteView bytes)
    {
        room(bytes.size());
        out_.insert(out_.end(), bytes.begin(), bytes.end());
    }
    // opaque<V>: varint length, then the bytes.
    void opaque(ByteView bytes);
    // A vector<V> whose body is written by `body(Writer&)`.
    template <class F>
    void vector(F&& body)
    {
        Writer inner;
        std::forward<F>(body)(inner);
        opaque(inner.out_);
    }
    // optional<T>: presence byte, then the value written by `body`.
    template <class F>
    void optional(bool present, F&& body)
    {
        u8(present ? 1 : 0);
        if (present) std::forward<F>(body)(*this);
    }

    const Bytes& bytes() const { return out_; }
    Bytes take() { return std::move(out_); }

private:
    // The buffer wipes what it lets go of, so growing byte by byte from
    // nothing would allocate, copy and wipe at every power of two: start with
    // room for a label or a small struct.
    void room(size_t n)
    {
        if (out_.capacity() - out_.size() >= n) return;
        out_.reserve(std::max(out_.size() + n, std::max<size_t>(2 * out_.capacity(), 64)));
    }

    Bytes out_;
};

class Reader {
public:
    explicit Reader(ByteView data) : data_(data) {}
    // A reader only borrows its bytes: refuse temporaries at compile time.
    explicit Reader(Bytes&&) = delete;

    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    uint64_t u64();
    uint64_t varint();
    ByteView raw(size_t n);
    Bytes raw_bytes(size_t n)
    {
        auto v = raw(n);
        return Bytes(v.begin(), v.end());
    }
    Bytes opaque();
    // Reads a varint-prefixed vector and returns a reader over its body.
    Reader vector();
    // Reads each element of a varint-prefixed vector with `element(Reader&)`.
    template <class F>
    void each(F&& element)
    {
        Reader body = vector();
        while (!body.empty()) element(body);
    }
    // optional<T>: returns the presence flag; rejects values other than 0/1.
    bool present();

    bool empty() const { return pos_ == data_.size(); }
    size_t remaining() const { return data_.size() - pos_; }
    size_t position() const { return pos_; }
    // The bytes consumed so far.
    ByteView consumed() const { return data_.first(pos_); }
    // Rejects trailing bytes.
    void finish() const;

private:
    void need(size_t n) const;
    ByteView data_;
    size_t pos_ = 0;
};

// Decodes a whole value with `read(Reader&)` and rejects trailing bytes.
template <class T, class F>
T decode_all(ByteView data, F&& read)
{
    Reader r(data);
    T value = std::forward<F>(read)(r);
    r.finish();
    return value;
}

}  // namespace mls::tls
