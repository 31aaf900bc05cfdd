#pragma once
// Calls the bridge the way the app does, for the fuzz targets.
#include "velmarth_core.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace fuzz {

inline std::vector<uint8_t> call(int32_t id, const uint8_t* data, size_t size)
{
    const auto n = int32_t(size);
    uint8_t* buf = bridge_buffer_new(n);
    if (n > 0) std::memcpy(buf, data, size);
    BridgeResult r = bridge_dispatch_sync(id, buf, n, n);
    std::vector<uint8_t> out(r.ptr, r.ptr + r.len);
    bridge_result_free(r);
    return out;
}

inline uint64_t handle_of(const std::vector<uint8_t>& result)
{
    uint64_t h = 0;
    for (int i = 8; i >= 1; --i) h = h << 8 | result[size_t(i)];
    return h;
}

// Every result is one of the three envelopes, whole.
inline void check_envelope(const std::vector<uint8_t>& r)
{
    if (r.empty() || (r[0] != 0 && r[0] != 1 && r[0] != 3)) std::abort();
    if (r[0] != 0) {
        if (r.size() < 5) std::abort();
        int32_t n = 0;
        std::memcpy(&n, r.data() + 1, 4);
        if (n < 0 || size_t(n) + 5 != r.size()) std::abort();
    }
}

}  // namespace fuzz
