#include "store/memoryStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <new>
#include <random>
#include <vector>

#include "tests/support/failingAllocations.h"
#include "tests/support/failingPages.h"
#include "tests/support/manualClock.h"
#include "tests/support/testHashKey.h"

namespace quon {
namespace {

using namespace std::chrono_literals;

struct storeFixture : ::testing::Test {
    manualClock clock;
    memoryStore store{clock, testHashKey};

    std::optional<std::string> value(std::string_view key) {
        std::string out = "stale";
        if (!store.get(key, out)) {
            EXPECT_EQ(out, "");  // not found gives empty text
            return std::nullopt;
        }
        return out;
    }
};

TEST_F(storeFixture, liveAtItsExpiryInstantAndGoneJustAfter) {
    store.set("k", "v", 30s);
    clock.advance(30s);
    EXPECT_EQ(value("k"), "v");
    EXPECT_TRUE(store.exists("k"));
    clock.advance(1ns);
    EXPECT_FALSE(store.exists("k"));
    EXPECT_EQ(value("k"), std::nullopt);
}

TEST_F(storeFixture, meetingAnExpiredEntryRemovesIt) {
    for (auto meet : {+[](memoryStore& s) { s.exists("k"); }, +[](memoryStore& s) {
                          std::string out;
                          s.get("k", out);
                      },
                      +[](memoryStore& s) { s.expire("k", 30s); }}) {
        store.set("k", "v", 1s);
        store.set("other", "v", 1h);
        clock.advance(2s);
        meet(store);
        EXPECT_EQ(store.heldEntries(), 1u);
        EXPECT_FALSE(store.expire("k", 30s));  // nothing to renew or create
        store.del({"other"});
    }
}

TEST_F(storeFixture, readingDoesNotRenew) {
    store.set("k", "v", 10s);
    clock.advance(5s);
    EXPECT_TRUE(store.exists("k"));
    clock.advance(5s + 1ns);
    EXPECT_FALSE(store.exists("k"));
}

TEST_F(storeFixture, setReplacesValueAndExpiryEvenWhenEarlier) {
    store.set("k", "old", 120s);
    store.set("k", "new", 10s);
    EXPECT_EQ(value("k"), "new");
    clock.advance(10s + 1ns);
    EXPECT_EQ(value("k"), std::nullopt);

    store.set("dead", "x", 1s);
    clock.advance(2s);
    store.set("dead", "alive", 1s);  // an expired entry is simply replaced
    EXPECT_EQ(value("dead"), "alive");
}

// A set of a live key that cannot get the memory it needs (a lane for a
// lifetime not seen in its family, a longer value's block) throws and leaves
// the entry whole: the old value with the old expiry.
TEST_F(storeFixture, setThatRunsOutOfMemoryLeavesTheEntryAsItWas) {
    struct {
        const char* name;
        std::string value;
        std::chrono::nanoseconds lifetime;
    } cases[] = {
        {"new lifetime", "new", 45s},
        {"longer value", std::string(100, 'n'), 30s},
        {"both", std::string(100, 'n'), 50s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manualClock own;
        memoryStore fresh{own, testHashKey};
        fresh.set("k:a", "old", 30s);
        bool refused = false;
        {
            failingAllocations noMemory;
            try {
                fresh.set("k:a", c.value, c.lifetime);
            } catch (const std::bad_alloc&) {
                refused = true;
            }
        }
        EXPECT_TRUE(refused);
        std::string got;
        EXPECT_TRUE(fresh.get("k:a", got));
        EXPECT_EQ(got, "old");
        own.advance(30s);
        EXPECT_TRUE(fresh.exists("k:a"));
        own.advance(1ns);
        EXPECT_FALSE(fresh.exists("k:a"));
        fresh.set("k:a", c.value, c.lifetime);  // with memory it takes
        EXPECT_TRUE(fresh.get("k:a", got));
        EXPECT_EQ(got, c.value);
    }
}

TEST_F(storeFixture, expireCountsFromNowAndMayShorten) {
    store.set("k", "v", 120s);
    clock.advance(10s);
    EXPECT_TRUE(store.expire("k", 30s));
    EXPECT_EQ(value("k"), "v");  // value untouched
    clock.advance(30s);
    EXPECT_TRUE(store.exists("k"));  // 40 s after the write
    clock.advance(1ns);
    EXPECT_FALSE(store.exists("k"));
}

TEST_F(storeFixture, expireReadsTheClockTwice) {
    store.set("k", "v", 30s);
    auto before = clock.reads;
    EXPECT_TRUE(store.expire("k", 30s));
    EXPECT_EQ(clock.reads - before, 2);
    EXPECT_FALSE(store.expire("never", 30s));
    EXPECT_EQ(store.heldEntries(), 1u);  // expire creates nothing
}

TEST_F(storeFixture, delRemovesLiveAndExpiredAndSkipsMissing) {
    store.set("a", "1", 1s);
    store.set("b", "2", 1h);
    store.set("c", "3", 1h);
    clock.advance(2s);
    store.del({"a", "missing", "b"});
    EXPECT_EQ(store.heldEntries(), 1u);
    EXPECT_EQ(value("c"), "3");
}

TEST_F(storeFixture, countPrefixCountsLiveAndSweepsEveryExpiredEntry) {
    store.set("code_hosts:A", "h", 10s);
    store.set("code_hosts:B", "h", 30s);
    store.set("hosts_code:x", "A", 10s);
    store.set("Code_hosts:C", "h", 30s);  // case matters
    store.set("guests_code:y", "B", 30s);
    EXPECT_EQ(store.countPrefix("code_hosts:"), 2);
    EXPECT_EQ(store.countPrefix(""), 5);
    clock.advance(10s + 1ns);
    EXPECT_EQ(store.countPrefix("code_hosts:"), 1);
    EXPECT_EQ(store.heldEntries(), 3u);  // expired entries of other prefixes went too
    clock.advance(1h);
    EXPECT_EQ(store.countPrefix("a prefix longer than every key in the store"), 0);
    EXPECT_EQ(store.heldEntries(), 0u);
}

TEST_F(storeFixture, countPrefixReadsTheClockOnce) {
    for (char c : std::string_view{"01234"}) store.set(std::string{'k', c}, "v", 1s);
    auto before = clock.reads;
    store.countPrefix("k");
    EXPECT_EQ(clock.reads - before, 1);
}

// Lapsed entries are removed by the operations that follow, a bounded number
// each, without any lookup of their key and without a host request's count.
TEST_F(storeFixture, lapsedEntriesAreReclaimedAsOperationsFlow) {
    constexpr std::size_t lapsing = 1000;
    for (std::size_t i = 0; i < lapsing; ++i) store.set("guests_code:" + std::to_string(i), "CODE", 30s);
    store.set("code_hosts:LIVE", "h", 1h);
    clock.advance(30s);
    EXPECT_TRUE(store.exists("code_hosts:LIVE"));
    EXPECT_EQ(store.heldEntries(), lapsing + 1);  // live at their expiry instant
    clock.advance(1ns);
    // No operation has read the clock since: nothing is known to have lapsed.
    EXPECT_FALSE(store.exists("missing"));
    EXPECT_EQ(store.heldEntries(), lapsing + 1);

    EXPECT_TRUE(store.exists("code_hosts:LIVE"));
    EXPECT_EQ(store.heldEntries(), lapsing + 1 - memoryStore::reclaimPerOperation);
    // Operations without a reading of their own go on from the latest one.
    std::size_t operations = 1;
    while (store.heldEntries() > 1 && operations < lapsing) {
        auto before = store.heldEntries();
        store.del({"missing"});
        ++operations;
        ASSERT_LE(before - store.heldEntries(), memoryStore::reclaimPerOperation);
    }
    EXPECT_EQ(store.heldEntries(), 1u);
    EXPECT_EQ(operations, (lapsing + memoryStore::reclaimPerOperation - 1) / memoryStore::reclaimPerOperation);
    EXPECT_EQ(value("code_hosts:LIVE"), "h");
}

// A server that hears only from strangers looks keys up and finds nothing.
// Those lookups reclaim too: within a few of them one reads the clock, and
// from then on each removes its share of the lapsed.
TEST_F(storeFixture, lookupsThatMissAloneReclaimEveryLapsedEntry) {
    constexpr std::size_t lapsing = 1000;
    for (std::size_t i = 0; i < lapsing; ++i) store.set("guests_code:" + std::to_string(i), "CODE", 30s);
    clock.advance(30s + 1ns);
    const std::size_t bound =
        memoryStore::operationsPerReading + (lapsing + memoryStore::reclaimPerOperation - 1) / memoryStore::reclaimPerOperation;
    std::size_t operations = 0;
    std::string value;
    while (store.heldEntries() > 0 && operations < 10 * bound) {
        // A stranger's datagram: two lookups that miss.
        EXPECT_FALSE(operations % 2 == 0 ? store.exists("hosts_code:stranger") : store.get("guests_code:stranger", value));
        ++operations;
    }
    EXPECT_EQ(store.heldEntries(), 0u);
    EXPECT_LE(operations, bound);
    // With nothing held, a lookup that misses reads no clock.
    auto before = clock.reads;
    for (std::size_t i = 0; i < 2 * memoryStore::operationsPerReading; ++i) store.exists("hosts_code:stranger");
    EXPECT_EQ(clock.reads, before);
}

// Reclaiming follows each entry's current expiry: renewed or rewritten, it
// stays past its first expiry, and a shorter lifetime lets it go sooner.
TEST_F(storeFixture, reclaimingFollowsTheCurrentExpiry) {
    store.set("hosts_code:renewed", "A", 30s);
    store.set("hosts_code:rewritten", "B", 30s);
    store.set("hosts_code:shortened", "C", 120s);
    store.set("other:k", "v", 1h);
    clock.advance(20s);
    EXPECT_TRUE(store.expire("hosts_code:renewed", 30s));
    store.set("hosts_code:rewritten", "B2", 120s);
    EXPECT_TRUE(store.expire("hosts_code:shortened", 30s));
    clock.advance(11s);  // past the first expiry of the first two
    for (int i = 0; i < 3; ++i) store.exists("other:k");
    EXPECT_EQ(store.heldEntries(), 4u);
    clock.advance(20s);  // past the renewals of 30 s
    for (int i = 0; i < 3; ++i) store.exists("other:k");
    EXPECT_EQ(store.heldEntries(), 2u);
    EXPECT_EQ(value("hosts_code:rewritten"), "B2");
}

// While the latest reading already shows entries lapsed, reclaiming uses it
// and takes no reading of its own: each operation reads the clock only as its
// own result needs. (A run of lookups that miss does read it now and then.)
TEST_F(storeFixture, reclaimingFromARecentReadingTakesNoReadingOfItsOwn) {
    struct {
        const char* name;
        void (*run)(memoryStore&);
        long reads;
    } cases[] = {
        {"set", [](memoryStore& s) { s.set("k:new", "v", 30s); }, 1},
        {"get found", [](memoryStore& s) { std::string v; s.get("k:live", v); }, 1},
        {"get missing", [](memoryStore& s) { std::string v; s.get("k:missing", v); }, 0},
        {"exists found", [](memoryStore& s) { s.exists("k:live"); }, 1},
        {"exists missing", [](memoryStore& s) { s.exists("k:missing"); }, 0},
        {"del", [](memoryStore& s) { s.del({"k:live", "k:missing"}); }, 0},
        {"expire found", [](memoryStore& s) { s.expire("k:live", 30s); }, 2},
        {"expire missing", [](memoryStore& s) { s.expire("k:missing", 30s); }, 0},
        {"countPrefix", [](memoryStore& s) { s.countPrefix("k:"); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manualClock fresh;
        memoryStore lapsing{fresh, testHashKey};
        for (int i = 0; i < 200; ++i) lapsing.set("lapsed:" + std::to_string(i), "v", 1s);
        lapsing.set("k:live", "v", 1h);
        fresh.advance(2s);
        lapsing.exists("k:live");  // a reading after the lapse, so reclaiming is under way
        auto held = lapsing.heldEntries();
        auto before = fresh.reads;
        c.run(lapsing);
        EXPECT_EQ(fresh.reads - before, c.reads);
        EXPECT_LT(lapsing.heldEntries(), held + 1);
    }
}

// With no operations at all (a server whose socket is idle), upkeep takes
// every lapsed entry away and shrinks the table, a bounded share per call;
// against the latest reading it reads no clock. A settled store asks for none.
TEST_F(storeFixture, upkeepReclaimsAndShrinksWithoutOperations) {
    constexpr std::size_t lapsing = 20000, budget = 256;
    EXPECT_FALSE(store.wantsUpkeep());
    EXPECT_EQ(store.upkeep(budget, true), std::nullopt);
    for (std::size_t i = 0; i < lapsing; ++i) store.set("guests_code:" + std::to_string(i), "CODE", 30s);
    store.set("code_hosts:LIVE", "h", 1h);
    auto grown = store.inspect();
    EXPECT_TRUE(store.wantsUpkeep());

    auto reads = clock.reads;
    std::optional<std::chrono::nanoseconds> due;
    int calls = 0;
    // A resize left over from the sets goes on first; then nothing is due
    // until the first entry lapses.
    while ((due = store.upkeep(budget, false)) == 0ns && calls < 10'000) ++calls;
    EXPECT_EQ(clock.reads, reads);
    EXPECT_EQ(due, 30s + 1ns);
    EXPECT_EQ(store.heldEntries(), lapsing + 1);

    clock.advance(30s + 1ns);
    EXPECT_EQ(store.upkeep(budget, false), 30s + 1ns);  // the latest reading is older than the lapse
    EXPECT_EQ(store.heldEntries(), lapsing + 1);
    EXPECT_EQ(store.upkeep(budget, true), 0ns);
    EXPECT_EQ(clock.reads, reads + 1);
    EXPECT_EQ(store.heldEntries(), lapsing + 1 - budget);
    calls = 0;
    for (;;) {
        auto held = store.heldEntries();
        due = store.upkeep(budget, false);
        ASSERT_LE(held - store.heldEntries(), budget);
        if (due != 0ns || ++calls > 10'000) break;
    }
    EXPECT_EQ(due, std::nullopt);
    EXPECT_EQ(clock.reads, reads + 1);
    EXPECT_EQ(store.heldEntries(), 1u);
    auto shrunk = store.inspect();
    EXPECT_LT(shrunk.buckets, grown.buckets / 64);
    EXPECT_EQ(shrunk.bucketsToMove, 0u);
    EXPECT_FALSE(store.wantsUpkeep());
    EXPECT_EQ(value("code_hosts:LIVE"), "h");
}

TEST_F(storeFixture, countPrefixMatchesByteForByteAcrossFamilies) {
    store.set("code_hosts:AB", "h", 1h);
    store.set("code_hosts:AC", "h", 1h);
    store.set("code_hosts:B", "h", 30s);  // another lifetime, the same family
    store.set("hosts_code:x", "AB", 1h);
    store.set("Code_hosts:C", "h", 1h);
    store.set("plain", "v", 1h);
    store.set("pl", "v", 1h);
    store.set("a:b:c", "v", 1h);
    struct {
        std::string_view prefix;
        std::int64_t counted;
    } cases[] = {
        {"code_hosts:", 3}, {"code_hosts:A", 2}, {"code_hosts:ABC", 0}, {"code", 3}, {"", 8},
        {"pl", 2},          {"pla", 1},          {"Code_hosts:", 1},    {"a:b", 1}, {"a:b:c:", 0},
        {":", 0},           {"hosts_code:x", 1}, {"x", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        EXPECT_EQ(store.countPrefix(c.prefix), c.counted);
    }
}

// The count walks the entries of its own family; lapsed entries elsewhere are
// left to the bounded reclaiming of later operations.
TEST_F(storeFixture, countPrefixRemovesTheLapsedOfItsPrefixOnly) {
    constexpr std::size_t elsewhere = 500;
    for (std::size_t i = 0; i < elsewhere; ++i) store.set("guests_code:" + std::to_string(i), "CODE", 30s);
    for (char c : std::string_view{"ABCDE"}) store.set(std::string{"code_hosts:"} + c, "h", 30s);
    store.set("code_hosts:LIVE", "h", 1h);
    clock.advance(30s + 1ns);
    EXPECT_EQ(store.countPrefix("code_hosts:"), 1);
    EXPECT_EQ(store.heldEntries(), 1 + elsewhere - memoryStore::reclaimPerOperation);
    EXPECT_EQ(store.countPrefix("code_hosts:"), 1);
    EXPECT_EQ(store.heldEntries(), 1 + elsewhere - 2 * memoryStore::reclaimPerOperation);
}

// Keys chosen to share a bucket under one hash key spread under another, and
// a store that meets such a chain moves to a new seed.
TEST(memoryStoreHash, collisionsFoundUnderOneKeyDoNotCarryOverToAnother) {
    const hashKey known{1, 2}, secret{0x243f6a8885a308d3, 0x13198a2e03707344};
    constexpr std::uint64_t bucketBits = 0xffff;
    auto seedKnown = memoryStore::seedFor(known, 0);
    std::vector<std::string> colliding;
    auto target = memoryStore::hashOf("guests_code:0", seedKnown) & bucketBits;
    for (std::uint64_t i = 0; colliding.size() < 40 && i < 50'000'000; ++i) {
        std::string key = "guests_code:" + std::to_string(i);
        if ((memoryStore::hashOf(key, seedKnown) & bucketBits) == target) colliding.push_back(key);
    }
    ASSERT_EQ(colliding.size(), 40u);

    std::map<std::uint64_t, int> buckets;
    for (const auto& key : colliding) ++buckets[memoryStore::hashOf(key, memoryStore::seedFor(secret, 0)) & bucketBits];
    int fullest = 0;
    for (const auto& [bucket, keys] : buckets) fullest = std::max(fullest, keys);
    EXPECT_LE(fullest, 2);

    manualClock clock;
    memoryStore underSecret{clock, secret}, underKnown{clock, known};
    for (const auto& key : colliding) {
        underSecret.set(key, "v", 30s);
        underKnown.set(key, "v", 30s);
    }
    EXPECT_LE(underSecret.inspect().longestChain, 6u);
    EXPECT_EQ(underSecret.inspect().seedGeneration, 0u);
    // The long chain made the second store take a new seed and move its entries over.
    for (int i = 0; i < 64 && underKnown.inspect().bucketsToMove > 0; ++i) underKnown.exists("guests_code:0");
    auto shape = underKnown.inspect();
    EXPECT_GE(shape.seedGeneration, 1u);
    EXPECT_EQ(shape.bucketsToMove, 0u);
    EXPECT_LE(shape.longestChain, memoryStore::longestChainAllowed);
    for (const auto& key : colliding) EXPECT_TRUE(underKnown.exists(key)) << key;
}

// Two stores on one clock, one of which may be refused memory for its buckets:
// every operation is made on both and must answer the same.
struct twinStores {
    manualClock clock;
    memoryStore refused{clock, testHashKey}, reference{clock, testHashKey};

    static std::string keyOf(std::size_t i) { return "guests_code:" + std::to_string(i); }
    void set(std::size_t i, std::chrono::nanoseconds lifetime = 1h) {
        refused.set(keyOf(i), "v" + std::to_string(i), lifetime);
        reference.set(keyOf(i), "v" + std::to_string(i), lifetime);
    }
    // Looks up every key below `keys` and a few that were never set, renews
    // some, deletes one and counts: the answers of both stores must agree.
    void expectSameAnswers(std::size_t keys, std::size_t deleting) {
        for (std::size_t i = 0; i < keys + 4; ++i) {
            std::string a = "x", b = "y";
            bool foundA = refused.get(keyOf(i), a), foundB = reference.get(keyOf(i), b);
            ASSERT_EQ(foundA, foundB) << i;
            ASSERT_EQ(a, b) << i;
            if (i % 7 == 0) {
                ASSERT_EQ(refused.expire(keyOf(i), 1h), reference.expire(keyOf(i), 1h)) << i;
            }
        }
        refused.del({keyOf(deleting)});
        reference.del({keyOf(deleting)});
        ASSERT_EQ(refused.exists(keyOf(deleting)), reference.exists(keyOf(deleting)));
        ASSERT_EQ(refused.countPrefix("guests_code:"), reference.countPrefix("guests_code:"));
        ASSERT_EQ(refused.heldEntries(), reference.heldEntries());
    }
};

// Growth takes its memory before it moves anything: a store refused the
// memory for a bigger table keeps its table and answers as one that grew.
TEST(memoryStoreGrowth, aStoreRefusedANewTableKeepsWorkingAndGrowsLater) {
    twinStores twins;
    for (std::size_t i = 0; i < 16; ++i) twins.set(i);
    {
        failingPages noMemory;
        for (std::size_t i = 16; i < 40; ++i) twins.set(i);  // growth due from the 17th
        EXPECT_GT(failingPages::refused, 0);
        auto shape = twins.refused.inspect();
        EXPECT_EQ(shape.buckets, 16u);
        EXPECT_EQ(shape.bucketsToMove, 0u);
        twins.expectSameAnswers(40, 3);
    }
    twins.set(40);
    EXPECT_GT(twins.refused.inspect().buckets, 16u);
    twins.expectSameAnswers(41, 5);
}

// A table of more than one chunk maps its chunks as entries move in: while
// none can be mapped, no entry leaves its old bucket, every entry stays
// reachable, and a new key cannot be stored (set throws, storing nothing).
TEST(memoryStoreGrowth, aStoreRefusedMemoryWhileMovingKeepsWorkingAndFinishesLater) {
    twinStores twins;
    constexpr std::size_t full = 8192;  // one chunk of buckets, full
    for (std::size_t i = 0; i < full; ++i) twins.set(i);
    ASSERT_EQ(twins.refused.inspect().buckets, full);
    ASSERT_EQ(twins.refused.inspect().bucketsToMove, 0u);
    {
        failingPages noMemory;
        twins.set(full);  // begins to grow into two chunks, neither mapped
        auto stuck = twins.refused.inspect();
        EXPECT_EQ(stuck.buckets, 2 * full);
        EXPECT_GT(stuck.bucketsToMove, full - memoryStore::slotsScannedPerOperation);
        twins.expectSameAnswers(full + 1, 3);
        EXPECT_EQ(twins.refused.inspect().bucketsToMove, stuck.bucketsToMove);
        EXPECT_THROW(twins.refused.set("guests_code:new", "v", 1h), std::bad_alloc);
        EXPECT_FALSE(twins.refused.exists("guests_code:new"));
        EXPECT_EQ(twins.refused.heldEntries(), twins.reference.heldEntries());
    }
    for (int i = 0; i < 10'000 && twins.refused.inspect().bucketsToMove > 0; ++i) twins.refused.exists("missing");
    EXPECT_EQ(twins.refused.inspect().bucketsToMove, 0u);
    twins.expectSameAnswers(full + 1, 7);
}

// Growing moves the old buckets a few at a time, so no single operation pays
// for the whole table; every entry stays reachable meanwhile.
TEST_F(storeFixture, theTableGrowsAFewBucketsPerOperation) {
    std::size_t added = 0;
    while (added < 4096) store.set("k:" + std::to_string(added++), "v", 1h);
    auto before = store.inspect();
    ASSERT_EQ(before.bucketsToMove, 0u);
    while (store.inspect().bucketsToMove == 0 && added < 100'000) store.set("k:" + std::to_string(added++), "v", 1h);
    auto shape = store.inspect();
    EXPECT_EQ(shape.buckets, 2 * before.buckets);
    // The operation that began the growth moved only its share.
    ASSERT_GE(shape.bucketsToMove, before.buckets - memoryStore::slotsScannedPerOperation);
    int operations = 0;
    while (shape.bucketsToMove > 0 && operations < 100'000) {
        auto left = shape.bucketsToMove;
        std::string key = "k:" + std::to_string(static_cast<std::size_t>(operations) * 7919 % added);
        ASSERT_TRUE(store.exists(key)) << key;
        ++operations;
        shape = store.inspect();
        ASSERT_LE(left - shape.bucketsToMove, memoryStore::slotsScannedPerOperation);
    }
    EXPECT_GE(operations, static_cast<int>(added / memoryStore::entriesMovedPerOperation));
    EXPECT_EQ(store.heldEntries(), added);
    for (std::size_t i = 0; i < added; ++i) ASSERT_TRUE(store.exists("k:" + std::to_string(i)));
}

// Lookups remember the entries they found; every way an entry leaves the
// store must make it forgotten, or a later lookup would meet a freed entry.
TEST_F(storeFixture, anEntryFoundLatelyIsForgottenWhenItLeaves) {
    struct way {
        const char* name;
        void (*remove)(memoryStore&, manualClock&);
    };
    const way ways[] = {
        {"del", [](memoryStore& s, manualClock&) { s.del({"guests_code:3132372e302e302e317c3430303030"}); }},
        {"met after expiry",
         [](memoryStore& s, manualClock& c) {
             c.advance(31s);
             s.exists("guests_code:3132372e302e302e317c3430303030");
         }},
        {"reclaimed by other operations",
         [](memoryStore& s, manualClock& c) {
             c.advance(31s);
             s.set("other", "v", 1h);  // reads the clock, so it reclaims
             s.del({"other"});
         }},
        {"swept by countPrefix",
         [](memoryStore& s, manualClock& c) {
             c.advance(31s);
             s.countPrefix("guests_code:");
         }},
    };
    const std::string key = "guests_code:3132372e302e302e317c3430303030";
    for (const auto& each : ways) {
        SCOPED_TRACE(each.name);
        store.set(key, "first", 30s);
        ASSERT_EQ(value(key), "first");  // now remembered
        each.remove(store, clock);
        EXPECT_EQ(store.heldEntries(), 0u);
        EXPECT_EQ(value(key), std::nullopt);
        EXPECT_FALSE(store.expire(key, 30s));
        store.set(key, "second", 30s);
        EXPECT_EQ(value(key), "second");
        store.del({key});
    }
}

// Keys that share their ends, their length or both, looked up in turns.
TEST_F(storeFixture, keysThatLookAlikeAreToldApart) {
    const std::vector<std::string> keys = {"code_hosts:ABCDEF", "code_hosts:ABCDEG", "code_guests:ABCDEF", "abc", "abd",
                                           "", "hosts_code:3132372e302e302e317c3430303030",
                                           "hosts_code:3132372e302e302e327c3430303030"};
    for (const auto& key : keys) store.set(key, key + "=v", 30s);
    for (int round = 0; round < 3; ++round) {
        for (const auto& key : keys) ASSERT_EQ(value(key), key + "=v") << key;
    }
    EXPECT_EQ(value("code_hosts:ABCDEH"), std::nullopt);
}

TEST_F(storeFixture, emptyStore) {
    EXPECT_EQ(value("k"), std::nullopt);
    EXPECT_FALSE(store.exists("k"));
    EXPECT_FALSE(store.expire("k", 1s));
    store.del({"k"});
    EXPECT_EQ(store.countPrefix(""), 0);
}

TEST_F(storeFixture, keysAndValuesAreBytes) {
    std::string key{"k\0\xff", 3}, stored{"\0v\n", 3};
    store.set(key, stored, 1s);
    EXPECT_EQ(value(key), stored);
    EXPECT_FALSE(store.exists("K\0\xff"));
    EXPECT_FALSE(store.exists("k"));
}

// The map grows, shrinks after sweeps and removes while it walks: check every
// operation against a plain ordered map over a long random run.
TEST_F(storeFixture, behavesLikeASimpleModelThroughGrowthAndSweeps) {
    std::map<std::string, std::pair<std::string, std::chrono::steady_clock::time_point>> model;
    auto now = [&] { return clock.monotonicNow(); };
    auto live = [&](const std::string& key) {
        auto it = model.find(key);
        if (it == model.end()) return false;
        if (now() > it->second.second) {
            model.erase(it);
            return false;
        }
        return true;
    };
    std::mt19937_64 draw{2024};
    auto pick = [&](std::uint64_t n) { return draw() % n; };
    for (int step = 0; step < 200000; ++step) {
        // Few distinct keys early on, then a crowd, so the table both fills and empties.
        std::uint64_t keys = step < 100000 ? 64 : 5000;
        std::string key = (pick(2) ? "code_hosts:" : "hosts_code:") + std::to_string(pick(keys));
        auto lifetime = std::chrono::seconds{1 + pick(40)};
        switch (pick(7)) {
            case 0:
            case 1:
                store.set(key, key + "=v", lifetime);
                model[key] = {key + "=v", now() + lifetime};
                break;
            case 2: {
                std::string value;
                bool found = store.get(key, value);
                ASSERT_EQ(found, live(key)) << step;
                if (found) {
                    ASSERT_EQ(value, model[key].first);
                }
                break;
            }
            case 3: {
                bool renewed = live(key);
                if (renewed) model[key].second = now() + lifetime;
                ASSERT_EQ(store.expire(key, lifetime), renewed) << step;
                break;
            }
            case 4:
                store.del({key});
                model.erase(key);
                break;
            case 5:
                clock.advance(std::chrono::milliseconds{pick(3000)});
                break;
            default:
                if (pick(50) == 0) {
                    std::erase_if(model, [&](const auto& entry) { return now() > entry.second.second; });
                    std::int64_t expected = 0;
                    for (const auto& entry : model) expected += entry.first.starts_with("code_hosts:");
                    ASSERT_EQ(store.countPrefix("code_hosts:"), expected) << step;
                    ASSERT_EQ(store.heldEntries(), model.size()) << step;
                }
        }
    }
}

}  // namespace
}  // namespace quon
