#pragma once
// The 23 operation bodies, indexed by function id - 1. Each decodes its
// arguments, runs the operation and returns the whole result buffer; a
// break-off leaves the body as an exception.
#include "wire.h"

#include "velmarth_bridge_ids.h"

#include <array>
#include <cstdint>
#include <vector>

namespace velmarth::native {

// One call's argument buffer, owned by the call from dispatch on.
class Call {
public:
    Call(uint8_t* buffer, int32_t allocated, int32_t data_len)
        : args(buffer, allocated), buffer_(buffer), allocated_(allocated), data_len_(data_len)
    {}
    ~Call() { free_buffer(); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // The whole data length must have been read; frees the buffer.
    void finish_arguments();
    // The same check, but the buffer stays until the call ends: views into
    // it are still in use.
    void check_arguments() const;

    ArgReader args;

private:
    void free_buffer();
    uint8_t* buffer_;
    int32_t allocated_;
    int32_t data_len_;
};

using Body = mls::Bytes (*)(Call&);
inline constexpr int32_t kOperationCount = VELMARTH_FN_COUNT;
extern const std::array<Body, kOperationCount> kOperations;

}  // namespace velmarth::native
