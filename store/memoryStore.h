#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "store/clockSource.h"

namespace quon {

struct memoryEntry {
    std::string value;
    std::chrono::steady_clock::time_point expiresAt;  // last instant at which the entry is live
};

// The secret behind the store's hash. The server draws one per process, so
// that knowing the source does not let anyone choose keys that collide.
struct hashKey {
    std::uint64_t k0 = 0, k1 = 0;
};

// The three words that one table's hash mixes in, derived from a hashKey.
struct hashSeed {
    std::uint64_t s0, s1, s2;
};

// Text keys to text values, each entry with its own expiry. Nothing runs on a
// timer: an expired entry counts as absent at once, is removed when an
// operation meets it, and every operation also removes a few of the entries
// whose expiry has passed, oldest first, so lapsed entries do not pile up.
// No operation does work that grows with the whole store.
class memoryStore {
public:
    // No default key: a store must not fall back to one anybody can read here.
    // The server draws its key from getrandom.
    memoryStore(const clockSource& monotonic, hashKey key);
    memoryStore(const memoryStore&) = delete;
    memoryStore& operator=(const memoryStore&) = delete;
    ~memoryStore();

    void set(std::string_view key, std::string_view value, std::chrono::nanoseconds lifetime);
    // Copies the value into `value` (cleared when not found); reuses its capacity.
    bool get(std::string_view key, std::string& value);
    bool exists(std::string_view key);
    void del(std::initializer_list<std::string_view> keys);
    bool expire(std::string_view key, std::chrono::nanoseconds lifetime);
    // Visits only the entries whose key shares the prefix's family (the text
    // up to its first colon), not the whole store.
    std::int64_t countPrefix(std::string_view prefix);

    // Entries held, live or not yet reclaimed: for tests and memory figures.
    std::size_t heldEntries();

    // The table's state, for tests and tools.
    struct shape {
        std::size_t entries;
        std::size_t buckets;         // of the table that takes new entries
        std::size_t bucketsToMove;   // of the table being drained into it; 0 when none
        std::size_t longestChain;    // over both tables
        std::uint32_t seedGeneration;
    };
    shape inspect();

    static std::uint64_t hashOf(std::string_view key, const hashSeed& seed);
    static hashSeed seedFor(const hashKey& key, std::uint32_t generation);
    // The fixed constants the hash used before it was keyed: keys that collide
    // under them are what an attacker could find offline.
    static constexpr hashSeed unkeyedSeed{0xa0761d6478bd642full, 0xe7037ed1a0b428dbull, 0x8ebc6af09c88c6e3ull};

    // Work bounds of one operation.
    static constexpr std::size_t reclaimPerOperation = 32;   // lapsed entries removed
    static constexpr std::size_t entriesMovedPerOperation = 16;  // into the new table while resizing
    static constexpr std::size_t slotsScannedPerOperation = 256;  // buckets of the old table passed while resizing
    // A chain this long under a secret seed is all but impossible by chance
    // (about 1e-15 per bucket at full load): the table moves to a new seed.
    static constexpr std::size_t longestChainAllowed = 16;

private:
    struct node;
    struct lane;
    class bucketArray;
    struct table;

    // The key's entry, live or not: from `recent` when it was found lately,
    // else from the tables. `liveChain` gets the length of the key's chain in
    // the live table when the key is in neither.
    node* find(std::string_view key, std::size_t* liveChain = nullptr);
    node* findInTables(std::string_view key, std::size_t* liveChain);
    static std::size_t recentIndex(std::string_view key);
    node** linkTo(node* entry);
    // The link to the key's entry if it is live at `now`; removes it if expired.
    node* findLive(std::string_view key);
    node* insert(std::string_view key, std::string_view value, std::chrono::steady_clock::time_point expiresAt,
                 std::chrono::nanoseconds lifetime, std::size_t liveChain);
    void erase(node* gone);
    std::uint32_t laneFor(std::string_view key, std::chrono::nanoseconds lifetime);
    std::uint32_t laneFor(std::uint32_t family, std::chrono::nanoseconds lifetime);
    void placeInLane(node* entry, std::uint32_t laneIndex);
    void leaveLane(node* entry);
    std::chrono::steady_clock::time_point readClock();
    // The bounded work that follows every operation: reclaiming, resizing,
    // giving memory back. Most operations find none due, at the cost of two tests.
    void maintain(std::chrono::steady_clock::time_point now) {
        if (now > nextExpiry || pending) maintainFurther(now);
    }
    void maintainFurther(std::chrono::steady_clock::time_point now);
    void reviewPending();
    void renew(node* entry, std::chrono::nanoseconds lifetime);
    void reclaim(std::chrono::steady_clock::time_point now);
    void startResize(std::size_t bucketCount, std::uint32_t generation);
    void moveSomeBuckets();

    std::mutex mu;
    const clockSource& clock;
    hashKey secret;
    std::unique_ptr<table> live, draining;
    // Entries found lately, by a cheap index of the key's two ends. A
    // forwarded datagram looks up each key of its session two to four times,
    // and the session's next datagram the same keys again; a hit skips the
    // hash and the bucket. Each is checked against the whole key, and erasing
    // an entry forgets it.
    static constexpr std::size_t recentSlots = 8;
    std::array<node*, recentSlots> recent{};
    std::size_t drainAt = 0;  // next bucket of `draining` to move
    std::size_t count = 0;
    std::vector<std::string> families;
    std::vector<lane> lanes;
    // No entry of any lane expires before this (a lower bound; refreshed when passed).
    std::chrono::steady_clock::time_point nextExpiry;
    // The latest clock reading taken by an operation. Operations that take no
    // reading of their own reclaim against it: the clock is monotonic, so an
    // entry expired at that reading is expired now.
    std::chrono::steady_clock::time_point latestReading;
    std::size_t releasedSinceTrim = 0;
    std::size_t shrinkBelow = 0;  // entries under which the table is too sparse
    bool pending = false;         // resizing, shrinking or trimming may be due
};

}  // namespace quon
