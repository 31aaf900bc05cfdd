#pragma once
// The process-wide table of live devices: handle value -> (the device,
// shared with the operations using it; the references the app holds).
#include "crypto_device.h"

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>

namespace velmarth::native {

class HandleTable {
public:
    static constexpr uint64_t kLastValue = 2'147'483'600;

    static HandleTable& instance();

    // A new entry with count 1. Throws BreakOff when the counter's value is
    // still live; the live entry is left untouched.
    uint64_t insert(DeviceShare device);
    // The device, or null when the value names no live device.
    DeviceShare lookup(uint64_t handle) const;
    // False when the value names no live device.
    bool retain(uint64_t handle);
    bool release(uint64_t handle);

    // Test seams.
    void set_next_value(uint64_t value);
    int32_t count_of(uint64_t handle) const;

private:
    struct Entry {
        DeviceShare device;
        int32_t count;
    };
    mutable std::shared_mutex mutex_;
    std::map<uint64_t, Entry> entries_;
    uint64_t next_ = 1;
};

}  // namespace velmarth::native
