#include "handle_table.h"

#include "wire.h"

#include <limits>
#include <mutex>
#include <string>

namespace velmarth::native {

HandleTable& HandleTable::instance()
{
    // Never torn down: the library is not unloaded while the app runs, and
    // a late release from another thread must not meet a destroyed table.
    static HandleTable* table = new HandleTable();
    return *table;
}

uint64_t HandleTable::insert(DeviceShare device)
{
    std::unique_lock lock(mutex_);
    const uint64_t value = next_;
    next_ = value >= kLastValue ? 1 : value + 1;
    if (entries_.count(value) != 0) {
        lock.unlock();
        throw BreakOff("handle value " + std::to_string(value) + " is still in use");
    }
    entries_.emplace(value, Entry{std::move(device), 1});
    return value;
}

DeviceShare HandleTable::lookup(uint64_t handle) const
{
    std::shared_lock lock(mutex_);
    auto it = entries_.find(handle);
    return it == entries_.end() ? nullptr : it->second.device;
}

bool HandleTable::retain(uint64_t handle)
{
    std::unique_lock lock(mutex_);
    auto it = entries_.find(handle);
    if (it == entries_.end() || it->second.count == std::numeric_limits<int32_t>::max()) return false;
    ++it->second.count;
    return true;
}

bool HandleTable::release(uint64_t handle)
{
    DeviceShare dropped;
    {
        std::unique_lock lock(mutex_);
        auto it = entries_.find(handle);
        if (it == entries_.end()) return false;
        if (--it->second.count == 0) {
            dropped = std::move(it->second.device);
            entries_.erase(it);
        }
    }
    // The table's share goes here, outside the lock; the device itself goes
    // with the last share, which may be a running operation's.
    dropped.reset();
    return true;
}

void HandleTable::set_next_value(uint64_t value)
{
    std::unique_lock lock(mutex_);
    next_ = value;
}

int32_t HandleTable::count_of(uint64_t handle) const
{
    std::shared_lock lock(mutex_);
    auto it = entries_.find(handle);
    return it == entries_.end() ? 0 : it->second.count;
}

}  // namespace velmarth::native
