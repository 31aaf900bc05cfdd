/*
 * Fills buffers from the OS random source, or from a function installed by ScopedRandomSource, and
 * reports any failure by throwing RandomSourceFailure; short reads are repeated until the buffer
 * is full.
 */
#include "velmarth/crypto/os_random.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#include <ntsecapi.h>
#else
#include <sys/random.h>
#endif

namespace velmarth::crypto {
namespace {

// Null selects the system source; atomic so installing and reading a replacement never tear.
std::atomic<ScopedRandomSource::Fill> g_override{nullptr};

#ifdef _WIN32
void system_fill(uint8_t* out, size_t length)
{
    while (length > 0) {
        // BCryptGenRandom takes a ULONG count, so larger requests go in pieces of at most
        // 0xFFFFFFFF bytes.
        const ULONG piece = length > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<ULONG>(length);
        const NTSTATUS status = BCryptGenRandom(nullptr, out, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (!BCRYPT_SUCCESS(status) && !RtlGenRandom(out, piece)) {
            throw RandomSourceFailure("OS random source failed: BCryptGenRandom status "
                                      + std::to_string(static_cast<unsigned long>(status))
                                      + ", RtlGenRandom failed too");
        }
        out += piece;
        length -= piece;
    }
}
#else
void system_fill(uint8_t* out, size_t length)
{
    while (length > 0) {
        // getrandom may return fewer bytes than asked, so the loop advances by what it got, and an
        // interrupted call is retried.
        const ssize_t got = getrandom(out, length, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw RandomSourceFailure(std::string("OS random source failed: ") + std::strerror(errno));
        }
        out += got;
        length -= static_cast<size_t>(got);
    }
}
#endif

}  // namespace

void os_random(uint8_t* out, size_t length)
{
    if (auto fill = g_override.load()) {
        if (!fill(out, length)) throw RandomSourceFailure("OS random source failed");
        return;
    }
    system_fill(out, length);
}

// Each instance remembers the source it replaced and restores it on destruction, so nested
// instances unwind in reverse order.
ScopedRandomSource::ScopedRandomSource(Fill fill) : previous_(g_override.exchange(fill)) {}

ScopedRandomSource::~ScopedRandomSource() { g_override.store(previous_); }

}  // namespace velmarth::crypto
