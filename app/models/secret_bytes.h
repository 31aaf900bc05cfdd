#pragma once
// Wiping of the app's copies of secrets (vault keys, device states, state
// plaintexts, exported secrets) before their memory goes back to the heap.
//
// Qt's arrays are implicitly shared. Writing through a shared one would
// detach it: a fresh copy gets zeroed while the original stays readable. So
// only a buffer that this array alone owns is overwritten, whole (also the
// room before its first and after its last byte, where earlier contents may
// linger); a shared one is only let go, and whoever lets go of it last wipes
// it. Raw data the array does not own is never written.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>

namespace velmarth {

namespace secret_detail {

// Stores the compiler cannot drop as dead before the free. A vault state is
// megabytes: glibc's explicit_bzero clears it at memset speed, where
// volatile byte stores take milliseconds.
inline void zero(void* p, std::size_t n) noexcept
{
#if defined(__GLIBC__)
    explicit_bzero(p, n);
#else
    auto* v = static_cast<volatile unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) v[i] = 0;
#endif
}

template <class Pointer>
bool zeroOwned(Pointer& d) noexcept
{
    if (d.isShared()) return false;  // also true for raw and static data
    using T = std::remove_pointer_t<decltype(d.data())>;
    zero(d.data() - d.freeSpaceAtBegin(), std::size_t(d.allocatedCapacity()) * sizeof(T));
    return true;
}

}  // namespace secret_detail

// Zeroes every byte of the buffer when this array alone owns it; the size
// stays. False, and nothing written, when the buffer is shared or not owned.
inline bool overwrite(QByteArray& bytes) noexcept { return secret_detail::zeroOwned(bytes.data_ptr()); }
inline bool overwrite(QString& text) noexcept { return secret_detail::zeroOwned(text.data_ptr()); }
// Zeroes the whole capacity, the bytes past the end included.
inline bool overwrite(std::string& text) noexcept
{
    const std::size_t size = text.size();
    text.resize(text.capacity());  // within the capacity: no reallocation
    secret_detail::zero(text.data(), text.size());
    text.resize(size);
    return true;
}

// Overwrites what the holder alone owns, then empties it.
template <class T>
void wipe(T& holder) noexcept
{
    overwrite(holder);
    holder.clear();
    if constexpr (std::is_same_v<T, std::string>) holder.shrink_to_fit();
}

template <class T>
void wipe(std::optional<T>& holder) noexcept
{
    if (holder) wipe(*holder);
    holder.reset();
}

// Wipes a holder when the scope ends, however it ends.
template <class T>
class Wiped {
public:
    explicit Wiped(T& holder) : holder_(holder) {}
    ~Wiped() { wipe(holder_); }
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;

private:
    T& holder_;
};

}  // namespace velmarth
