#include "store/memoryStore.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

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
    for (char c : std::string_view{"01234"}) store.set(std::string{'k', c}, "v", 1s);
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
