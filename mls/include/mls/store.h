#pragma once
// The engine's whole state lives in one in-memory key-value store of byte
// keys and byte values. The protocol code never knows how bytes are kept;
// callers can copy every entry out and fill them back in.
#include "mls/bytes.h"

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace mls {

class MemoryStore {
public:
    using Entry = std::pair<Bytes, Bytes>;

    std::optional<Bytes> get(ByteView key) const;
    void put(ByteView key, ByteView value);
    void erase(ByteView key);

    // Writes staged together: an operation that fails half way leaves the
    // store as it was because nothing is applied until commit().
    class Batch {
    public:
        void put(ByteView key, ByteView value);
        void erase(ByteView key);
        bool empty() const { return ops_.empty(); }

    private:
        friend class MemoryStore;
        std::vector<std::pair<Bytes, std::optional<Bytes>>> ops_;
    };
    void commit(Batch&& batch);

    // Every entry, sorted by key.
    std::vector<Entry> entries() const;
    // Replaces the whole content.
    void replace_all(std::vector<Entry> entries);

private:
    mutable std::shared_mutex mutex_;
    std::map<Bytes, Bytes> map_;
};

}  // namespace mls
