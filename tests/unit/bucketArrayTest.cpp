/*
 * Checks when an array of bucket heads gets its memory: a single chunk at construction, several
 * chunks one by one as slots are written. The tests write through slot, which may map a chunk and
 * throw, and look through find, which gives null for an unmapped chunk and so tells it from an
 * empty slot.
 */
#include "store/bucketArray.h"

#include <gtest/gtest.h>

#include <new>

#include "tests/support/failingPages.h"

namespace quon {
namespace {

// Makes a distinct non-null pointer for each n above zero, such as address 64 for 1. No entry
// lives there, so tests may only compare it, not dereference it.
entryNode* marker(int n) { return reinterpret_cast<entryNode*>(static_cast<std::uintptr_t>(n) * 64); }

TEST(bucketArray, aSingleChunkIsMappedAtOnceAndStartsEmpty) {
    bucketArray buckets{16};
    EXPECT_EQ(buckets.size(), 16u);
    for (std::size_t i = 0; i < 16; ++i) {
        ASSERT_NE(buckets.find(i), nullptr);
        EXPECT_EQ(*buckets.find(i), nullptr);
    }
}

// Larger arrays map a chunk when one of its slots is first written, and a
// released chunk reads as empty again.
TEST(bucketArray, chunksAreMappedWhenWrittenAndGivenBack) {
    constexpr std::size_t size = 4 * bucketArray::chunkSlots;
    bucketArray buckets{size};
    for (std::size_t i : {std::size_t{0}, bucketArray::chunkSlots, size - 1}) EXPECT_EQ(buckets.find(i), nullptr);
    buckets.slot(bucketArray::chunkSlots + 5) = marker(1);
    EXPECT_EQ(buckets.find(0), nullptr);  // other chunks stay unmapped
    ASSERT_NE(buckets.find(bucketArray::chunkSlots), nullptr);
    EXPECT_EQ(*buckets.find(bucketArray::chunkSlots), nullptr);
    EXPECT_EQ(*buckets.find(bucketArray::chunkSlots + 5), marker(1));
    buckets.release(bucketArray::chunkSlots + 5);
    EXPECT_EQ(buckets.find(bucketArray::chunkSlots + 5), nullptr);
}

TEST(bucketArray, aFailedMappingThrowsAndChangesNothing) {
    constexpr std::size_t size = 2 * bucketArray::chunkSlots;
    bucketArray buckets{size};
    // Maps the first chunk while memory is available, so that slot 2 below needs none.
    buckets.slot(1) = marker(1);
    {
        failingPages noMemory;
        EXPECT_THROW(buckets.slot(bucketArray::chunkSlots), std::bad_alloc);
        EXPECT_EQ(buckets.find(bucketArray::chunkSlots), nullptr);
        // A mapped chunk needs no memory.
        buckets.slot(2) = marker(2);
        EXPECT_THROW(bucketArray{16}, std::bad_alloc);
        // The second chunk and the new array were refused; writing slot 2 asked for nothing.
        EXPECT_EQ(failingPages::refused, 2);
    }
    buckets.slot(bucketArray::chunkSlots) = marker(3);
    EXPECT_EQ(*buckets.find(1), marker(1));
    EXPECT_EQ(*buckets.find(2), marker(2));
    EXPECT_EQ(*buckets.find(bucketArray::chunkSlots), marker(3));
}

}  // namespace
}  // namespace quon
