#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "store/bucketArray.h"
#include "store/entryNode.h"
#include "store/keyedHash.h"

namespace quon {

// Finds entries by key: a chained hash table with a power-of-two number of
// buckets that grows, shrinks or moves to a new seed a few buckets per
// operation. While it resizes, a `draining` table holds the buckets not yet
// moved into the `live` one. It links and unlinks entries; it neither makes
// nor frees them.
//
// Memory for a resize is taken before anything is moved, so a mapping that
// fails leaves the table as it was: the resize is simply not made yet.
class incrementalTable {
public:
    static constexpr std::size_t initialBuckets = 16;
    static constexpr std::size_t entriesMovedPerStep = 16;  // into the new table while resizing
    static constexpr std::size_t slotsScannedPerStep = 256; // buckets of the old table passed while resizing
    // A chain this long under a secret seed is all but impossible by chance
    // (about 1e-15 per bucket at full load): the table moves to a new seed.
    static constexpr std::size_t longestChainAllowed = 16;

    struct shape {
        std::size_t entries;
        std::size_t buckets;         // of the table that takes new entries
        std::size_t bucketsToMove;   // of the table being drained into it; 0 when none
        std::size_t longestChain;    // over both tables
        std::uint32_t seedGeneration;
    };

    // Throws std::bad_alloc when the first buckets cannot be had.
    explicit incrementalTable(hashKey secret);
    incrementalTable(const incrementalTable&) = delete;
    incrementalTable& operator=(const incrementalTable&) = delete;
    ~incrementalTable();

    // The key's entry: from `recent` when it was found lately, else from the
    // tables. When the key is in neither, `liveChain` gets the length of its
    // chain in the live table.
    entryNode* find(std::string_view key, std::size_t* liveChain = nullptr) {
        entryNode*& seen = recent[recentIndex(key)];
        if (seen != nullptr && seen->keySize == key.size() && keyedHash::sameKey(seen->key(), key)) return seen;
        entryNode* found = findInTables(key, liveChain);
        if (found != nullptr) seen = found;
        return found;
    }
    // Links an entry whose key is not in the table; `liveChain` is what find
    // reported for it. Throws std::bad_alloc, linking nothing, when its bucket
    // cannot be mapped. Starts growing, or moving to a new seed, when due.
    void add(entryNode* made, std::size_t liveChain);
    void remove(entryNode* gone);

    bool resizing() const { return draining != nullptr; }
    // Moves at most entriesMovedPerStep entries and passes at most
    // slotsScannedPerStep buckets. False when a chunk of the new table could
    // not be mapped: the entry it was for stays where it was.
    bool moveSomeBuckets();
    // Starts giving back the buckets of a crowd that has left; false when it
    // is not sparse or the smaller table cannot be had.
    bool shrinkIfSparse();
    // Entries under which the table counts as sparse.
    std::size_t sparseBelow() const;
    // Begins moving every entry into a table of `bucketCount` buckets under
    // the seed of `generation`. False when that table cannot be had; the
    // table is then as it was.
    bool startResize(std::size_t bucketCount, std::uint32_t generation);

    std::size_t entries() const { return count; }
    shape inspect();

private:
    struct table;

    entryNode* findInTables(std::string_view key, std::size_t* liveChain);
    entryNode** linkTo(entryNode* entry);
    static std::size_t recentIndex(std::string_view key) {
        std::uint64_t ends = key.size();
        if (key.size() >= 8)
            ends ^= keyedHash::load8(key.data()) ^ std::rotl(keyedHash::load8(key.data() + key.size() - 8), 29);
        return static_cast<std::size_t>((ends * 0x9e3779b97f4a7c15ull) >> (64 - std::countr_zero(recentSlots)));
    }

    hashKey secret;
    std::unique_ptr<table> live, draining;
    std::size_t drainAt = 0;  // next bucket of `draining` to move
    std::size_t count = 0;
    // Entries found lately, by a cheap index of the key's two ends. A
    // forwarded datagram looks up each key of its session two to four times,
    // and the session's next datagram the same keys again; a hit skips the
    // hash and the bucket. Each is checked against the whole key, and removing
    // an entry forgets it.
    static constexpr std::size_t recentSlots = 8;
    std::array<entryNode*, recentSlots> recent{};
};

}  // namespace quon
