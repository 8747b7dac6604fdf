#include "store/expiryLanes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quon {
namespace {

using namespace std::chrono_literals;
using timePoint = expiryLanes::timePoint;

// The lanes link entries they do not own: the fixture makes and frees them.
struct lanesFixture : ::testing::Test {
    expiryLanes lanes;
    std::vector<entryNode*> held;
    timePoint start{std::chrono::hours{1000}};

    ~lanesFixture() override {
        for (entryNode* each : held) entryNode::destroy(each);
    }
    entryNode* place(std::string_view key, timePoint at, std::chrono::nanoseconds lifetime) {
        entryNode* entry = entryNode::make(key, "v", at + lifetime);
        lanes.place(entry, lanes.laneFor(key, lifetime));
        held.push_back(entry);
        return entry;
    }
    // What the store does with a lapsed entry, minus the table.
    void erase(entryNode* gone) {
        lanes.leave(gone);
        std::erase(held, gone);
        erased.emplace_back(gone->key());
        entryNode::destroy(gone);
    }
    std::vector<std::string> erased;
    std::vector<std::string> reclaim(timePoint now, std::size_t budget) {
        erased.clear();
        lanes.reclaim(now, budget, [this](entryNode* e) { erase(e); });
        return erased;
    }
};

TEST(expiryLanesFamily, isTheTextUpToTheFirstColon) {
    struct {
        std::string_view key, family;
    } cases[] = {{"code_hosts:ABC", "code_hosts:"}, {"a:b:c", "a:"}, {"plain", ""}, {":x", ":"}, {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(expiryLanes::familyOf(c.key), c.family) << c.key;
}

TEST_F(lanesFixture, lanesAreByFamilyAndLifetime) {
    EXPECT_EQ(lanes.laneFor("a:1", 30s), lanes.laneFor("a:2", 30s));
    EXPECT_NE(lanes.laneFor("a:1", 30s), lanes.laneFor("a:1", 120s));
    EXPECT_NE(lanes.laneFor("a:1", 30s), lanes.laneFor("b:1", 30s));
}

// Each lane gives up its oldest first, within the budget, and the lower bound
// on the next expiry is exact afterwards.
TEST_F(lanesFixture, reclaimTakesTheLapsedOldestFirstWithinTheBudget) {
    for (int i = 0; i < 5; ++i) place("a:" + std::to_string(i), start + std::chrono::seconds{i}, 30s);
    place("b:0", start, 120s);
    EXPECT_EQ(lanes.nextExpiry(), start + 30s);
    EXPECT_TRUE(reclaim(start + 30s, 10).empty());  // live at its expiry instant
    EXPECT_EQ(reclaim(start + 32s + 1ns, 2), (std::vector<std::string>{"a:0", "a:1"}));
    EXPECT_EQ(reclaim(start + 32s + 1ns, 10), (std::vector<std::string>{"a:2"}));
    EXPECT_EQ(lanes.nextExpiry(), start + 33s);
    EXPECT_EQ(reclaim(start + 1h, 10), (std::vector<std::string>{"a:3", "a:4", "b:0"}));
    EXPECT_EQ(lanes.nextExpiry(), timePoint::max());
    EXPECT_EQ(lanes.anyEntry(), nullptr);
}

// A renewal moves the entry to the new end of its lane, or into the lane of
// its new lifetime, so reclaiming follows the current expiry.
TEST_F(lanesFixture, renewalMovesTheEntryToTheNewEnd) {
    entryNode* renewed = place("a:renewed", start, 30s);
    place("a:other", start + 1s, 30s);
    entryNode* shortened = place("a:shortened", start, 120s);
    lanes.renew(renewed, 30s, start + 20s + 30s);
    lanes.renew(shortened, 10s, start + 20s + 10s);
    EXPECT_EQ(renewed->entry.expiresAt, start + 50s);
    EXPECT_EQ(reclaim(start + 31s + 1ns, 10), (std::vector<std::string>{"a:other", "a:shortened"}));
    EXPECT_EQ(reclaim(start + 50s + 1ns, 10), (std::vector<std::string>{"a:renewed"}));
}

TEST_F(lanesFixture, countPrefixWalksItsFamilyOnlyAndErasesItsLapsed) {
    place("code_hosts:AB", start, 1h);
    place("code_hosts:AC", start, 30s);
    place("code_hosts:X", start, 10s);
    place("hosts_code:x", start, 10s);
    place("plain", start, 1h);
    auto count = [&](std::string_view prefix, timePoint now) {
        erased.clear();
        return lanes.countPrefix(prefix, now, [this](entryNode* e) { erase(e); });
    };
    EXPECT_EQ(count("code_hosts:A", start), 2);
    EXPECT_EQ(count("code", start), 3);
    EXPECT_EQ(count("", start), 5);
    EXPECT_EQ(count("code_hosts:", start + 10s + 1ns), 2);
    EXPECT_EQ(erased, std::vector<std::string>{"code_hosts:X"});  // hosts_code:x is another family's
    EXPECT_EQ(count("pl", start + 10s + 1ns), 1);
    EXPECT_TRUE(erased.empty());
}

}  // namespace
}  // namespace quon
