#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quon/clockSource.h"
#include "store/entryNode.h"
#include "store/expiryLanes.h"
#include "store/incrementalTable.h"
#include "store/keyedHash.h"

namespace quon {

// Text keys to text values, each entry with its own expiry. Nothing runs on a
// timer: an expired entry counts as absent at once, is removed when an
// operation meets it, and every operation also removes a few of the entries
// whose expiry has passed, oldest first, so lapsed entries do not pile up.
// No operation does work that grows with the whole store.
//
// Reclaiming never changes a result, but it changes when the clock is read,
// against a store that removes lapsed entries only when it meets them:
// - an entry that reclaiming already removed is then missing, so a get,
//   exists or expire of its key takes no reading where it would have taken
//   one to find the entry lapsed;
// - countPrefix removes the lapsed entries of its own family only, so a later
//   get of a lapsed entry of another family reads the clock where a sweep of
//   the whole store would have left nothing to read;
// - reclaiming may read the clock when the operation itself does not (see
//   maintainWithoutReading).
//
// The parts: keyedHash (the hash and its seeds), incrementalTable (finding
// entries by key, resizing a few buckets at a time, over bucketArray) and
// expiryLanes (entries in order of expiry). The store makes and frees the
// entries, keeps both parts in step and holds the lock.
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
    // renewedUntil (when given) gets the new expiry of a live entry.
    bool expire(std::string_view key, std::chrono::nanoseconds lifetime,
                std::chrono::steady_clock::time_point* renewedUntil = nullptr);
    // Visits only the entries whose key shares the prefix's family (the text
    // up to its first colon), not the whole store.
    std::int64_t countPrefix(std::string_view prefix);

    // Upkeep for a caller that has nothing else to do (a server whose socket
    // is idle), so that memory comes back without operations to pay for it:
    // removes at most `budget` lapsed entries, moves a resize on by about as
    // many, starts a shrink that is due and gives freed memory back; against
    // a new clock reading, or with `readClock` false against the latest
    // reading an operation took. Returns how long after that reading more
    // upkeep is due: zero when there is more to do at once, nullopt when the
    // store is small and settled, so that only operations need come.
    std::optional<std::chrono::nanoseconds> upkeep(std::size_t budget, bool readClock);
    // Whether upkeep may have work: more than settledEntries held, or a
    // resize, shrink or trim due. Reads no clock.
    bool wantsUpkeep();
    // Below this many entries (under 1 MiB) a store is left to its operations.
    static constexpr std::size_t settledEntries = 4096;

    // Entries held, live or not yet reclaimed: for tests and memory figures.
    std::size_t heldEntries();

    // The table's state, for tests and tools.
    using shape = incrementalTable::shape;
    shape inspect();

    static std::uint64_t hashOf(std::string_view key, const hashSeed& seed) { return keyedHash::hashOf(key, seed); }
    static hashSeed seedFor(const hashKey& key, std::uint32_t generation) { return keyedHash::seedFor(key, generation); }
    static constexpr hashSeed unkeyedSeed = keyedHash::unkeyedSeed;

    // Work bounds of one operation.
    static constexpr std::size_t reclaimPerOperation = 32;  // lapsed entries removed
    static constexpr std::size_t entriesMovedPerOperation = incrementalTable::entriesMovedPerStep;
    static constexpr std::size_t slotsScannedPerOperation = incrementalTable::slotsScannedPerStep;
    static constexpr std::size_t longestChainAllowed = incrementalTable::longestChainAllowed;
    // Operations in a row without a clock reading of their own, after which
    // the next such one reads the clock for reclaiming.
    static constexpr std::size_t operationsPerReading = 8;

private:
    // The key's entry if it is live at a clock reading taken now; an expired
    // one is removed. A key without an entry takes no reading.
    entryNode* findLive(std::string_view key);
    void insert(std::string_view key, std::string_view value, std::chrono::steady_clock::time_point expiresAt,
                std::chrono::nanoseconds lifetime, std::size_t liveChain);
    void erase(entryNode* gone);
    std::chrono::steady_clock::time_point readClock() {
        withoutReading = 0;
        latestReading = clock.monotonicNow();
        return latestReading;
    }
    // The bounded work that follows every operation: reclaiming, resizing,
    // giving memory back. Most operations find none due, at the cost of two tests.
    void maintain(std::chrono::steady_clock::time_point now) {
        if (now > lanes.nextExpiry() || pending) maintainFurther(now);
    }
    // For an operation that took no reading of its own: reclaims against the
    // latest reading, and reads the clock when operationsPerReading operations
    // in a row took none, so that lookups that miss (all that a datagram from
    // a stranger makes) still move reclaiming on. Reading later than the
    // operation needs is safe: an entry lapsed at one reading is lapsed at
    // every later one.
    void maintainWithoutReading() {
        if (++withoutReading >= operationsPerReading && table.entries() > 0) readClock();
        maintain(latestReading);
    }
    void maintainFurther(std::chrono::steady_clock::time_point now);
    void trimIfDue(std::chrono::steady_clock::time_point now);
    void reviewPending();

    std::mutex mu;
    const clockSource& clock;
    incrementalTable table;
    expiryLanes lanes;
    // The latest clock reading taken by an operation. Operations that take no
    // reading of their own reclaim against it: the clock is monotonic, so an
    // entry expired at that reading is expired now.
    std::chrono::steady_clock::time_point latestReading;
    std::size_t withoutReading = 0;  // operations since the latest reading
    std::size_t releasedSinceTrim = 0;
    std::size_t shrinkBelow = 0;  // entries under which the table is too sparse
    bool pending = false;         // resizing, shrinking or trimming may be due
};

}  // namespace quon
