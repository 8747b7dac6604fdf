#include "store/memoryStore.h"

#include <gtest/gtest.h>

#include "tests/fakes/manualClock.h"

namespace quon {
namespace {

using namespace std::chrono_literals;

struct storeFixture : ::testing::Test {
    manualClock clock;
    memoryStore store{clock};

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
    for (int i = 0; i < 5; ++i) store.set("k" + std::to_string(i), "v", 1s);
    auto before = clock.reads;
    store.countPrefix("k");
    EXPECT_EQ(clock.reads - before, 1);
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

}  // namespace
}  // namespace quon
