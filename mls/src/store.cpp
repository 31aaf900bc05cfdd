/*
 * Byte-keyed in-memory map behind a shared mutex: reads take a shared lock and writes take an
 * exclusive one. A Batch gathers puts and erases without locking, and commit applies them in order
 * under one exclusive lock, so readers see either all of a batch or none of it.
 */
#include "mls/store.h"

namespace mls {

std::optional<Bytes> MemoryStore::get(ByteView key) const
{
    std::shared_lock lock(mutex_);
    auto it = map_.find(to_bytes(key));
    if (it == map_.end()) return std::nullopt;
    // The value is returned as a copy, so it outlives the lock.
    return it->second;
}

void MemoryStore::put(ByteView key, ByteView value)
{
    std::unique_lock lock(mutex_);
    map_[to_bytes(key)] = to_bytes(value);
}

void MemoryStore::erase(ByteView key)
{
    std::unique_lock lock(mutex_);
    map_.erase(to_bytes(key));
}

void MemoryStore::Batch::put(ByteView key, ByteView value) { ops_.emplace_back(to_bytes(key), to_bytes(value)); }

void MemoryStore::Batch::erase(ByteView key) { ops_.emplace_back(to_bytes(key), std::nullopt); }

void MemoryStore::commit(Batch&& batch)
{
    std::unique_lock lock(mutex_);
    // Operations run in insertion order, so a later put or erase on the same key wins.
    for (auto& [key, value] : batch.ops_) {
        if (value)
            map_[std::move(key)] = std::move(*value);
        else
            map_.erase(key);
    }
    // The batch is emptied so that committing it again replays nothing.
    batch.ops_.clear();
}

std::vector<MemoryStore::Entry> MemoryStore::entries() const
{
    std::shared_lock lock(mutex_);
    return {map_.begin(), map_.end()};
}

void MemoryStore::replace_all(std::vector<Entry> entries)
{
    // The new map is built before locking, so the exclusive lock covers only the swap. A duplicate
    // key keeps its last value. The old contents are destroyed after the lock is released, because
    // lock is declared after fresh.
    std::map<Bytes, Bytes> fresh;
    for (auto& [key, value] : entries) fresh[std::move(key)] = std::move(value);
    std::unique_lock lock(mutex_);
    map_.swap(fresh);
}

}  // namespace mls
