#pragma once
// The operating system's cryptographic random source. A failure is not an
// ordinary outcome: it throws RandomSourceFailure, which the bridge turns
// into a broken-off call.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace velmarth::crypto {

class RandomSourceFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

void os_random(uint8_t* out, size_t length);

// Test seam: replaces the source while alive. The replacement returns false
// to report a failure.
class ScopedRandomSource {
public:
    using Fill = bool (*)(uint8_t* out, size_t length);
    explicit ScopedRandomSource(Fill fill);
    ~ScopedRandomSource();
    ScopedRandomSource(const ScopedRandomSource&) = delete;
    ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

private:
    Fill previous_;
};

}  // namespace velmarth::crypto
