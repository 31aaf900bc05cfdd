/*
 * Decodes call arguments from, and encodes results into, the bridge's byte format. ArgReader walks
 * the buffer with one position, and each read goes through take, which checks that the bytes
 * remain. Lengths and counts are signed 32-bit and must not be negative. ResultWriter appends to
 * one byte vector and refuses any length that does not fit the signed 32-bit form.
 */
#include "wire.h"

#include "velmarth/crypto/utf8.h"

#include <limits>

namespace velmarth::native {

const uint8_t* ArgReader::take(size_t n)
{
    // Written as n > size_ - pos_ rather than pos_ + n > size_, so a huge n cannot wrap the sum;
    // pos_ never passes size_.
    if (n > size_ - pos_) throw BreakOff("argument buffer ends before its arguments do");
    const uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
}

uint32_t ArgReader::read_u32()
{
    const uint8_t* p = take(4);
    // Little-endian: bytes 2C 01 00 00 read as 300.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t ArgReader::read_handle()
{
    const uint8_t* p = take(8);
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

int32_t ArgReader::read_length()
{
    // Values from 0x80000000 up are negative as int32 and break off, so every length stays within
    // the signed 32-bit range.
    const auto n = static_cast<int32_t>(read_u32());
    if (n < 0) throw BreakOff("negative length or count in arguments");
    return n;
}

mls::Bytes ArgReader::decode_bytes()
{
    const mls::ByteView v = view_bytes();
    return mls::Bytes(v.begin(), v.end());
}

mls::ByteView ArgReader::view_bytes()
{
    const auto n = size_t(read_length());
    return {take(n), n};
}

std::string ArgReader::decode_text()
{
    const auto n = size_t(read_length());
    const uint8_t* p = take(n);
    // Invalid UTF-8 breaks the call off rather than answering an error.
    if (!crypto::utf8_check({p, n}).ok) throw BreakOff("text argument is not valid UTF-8");
    return std::string(reinterpret_cast<const char*>(p), n);
}

// Reserve no more than the bytes left could hold, so a forged count costs nothing.
std::vector<mls::Bytes> ArgReader::decode_bytes_list()
{
    const auto n = size_t(read_length());
    std::vector<mls::Bytes> items;
    // Each item needs at least its 4-byte length, so the bytes left bound the real count; with 20
    // bytes left, a count of 1,000,000 reserves only 5 slots.
    items.reserve(std::min(n, (size_ - pos_) / 4));
    for (size_t i = 0; i < n; ++i) items.push_back(decode_bytes());
    return items;
}

std::vector<std::string> ArgReader::decode_text_list()
{
    const auto n = size_t(read_length());
    std::vector<std::string> items;
    items.reserve(std::min(n, (size_ - pos_) / 4));
    for (size_t i = 0; i < n; ++i) items.push_back(decode_text());
    return items;
}

void ResultWriter::u32(uint32_t v)
{
    for (int i = 0; i < 4; ++i) out_.push_back(uint8_t(v >> (8 * i)));
}

void ResultWriter::i32(int32_t v) { u32(static_cast<uint32_t>(v)); }

void ResultWriter::u64(uint64_t v)
{
    for (int i = 0; i < 8; ++i) out_.push_back(uint8_t(v >> (8 * i)));
}

void ResultWriter::length(size_t n)
{
    // Lengths above 2,147,483,647 break off, since the bridge carries them as int32.
    if (n > size_t(std::numeric_limits<int32_t>::max())) throw BreakOff("result is too large for the bridge");
    i32(static_cast<int32_t>(n));
}

void ResultWriter::bytes(mls::ByteView v)
{
    length(v.size());
    out_.insert(out_.end(), v.begin(), v.end());
}

void ResultWriter::text(std::string_view v)
{
    length(v.size());
    out_.insert(out_.end(), v.begin(), v.end());
}

void ResultWriter::bytes_list(const std::vector<mls::Bytes>& items)
{
    // A list is its count, then each item length-prefixed.
    length(items.size());
    for (const auto& item : items) bytes(item);
}

void ResultWriter::text_list(const std::vector<std::string>& items)
{
    length(items.size());
    for (const auto& item : items) text(item);
}

}  // namespace velmarth::native
