/*
 * Checks that a MemoryStore Batch changes nothing until commit and then applies its puts and
 * erases together, that entries are listed in key order, and that replace_all rebuilds the same
 * entries.
 */
#include "mls/store.h"

#include <gtest/gtest.h>

namespace mls {
namespace {

TEST(MemoryStore, BatchAppliesTogetherAndEntriesAreSorted)
{
    MemoryStore store;
    store.put(to_bytes("b"), to_bytes("2"));
    MemoryStore::Batch batch;
    batch.put(to_bytes("a"), to_bytes("1"));
    batch.erase(to_bytes("b"));
    batch.put(to_bytes("c"), to_bytes("3"));
    EXPECT_EQ(store.get(to_bytes("a")), std::nullopt) << "nothing applied before commit";
    store.commit(std::move(batch));

    auto entries = store.entries();
    // The batch erased b, leaving only a and c.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].first, to_bytes("a"));
    EXPECT_EQ(entries[1].first, to_bytes("c"));

    MemoryStore copy;
    copy.replace_all(entries);
    EXPECT_EQ(copy.entries(), entries);
}

}  // namespace
}  // namespace mls
