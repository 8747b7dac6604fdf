#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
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

// Text keys to text values, each entry with its own expiry. Nothing runs on a
// timer: an expired entry counts as absent at once and is removed when an
// operation meets it, or by countPrefix, which sweeps the whole map.
class memoryStore {
public:
    explicit memoryStore(const clockSource& monotonic) : clock(monotonic) {}
    memoryStore(const memoryStore&) = delete;
    memoryStore& operator=(const memoryStore&) = delete;

    void set(std::string_view key, std::string_view value, std::chrono::nanoseconds lifetime);
    // Copies the value into `value` (cleared when not found); reuses its capacity.
    bool get(std::string_view key, std::string& value);
    bool exists(std::string_view key);
    void del(std::initializer_list<std::string_view> keys);
    bool expire(std::string_view key, std::chrono::nanoseconds lifetime);
    std::int64_t countPrefix(std::string_view prefix);

    // Entries held, live or not yet swept: for tests and memory figures.
    std::size_t heldEntries();

private:
    // A hash map with chained buckets, a power of two of them, so that a mask
    // picks the bucket where a table of prime size would divide: that division
    // was the dearest single step of a lookup, and a forwarded datagram makes
    // ten. Removing an entry moves no other, so a walk may remove as it goes.
    class entryMap {
    public:
        struct node {
            std::string key;
            memoryEntry entry;
            std::size_t hash;
            node* next;
        };

        entryMap() = default;
        entryMap(const entryMap&) = delete;
        entryMap& operator=(const entryMap&) = delete;
        ~entryMap();

        static std::size_t hashOf(std::string_view key);
        // The link that points to the key's node, or nullptr when there is none.
        node** find(std::string_view key, std::size_t hash);
        node* insert(std::string_view key, std::size_t hash, memoryEntry entry);
        void erase(node** link);
        // Calls `expired` with every node and removes those for which it is true.
        template <class predicate>
        void eraseIf(predicate expired);
        std::size_t size() const { return count; }

    private:
        void rehash(std::size_t bucketCount);

        std::vector<node*> buckets;
        std::size_t count = 0;
    };

    // The link to the key's entry if it is live at this moment; removes it if expired.
    entryMap::node** findLive(std::string_view key);

    std::mutex mu;
    entryMap data;
    const clockSource& clock;
};

}  // namespace quon
