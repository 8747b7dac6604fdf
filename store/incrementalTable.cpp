/*
 * Looks up entries by key in chained buckets and spreads each resize over many calls. Adding an
 * entry may put an empty table in place of the live one and leave the old one draining;
 * moveSomeBuckets then carries its chains over from bucket 0 upwards, and until that ends a lookup
 * tries the live table first and the rest of the old one second. Every linked entry stores its
 * hash and the epoch of the table holding it, so it can be unlinked without hashing its key again.
 * Only one resize runs at a time.
 */
#include "store/incrementalTable.h"

#include <algorithm>
#include <cassert>
#include <new>
#include <utility>

namespace quon {

struct incrementalTable::table {
    table(std::size_t bucketCount, hashSeed tableSeed, std::uint32_t generation, std::uint32_t tableEpoch)
        : buckets(bucketCount), seed(tableSeed), seedGeneration(generation), epoch(tableEpoch) {}
    // The size is a power of two, so a mask picks the bucket.
    std::size_t indexOf(std::uint64_t hash) const { return hash & (buckets.size() - 1); }

    bucketArray buckets;
    hashSeed seed;
    std::uint32_t seedGeneration;
    // One higher with each resize, even when the seed stays, so it tells the two tables apart
    // where seedGeneration cannot.
    std::uint32_t epoch;
};

incrementalTable::incrementalTable(hashKey key)
    : secret(key), live(std::make_unique<table>(initialBuckets, keyedHash::seedFor(key, 0), 0, 0)) {}

incrementalTable::~incrementalTable() = default;

entryNode* incrementalTable::findInTables(std::string_view key, std::size_t* liveChain) {
    auto hash = keyedHash::hashOf(key, live->seed);
    std::size_t chain = 0;
    if (auto link = live->buckets.find(live->indexOf(hash))) {
        for (entryNode* candidate = *link; candidate != nullptr; candidate = candidate->next, ++chain) {
            if (candidate->hash == hash && keyedHash::sameKey(candidate->key(), key)) return candidate;
        }
    }
    // Set on a miss in the live table even if the draining one then yields the key; a live hit
    // leaves it untouched.
    if (liveChain != nullptr) *liveChain = chain;
    if (!draining) return nullptr;
    if (draining->seedGeneration != live->seedGeneration) hash = keyedHash::hashOf(key, draining->seed);
    // The bucket at drainAt may be half moved, so it is still searched; its moved entries were
    // already looked for in the live table.
    auto index = draining->indexOf(hash);
    if (index < drainAt) return nullptr;  // that bucket has moved
    if (auto link = draining->buckets.find(index)) {
        for (entryNode* candidate = *link; candidate != nullptr; candidate = candidate->next) {
            if (candidate->hash == hash && keyedHash::sameKey(candidate->key(), key)) return candidate;
        }
    }
    return nullptr;
}

// The entry must be linked: the walk has no test for the end of the chain.
entryNode** incrementalTable::linkTo(entryNode* entry) {
    table& holder = draining && entry->epoch == draining->epoch ? *draining : *live;
    // The entry's bucket holds it, so its chunk is mapped.
    entryNode** link = holder.buckets.find(holder.indexOf(entry->hash));
    while (*link != entry) link = &(*link)->next;
    return link;
}

void incrementalTable::add(entryNode* made, std::size_t liveChain) {
    auto hash = keyedHash::hashOf(made->key(), live->seed);
    entryNode*& head = live->buckets.slot(live->indexOf(hash));  // may throw: nothing linked yet
    made->hash = hash;
    made->epoch = live->epoch;
    made->next = head;
    head = made;
    ++count;
    // No resize may start while one runs, so both triggers wait until draining is done.
    if (!draining) {
        // A resize that cannot get its memory now is tried again by the next
        // entry added while it is still due.
        if (count > live->buckets.size()) {
            // With 16 buckets, the 17th entry starts a move to 32.
            startResize(2 * live->buckets.size(), live->seedGeneration);
        } else if (liveChain + 1 > longestChainAllowed) {
            // Keys that collide under a secret seed: leave that seed behind.
            startResize(live->buckets.size(), live->seedGeneration + 1);
        }
    }
}

void incrementalTable::remove(entryNode* gone) {
    *linkTo(gone) = gone->next;
    // The caller may free the entry next, so no pointer to it may stay here. The slot can hold
    // another key's entry, which is kept.
    if (entryNode*& seen = recent[recentIndex(gone->key())]; seen == gone) seen = nullptr;
    --count;
}

bool incrementalTable::startResize(std::size_t bucketCount, std::uint32_t generation) {
    assert(!draining);
    std::unique_ptr<table> next;
    try {
        next = std::make_unique<table>(bucketCount, keyedHash::seedFor(secret, generation), generation, live->epoch + 1);
    } catch (const std::bad_alloc&) {
        return false;
    }
    draining = std::exchange(live, std::move(next));
    drainAt = 0;
    return true;
}

bool incrementalTable::moveSomeBuckets() {
    if (!draining) return true;
    std::size_t moved = 0;
    bool reseeded = draining->seedGeneration != live->seedGeneration;
    for (std::size_t scanned = 0; scanned < slotsScannedPerStep && drainAt < draining->buckets.size(); ++scanned) {
        if (entryNode** link = draining->buckets.find(drainAt)) {
            // One entry at a time, so even a long chain moves in bounded steps.
            while (*link != nullptr) {
                // drainAt still names this bucket, so the next step goes on with the rest of its
                // chain.
                if (moved == entriesMovedPerStep) return true;
                entryNode* moving = *link;
                // Under an unchanged seed only the mask differs: hash 53 sits in bucket 5 of 16
                // and in bucket 21 of 32.
                auto hash = reseeded ? keyedHash::hashOf(moving->key(), live->seed) : moving->hash;
                entryNode** head;
                try {
                    head = &live->buckets.slot(live->indexOf(hash));
                } catch (const std::bad_alloc&) {
                    return false;  // before the entry left its chain
                }
                *link = moving->next;
                moving->hash = hash;
                moving->next = *head;
                moving->epoch = live->epoch;
                *head = moving;
                ++moved;
            }
        }
        ++drainAt;
        // The second test catches a table whose end does not fall on a chunk boundary.
        if (drainAt % bucketArray::chunkSlots == 0 || drainAt == draining->buckets.size())
            draining->buckets.release(drainAt - 1);
    }
    if (drainAt == draining->buckets.size()) draining.reset();
    return true;
}

std::size_t incrementalTable::sparseBelow() const {
    // 1024 buckets are sparse below 128 entries. At the initial size the bound is 0, which no
    // count is under, so the table never shrinks further.
    return live->buckets.size() > initialBuckets ? live->buckets.size() / 8 : 0;
}

bool incrementalTable::shrinkIfSparse() {
    if (draining || count >= sparseBelow()) return false;
    // 100 entries in 1024 buckets go to 256: 200 rounded up to a power of two. That is sparse only
    // below 32 and grows only above 256, so neither follows at once.
    return startResize(std::max(initialBuckets, std::bit_ceil(2 * count)), live->seedGeneration);
}

incrementalTable::shape incrementalTable::inspect() {
    shape seen{count, live->buckets.size(), draining ? draining->buckets.size() - drainAt : 0, 0,
               live->seedGeneration};
    // Visits every remaining bucket, so the cost grows with the table.
    auto longest = [&](table& t, std::size_t from) {
        for (std::size_t i = from; i < t.buckets.size(); ++i) {
            std::size_t chain = 0;
            if (auto link = t.buckets.find(i))
                for (entryNode* at = *link; at != nullptr; at = at->next) ++chain;
            seen.longestChain = std::max(seen.longestChain, chain);
        }
    };
    longest(*live, 0);
    if (draining) longest(*draining, drainAt);
    return seen;
}

}  // namespace quon
