#pragma once
// Byte format of the bridge: little-endian numbers, signed 32-bit lengths
// and counts, items back to back.
#include "mls/bytes.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmarth::native {

// A failure that breaks the call off (action 3) instead of answering it.
class BreakOff : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads arguments in place; every read is bounded by the allocated length.
class ArgReader {
public:
    ArgReader(const uint8_t* data, int32_t allocated) : data_(data), size_(allocated < 0 ? 0 : size_t(allocated)) {}

    uint32_t read_u32();
    uint64_t read_handle();
    mls::Bytes decode_bytes();
    // The bytes where they lie in the argument buffer, valid while it lives.
    mls::ByteView view_bytes();
    std::string decode_text();
    std::vector<mls::Bytes> decode_bytes_list();
    std::vector<std::string> decode_text_list();
    size_t position() const { return pos_; }

private:
    int32_t read_length();
    const uint8_t* take(size_t n);

    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Builds one result buffer: action byte, then the payload. Results carry
// keys and device states, so every buffer it outgrows is wiped.
class ResultWriter {
public:
    explicit ResultWriter(uint8_t action) { out_.push_back(action); }

    void u8(uint8_t v) { out_.push_back(v); }
    void boolean(bool v) { out_.push_back(v ? 1 : 0); }
    void u32(uint32_t v);
    void i32(int32_t v);
    void u64(uint64_t v);
    void length(size_t n);
    void bytes(mls::ByteView v);
    void text(std::string_view v);
    void bytes_list(const std::vector<mls::Bytes>& items);
    void text_list(const std::vector<std::string>& items);

    mls::Bytes& data() { return out_; }

private:
    mls::Bytes out_;
};

enum Action : uint8_t { kSuccess = 0, kError = 1, kBrokenOff = 3 };

}  // namespace velmarth::native
