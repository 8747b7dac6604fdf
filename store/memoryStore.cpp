#include "store/memoryStore.h"

#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quon {

namespace {

using timePoint = std::chrono::steady_clock::time_point;

// Give freed memory back to the system in small steps while a backlog of
// lapsed entries is reclaimed, and the rest once none is left. A trim costs
// about what it returns (some 1.5 ms per 4 MiB here, against 9 ms per 32 MiB),
// so small steps keep any one operation short.
constexpr std::size_t trimAfterBytes = 4 << 20;
constexpr std::size_t trimWhenCaughtUpBytes = 1 << 20;

}  // namespace

memoryStore::memoryStore(const clockSource& monotonic, hashKey key) : clock(monotonic), table(key) {}

memoryStore::~memoryStore() {
    // Every entry is in exactly one lane.
    while (entryNode* left = lanes.anyEntry()) {
        lanes.leave(left);
        entryNode::destroy(left);
    }
}

void memoryStore::insert(std::string_view key, std::string_view value, timePoint expiresAt,
                         std::chrono::nanoseconds lifetime, std::size_t liveChain) {
    // Everything that may fail for want of memory comes before the entry is
    // linked anywhere, so a failure leaves the store as it was.
    auto laneIndex = lanes.laneFor(key, lifetime);
    entryNode* made = entryNode::make(key, value, expiresAt);
    try {
        table.add(made, liveChain);
    } catch (...) {
        entryNode::destroy(made);
        throw;
    }
    lanes.place(made, laneIndex);
    if (table.resizing()) reviewPending();
}

void memoryStore::erase(entryNode* gone) {
    table.remove(gone);
    lanes.leave(gone);
    releasedSinceTrim += gone->bytesHeld();
    entryNode::destroy(gone);
    pending = pending || table.entries() < shrinkBelow || releasedSinceTrim >= trimWhenCaughtUpBytes;
}

void memoryStore::maintainFurther(timePoint now) {
    lanes.reclaim(now, reclaimPerOperation, [this](entryNode* lapsed) { erase(lapsed); });
    // A step that cannot get memory is made by a later operation: `pending` stays set.
    if (table.resizing()) {
        table.moveSomeBuckets();
    } else {
        table.shrinkIfSparse();
    }
    trimIfDue(now);
    reviewPending();
}

void memoryStore::trimIfDue(timePoint now) {
#if defined(__GLIBC__)
    // Freed nodes sit in the allocator's free lists; hand whole pages back.
    bool caughtUp = now <= lanes.nextExpiry() && !table.resizing();
    if (releasedSinceTrim >= trimAfterBytes || (caughtUp && releasedSinceTrim >= trimWhenCaughtUpBytes)) {
        ::malloc_trim(0);
        releasedSinceTrim = 0;
    }
#else
    (void)now;
#endif
}

std::optional<std::chrono::nanoseconds> memoryStore::upkeep(std::size_t budget, bool readClockNow) {
    std::lock_guard lock{mu};
    auto now = readClockNow ? readClock() : latestReading;
    auto held = table.entries();
    lanes.reclaim(now, budget, [this](entryNode* lapsed) { erase(lapsed); });
    bool progress = table.entries() != held;
    if (!table.resizing()) progress = table.shrinkIfSparse() || progress;
    for (std::size_t moved = 0; moved < budget && table.resizing(); moved += entriesMovedPerOperation) {
        if (!table.moveSomeBuckets()) break;
        progress = true;
    }
    trimIfDue(now);
    reviewPending();
    bool more = now > lanes.nextExpiry() || table.resizing() || pending;
    if (more && progress) return std::chrono::nanoseconds{0};
    if (!pending && table.entries() <= settledEntries) return std::nullopt;
    // Memory refused for a new table, or nothing lapsed yet: later.
    if (more || lanes.nextExpiry() == timePoint::max()) return std::chrono::seconds{1};
    return lanes.nextExpiry() - now + std::chrono::nanoseconds{1};
}

bool memoryStore::wantsUpkeep() {
    std::lock_guard lock{mu};
    return pending || table.entries() > settledEntries;
}

void memoryStore::reviewPending() {
    shrinkBelow = table.sparseBelow();
    pending = table.resizing() || table.entries() < shrinkBelow || releasedSinceTrim >= trimWhenCaughtUpBytes;
}

void memoryStore::set(std::string_view key, std::string_view value, std::chrono::nanoseconds lifetime) {
    std::lock_guard lock{mu};
    auto now = readClock();
    auto expiresAt = now + lifetime;
    std::size_t liveChain = 0;
    if (entryNode* entry = table.find(key, &liveChain)) {
        // What needs memory comes first, so that a failure leaves the old
        // value with its old expiry: the lane, then the value (a string that
        // cannot grow keeps its text).
        auto into = lanes.laneForRenewal(entry, lifetime);
        entry->entry.value.assign(value);
        lanes.renewInto(entry, into, expiresAt);
    } else {
        insert(key, value, expiresAt, lifetime, liveChain);
    }
    maintain(now);
}

entryNode* memoryStore::findLive(std::string_view key) {
    entryNode* found = table.find(key);
    if (found == nullptr) return nullptr;
    if (readClock() > found->entry.expiresAt) {
        erase(found);
        return nullptr;
    }
    return found;
}

bool memoryStore::get(std::string_view key, std::string& value) {
    std::lock_guard lock{mu};
    entryNode* found = findLive(key);
    if (found == nullptr) {
        value.clear();
        maintainWithoutReading();
        return false;
    }
    value.assign(found->entry.value);
    maintain(latestReading);
    return true;
}

bool memoryStore::exists(std::string_view key) {
    std::lock_guard lock{mu};
    if (findLive(key) == nullptr) {
        maintainWithoutReading();
        return false;
    }
    maintain(latestReading);
    return true;
}

void memoryStore::del(std::initializer_list<std::string_view> keys) {
    std::lock_guard lock{mu};
    for (auto key : keys) {
        if (entryNode* found = table.find(key)) erase(found);
    }
    maintainWithoutReading();
}

bool memoryStore::expire(std::string_view key, std::chrono::nanoseconds lifetime, timePoint* renewedUntil) {
    std::lock_guard lock{mu};
    entryNode* entry = findLive(key);
    if (entry == nullptr) {
        maintainWithoutReading();
        return false;
    }
    // Read the clock again: the new expiry counts from now, not from the lookup.
    auto expiresAt = readClock() + lifetime;
    lanes.renew(entry, lifetime, expiresAt);
    if (renewedUntil != nullptr) *renewedUntil = expiresAt;
    maintain(latestReading);
    return true;
}

std::int64_t memoryStore::countPrefix(std::string_view prefix) {
    std::lock_guard lock{mu};
    auto now = readClock();
    auto counted = lanes.countPrefix(prefix, now, [this](entryNode* lapsed) { erase(lapsed); });
    maintain(now);
    return counted;
}

std::size_t memoryStore::heldEntries() {
    std::lock_guard lock{mu};
    return table.entries();
}

memoryStore::shape memoryStore::inspect() {
    std::lock_guard lock{mu};
    return table.inspect();
}

}  // namespace quon
