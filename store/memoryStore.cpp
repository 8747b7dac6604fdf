#include "store/memoryStore.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace quon {

namespace {

__extension__ using wideProduct = unsigned __int128;

std::uint64_t load8(const char* at) {
    std::uint64_t word;
    std::memcpy(&word, at, 8);
    return word;
}

std::uint64_t load4(const char* at) {
    std::uint32_t word;
    std::memcpy(&word, at, 4);
    return word;
}

// Both halves of the 128-bit product folded together: one multiplication
// mixes 16 bytes.
std::uint64_t fold(std::uint64_t a, std::uint64_t b) {
    wideProduct product = static_cast<wideProduct>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

constexpr std::uint64_t mixA = 0xa0761d6478bd642full, mixB = 0xe7037ed1a0b428dbull, mixC = 0x8ebc6af09c88c6e3ull;

constexpr std::size_t initialBuckets = 16;

// Inline, eight bytes at a time: keys are short, and equal hashes make a
// match all but certain, so a library call would cost more than the work.
bool sameText(std::string_view a, std::string_view b) {
    std::size_t size = a.size();
    if (size != b.size()) return false;
    if (size < 8) return a == b;
    std::size_t at = 0;
    for (; at + 8 <= size; at += 8)
        if (load8(a.data() + at) != load8(b.data() + at)) return false;
    return load8(a.data() + size - 8) == load8(b.data() + size - 8);
}

}  // namespace

// Keys are a prefix and an address key or match code, 11 to about 100 bytes:
// 16 bytes per multiplication, the last 16 read overlapping the ones before.
std::size_t memoryStore::entryMap::hashOf(std::string_view key) {
    const char* at = key.data();
    std::size_t size = key.size();
    std::uint64_t state = mixA ^ size;
    std::uint64_t a, b;
    if (size <= 16) {
        if (size >= 8) {
            a = load8(at);
            b = load8(at + size - 8);
        } else if (size >= 4) {
            a = load4(at);
            b = load4(at + size - 4);
        } else if (size > 0) {
            a = static_cast<std::uint64_t>(static_cast<unsigned char>(at[0])) << 16 |
                static_cast<std::uint64_t>(static_cast<unsigned char>(at[size / 2])) << 8 |
                static_cast<unsigned char>(at[size - 1]);
            b = 0;
        } else {
            a = b = 0;
        }
    } else {
        std::size_t left = size;
        if (left > 32) {
            // Two lanes, so that the multiplications of a long key overlap.
            std::uint64_t other = state;
            do {
                state = fold(load8(at) ^ mixB, load8(at + 8) ^ state);
                other = fold(load8(at + 16) ^ mixC, load8(at + 24) ^ other);
                at += 32;
                left -= 32;
            } while (left > 32);
            state ^= other;
        }
        if (left > 16) {
            state = fold(load8(at) ^ mixB, load8(at + 8) ^ state);
            at += 16;
            left -= 16;
        }
        a = load8(at + left - 16);
        b = load8(at + left - 8);
    }
    return fold(mixB ^ size, fold(a ^ mixB, b ^ state));
}

memoryStore::entryMap::~entryMap() {
    for (node* head : buckets) {
        while (head != nullptr) delete std::exchange(head, head->next);
    }
}

memoryStore::entryMap::node** memoryStore::entryMap::find(std::string_view key, std::size_t hash) {
    if (buckets.empty()) return nullptr;
    for (node** link = &buckets[hash & (buckets.size() - 1)]; *link != nullptr; link = &(*link)->next) {
        const node& candidate = **link;
        if (candidate.hash == hash && sameText(candidate.key, key)) return link;
    }
    return nullptr;
}

memoryStore::entryMap::node* memoryStore::entryMap::insert(std::string_view key, std::size_t hash, memoryEntry entry) {
    if (count >= buckets.size()) rehash(buckets.empty() ? initialBuckets : 2 * buckets.size());
    node*& head = buckets[hash & (buckets.size() - 1)];
    head = new node{std::string{key}, std::move(entry), hash, head};
    ++count;
    return head;
}

void memoryStore::entryMap::erase(node** link) {
    node* gone = *link;
    *link = gone->next;
    delete gone;
    --count;
}

template <class predicate>
void memoryStore::entryMap::eraseIf(predicate expired) {
    for (node*& head : buckets) {
        for (node** link = &head; *link != nullptr;) {
            if (expired(**link)) {
                erase(link);
            } else {
                link = &(*link)->next;
            }
        }
    }
    // Give back the buckets of a crowd that has lapsed, so that later walks
    // do not pass over its empty buckets.
    if (buckets.size() > initialBuckets && count < buckets.size() / 8)
        rehash(std::max(initialBuckets, std::bit_ceil(2 * count)));
}

void memoryStore::entryMap::rehash(std::size_t bucketCount) {
    std::vector<node*> fresh(bucketCount, nullptr);
    for (node* head : buckets) {
        while (head != nullptr) {
            node* moving = std::exchange(head, head->next);
            node*& slot = fresh[moving->hash & (bucketCount - 1)];
            moving->next = slot;
            slot = moving;
        }
    }
    buckets = std::move(fresh);
}

void memoryStore::set(std::string_view key, std::string_view value, std::chrono::nanoseconds lifetime) {
    std::lock_guard lock{mu};
    auto expiresAt = clock.monotonicNow() + lifetime;
    auto hash = entryMap::hashOf(key);
    if (auto link = data.find(key, hash)) {
        (*link)->entry.value.assign(value);
        (*link)->entry.expiresAt = expiresAt;
        return;
    }
    data.insert(key, hash, memoryEntry{std::string{value}, expiresAt});
}

memoryStore::entryMap::node** memoryStore::findLive(std::string_view key) {
    auto link = data.find(key, entryMap::hashOf(key));
    if (link == nullptr) return nullptr;
    if (clock.monotonicNow() > (*link)->entry.expiresAt) {
        data.erase(link);
        return nullptr;
    }
    return link;
}

bool memoryStore::get(std::string_view key, std::string& value) {
    std::lock_guard lock{mu};
    auto link = findLive(key);
    if (link == nullptr) {
        value.clear();
        return false;
    }
    value.assign((*link)->entry.value);
    return true;
}

bool memoryStore::exists(std::string_view key) {
    std::lock_guard lock{mu};
    return findLive(key) != nullptr;
}

void memoryStore::del(std::initializer_list<std::string_view> keys) {
    std::lock_guard lock{mu};
    for (auto key : keys) {
        if (auto link = data.find(key, entryMap::hashOf(key))) data.erase(link);
    }
}

bool memoryStore::expire(std::string_view key, std::chrono::nanoseconds lifetime) {
    std::lock_guard lock{mu};
    auto link = findLive(key);
    if (link == nullptr) return false;
    // Read the clock again: the new expiry counts from now, not from the lookup.
    (*link)->entry.expiresAt = clock.monotonicNow() + lifetime;
    return true;
}

std::int64_t memoryStore::countPrefix(std::string_view prefix) {
    std::lock_guard lock{mu};
    auto now = clock.monotonicNow();
    std::int64_t count = 0;
    data.eraseIf([&](const entryMap::node& visited) {
        if (now > visited.entry.expiresAt) return true;
        if (visited.key.starts_with(prefix)) ++count;
        return false;
    });
    return count;
}

std::size_t memoryStore::heldEntries() {
    std::lock_guard lock{mu};
    return data.size();
}

}  // namespace quon
