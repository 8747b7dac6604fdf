#include "store/incrementalTable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/failingPages.h"
#include "tests/support/testHashKey.h"

namespace quon {
namespace {

// The table links entries it does not own: the fixture makes and frees them.
struct tableFixture : ::testing::Test {
    incrementalTable table{testHashKey};
    std::vector<entryNode*> made;

    ~tableFixture() override {
        for (entryNode* each : made) entryNode::destroy(each);
    }
    static std::string keyOf(std::size_t i) { return "k:" + std::to_string(i); }
    // With a step of any resize under way after it, as the store takes one.
    entryNode* add(std::size_t i, bool step = true) {
        std::size_t chain = 0;
        EXPECT_EQ(table.find(keyOf(i), &chain), nullptr);
        entryNode* entry = entryNode::make(keyOf(i), "v", {});
        table.add(entry, chain);
        made.push_back(entry);
        if (step && table.resizing()) {
            EXPECT_TRUE(table.moveSomeBuckets());
        }
        return entry;
    }
    void expectAllFound() {
        for (std::size_t i = 0; i < made.size(); ++i) ASSERT_EQ(table.find(keyOf(i)), made[i]) << i;
    }
    void finishResize() {
        for (int steps = 0; table.resizing() && steps < 100'000; ++steps) ASSERT_TRUE(table.moveSomeBuckets());
        ASSERT_FALSE(table.resizing());
    }
};

TEST_F(tableFixture, growsWhenFullerThanOneEntryABucketAndMovesInBoundedSteps) {
    for (std::size_t i = 0; i < incrementalTable::initialBuckets; ++i) add(i);
    EXPECT_FALSE(table.resizing());
    add(incrementalTable::initialBuckets, false);
    ASSERT_TRUE(table.resizing());
    auto shape = table.inspect();
    EXPECT_EQ(shape.buckets, 2 * incrementalTable::initialBuckets);
    EXPECT_EQ(shape.bucketsToMove, incrementalTable::initialBuckets);
    expectAllFound();  // found in either table meanwhile
    finishResize();
    EXPECT_EQ(table.inspect().entries, made.size());
    expectAllFound();
}

TEST_F(tableFixture, removingForgetsTheEntryAndShrinkingFollowsASparseTable) {
    for (std::size_t i = 0; i < 1000; ++i) add(i);
    finishResize();
    ASSERT_EQ(table.inspect().buckets, 1024u);
    EXPECT_FALSE(table.shrinkIfSparse());
    for (std::size_t i = 10; i < 1000; ++i) {
        ASSERT_NE(table.find(keyOf(i)), nullptr);  // remembered as found lately
        table.remove(made[i]);
        ASSERT_EQ(table.find(keyOf(i)), nullptr) << i;
        entryNode::destroy(made[i]);
    }
    made.resize(10);
    EXPECT_LT(table.entries(), table.sparseBelow());
    ASSERT_TRUE(table.shrinkIfSparse());
    finishResize();
    EXPECT_EQ(table.inspect().buckets, 32u);
    expectAllFound();
}

TEST_F(tableFixture, aResizeThatCannotGetItsTableLeavesTheTableAsItWas) {
    for (std::size_t i = 0; i < incrementalTable::initialBuckets; ++i) add(i);
    auto before = table.inspect();
    {
        failingPages noMemory;
        EXPECT_FALSE(table.startResize(64, 0));
        EXPECT_FALSE(table.startResize(16, 1));
        add(incrementalTable::initialBuckets);  // growth due, but no memory: postponed
        EXPECT_GE(failingPages::refused, 3);
    }
    EXPECT_FALSE(table.resizing());
    EXPECT_EQ(table.inspect().buckets, before.buckets);
    EXPECT_EQ(table.inspect().seedGeneration, before.seedGeneration);
    expectAllFound();
    add(incrementalTable::initialBuckets + 1);  // now it grows
    EXPECT_TRUE(table.resizing());
    finishResize();
    expectAllFound();
}

// A table of more than one chunk maps its chunks as entries move in: a move
// that cannot map one leaves the entry in its old chain, and the next step
// that can goes on from there.
TEST_F(tableFixture, aMoveThatCannotMapItsBucketLeavesTheEntryWhereItWas) {
    constexpr std::size_t full = bucketArray::chunkSlots;
    for (std::size_t i = 0; i < full; ++i) add(i);
    finishResize();
    ASSERT_EQ(table.inspect().buckets, full);
    add(full, false);
    ASSERT_TRUE(table.resizing());
    {
        failingPages noMemory;
        // The first step passes the empty buckets up to the first entry, and stops there.
        EXPECT_FALSE(table.moveSomeBuckets());
        auto before = table.inspect();
        EXPECT_GT(before.bucketsToMove, full - incrementalTable::slotsScannedPerStep);
        for (int step = 0; step < 10; ++step) EXPECT_FALSE(table.moveSomeBuckets());
        auto shape = table.inspect();
        EXPECT_EQ(shape.bucketsToMove, before.bucketsToMove);
        EXPECT_EQ(shape.entries, full + 1);
        expectAllFound();
        // Nor can an entry be added to an unmapped bucket: nothing is linked.
        entryNode* extra = entryNode::make("k:extra", "v", {});
        EXPECT_THROW(table.add(extra, 0), std::bad_alloc);
        entryNode::destroy(extra);
        EXPECT_EQ(table.find("k:extra"), nullptr);
        EXPECT_EQ(table.entries(), made.size());
    }
    finishResize();
    EXPECT_EQ(table.inspect().buckets, 2 * full);
    expectAllFound();
}

}  // namespace
}  // namespace quon
