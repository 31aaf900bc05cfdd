#pragma once
// Byte strings and hex helpers shared by the whole engine.
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mls {

// Engine byte strings are wiped when their storage is freed: secrets are
// kept in the same type as everything else, so none escapes the wipe.
template <class T>
struct CleansingAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = CleansingAllocator<U>;
    };
    CleansingAllocator() = default;
    template <class U>
    CleansingAllocator(const CleansingAllocator<U>&) noexcept
    {}
    void deallocate(T* p, std::size_t n) noexcept;
};

void cleanse(void* p, std::size_t n) noexcept;

template <class T>
void CleansingAllocator<T>::deallocate(T* p, std::size_t n) noexcept
{
    cleanse(p, n * sizeof(T));
    std::allocator<T>::deallocate(p, n);
}

template <class T, class U>
bool operator==(const CleansingAllocator<T>&, const CleansingAllocator<U>&) noexcept
{
    return true;
}

using Bytes = std::vector<uint8_t, CleansingAllocator<uint8_t>>;
using ByteView = std::span<const uint8_t>;

// Every failure inside the engine is an Error; its what() is the short,
// stable description that callers may show to users.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Input that does not parse as the TLS presentation language says.
class DecodeError : public Error {
public:
    using Error::Error;
};

Bytes from_hex(std::string_view hex);
std::string to_hex(ByteView bytes);

inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline Bytes to_bytes(ByteView v) { return Bytes(v.begin(), v.end()); }

inline Bytes concat(ByteView a, ByteView b)
{
    Bytes out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

}  // namespace mls
