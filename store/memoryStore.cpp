#include "store/memoryStore.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quon {

namespace {

using timePoint = std::chrono::steady_clock::time_point;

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

std::uint64_t splitMix(std::uint64_t z) {
    z += 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

constexpr std::size_t initialBuckets = 16;
// Buckets are held in chunks, mapped when first written and unmapped as a
// resize passes them, so neither a large allocation nor a large release
// (or the zeroing of one) lands on a single operation.
constexpr std::size_t chunkShift = 13;
constexpr std::size_t chunkSlots = std::size_t{1} << chunkShift;
// Give freed memory back to the system in small steps while a backlog of
// lapsed entries is reclaimed, and the rest once none is left. A trim costs
// about what it returns (some 1.5 ms per 4 MiB here, against 9 ms per 32 MiB),
// so small steps keep any one operation short.
constexpr std::size_t trimAfterBytes = 4 << 20;
constexpr std::size_t trimWhenCaughtUpBytes = 1 << 20;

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

// Keys are grouped by the text up to and including their first colon.
std::string_view familyOf(std::string_view key) {
    auto colon = key.find(':');
    return colon == std::string_view::npos ? std::string_view{} : key.substr(0, colon + 1);
}

}  // namespace

// One allocation per entry: the key's bytes follow the node, so a lookup
// reaches them without another pointer and a record costs one heap block.
struct memoryStore::node {
    node* next;            // in its bucket
    std::uint64_t hash;    // under the seed of the table that holds it
    std::uint32_t keySize;
    std::uint32_t lane;
    std::uint32_t epoch;   // of the table that holds it
    memoryEntry entry;
    node* older;           // in its lane
    node* newer;

    std::string_view key() const { return {reinterpret_cast<const char*>(this + 1), keySize}; }

    static node* make(std::string_view key, std::string_view value, timePoint expiresAt, std::uint64_t hash,
                      node* next, std::uint32_t epoch) {
        void* block = ::operator new(sizeof(node) + key.size());
        auto* made = new (block) node{next, hash, static_cast<std::uint32_t>(key.size()), 0, epoch,
                                      memoryEntry{std::string{value}, expiresAt}, nullptr, nullptr};
        std::memcpy(static_cast<char*>(block) + sizeof(node), key.data(), key.size());
        return made;
    }
    static void destroy(node* gone) {
        gone->~node();
        ::operator delete(gone);
    }

    std::size_t bytesHeld() const {
        std::size_t bytes = sizeof(node) + keySize;
        if (entry.value.capacity() > 15) bytes += entry.value.capacity() + 1;
        return bytes;
    }
};

// Entries of one key family and one lifetime, oldest expiry first. Every
// expiry is a clock reading plus the lane's lifetime and the clock only moves
// forward, so appending keeps the order; expire and set move an entry to the
// new end. Reclaiming looks only at the oldest entry of each lane.
struct memoryStore::lane {
    std::uint32_t family;
    std::chrono::nanoseconds lifetime;
    node* oldest = nullptr;
    node* newest = nullptr;
    std::size_t size = 0;
};

class memoryStore::bucketArray {
public:
    explicit bucketArray(std::size_t bucketCount)
        : chunkSize(std::min(bucketCount, chunkSlots)), chunks((bucketCount + chunkSlots - 1) / chunkSlots, nullptr) {
        // A table of one chunk (every table of a usual server) holds it from
        // the start, so a lookup reaches its bucket with one load fewer.
        if (chunks.size() == 1) only = chunks[0] = takeChunk();
    }
    bucketArray(const bucketArray&) = delete;
    bucketArray& operator=(const bucketArray&) = delete;
    ~bucketArray() {
        for (node** chunk : chunks)
            if (chunk != nullptr) giveBack(chunk);
    }

    // The slot's link, or nullptr when its chunk was never written (an empty bucket).
    node** find(std::size_t index) {
        if (only != nullptr) return only + index;
        node** chunk = chunks[index >> chunkShift];
        return chunk != nullptr ? &chunk[index & (chunkSlots - 1)] : nullptr;
    }
    node*& slot(std::size_t index) {
        if (only != nullptr) return only[index];
        node**& chunk = chunks[index >> chunkShift];
        if (chunk == nullptr) chunk = takeChunk();
        return chunk[index & (chunkSlots - 1)];
    }
    // Gives the chunk that holds `index` back to the system.
    void release(std::size_t index) {
        node**& chunk = chunks[index >> chunkShift];
        if (chunk == nullptr) return;
        giveBack(chunk);
        chunk = only = nullptr;
    }

private:
    // Chunks come straight from the kernel, not from malloc: their pages are
    // zero and arrive one at a time as they are first written, so no single
    // operation zeroes a whole chunk, and a chunk given up is returned at once.
    node** takeChunk() {
        void* pages = ::mmap(nullptr, chunkSize * sizeof(node*), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) throw std::bad_alloc{};
        return static_cast<node**>(pages);
    }
    void giveBack(node** chunk) { ::munmap(chunk, chunkSize * sizeof(node*)); }

    std::size_t chunkSize;
    std::vector<node**> chunks;
    node** only = nullptr;
};

struct memoryStore::table {
    table(std::size_t bucketCount, hashSeed tableSeed, std::uint32_t generation, std::uint32_t tableEpoch)
        : buckets(bucketCount), size(bucketCount), seed(tableSeed), seedGeneration(generation), epoch(tableEpoch) {}
    std::size_t indexOf(std::uint64_t hash) const { return hash & (size - 1); }

    bucketArray buckets;
    std::size_t size;  // a power of two, so a mask picks the bucket
    hashSeed seed;
    std::uint32_t seedGeneration;
    std::uint32_t epoch;
};

// Keys are a prefix and an address key or match code, 11 to about 100 bytes:
// 16 bytes per multiplication, the last 16 read overlapping the ones before.
// Every multiplication takes a seed word on both sides, so no input makes a
// factor zero without knowing the seed.
std::uint64_t memoryStore::hashOf(std::string_view key, const hashSeed& seed) {
    const char* at = key.data();
    std::size_t size = key.size();
    std::uint64_t state = seed.s0 ^ size;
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
                state = fold(load8(at) ^ seed.s1, load8(at + 8) ^ state);
                other = fold(load8(at + 16) ^ seed.s2, load8(at + 24) ^ other);
                at += 32;
                left -= 32;
            } while (left > 32);
            state ^= other;
        }
        if (left > 16) {
            state = fold(load8(at) ^ seed.s1, load8(at + 8) ^ state);
            at += 16;
            left -= 16;
        }
        a = load8(at + left - 16);
        b = load8(at + left - 8);
    }
    return fold(seed.s1 ^ size, fold(a ^ seed.s1, b ^ state));
}

hashSeed memoryStore::seedFor(const hashKey& key, std::uint32_t generation) {
    std::uint64_t base = key.k0 ^ splitMix(key.k1 ^ generation);
    hashSeed seed;
    seed.s0 = splitMix(base);
    seed.s1 = splitMix(seed.s0 ^ key.k1);
    seed.s2 = splitMix(seed.s1 ^ key.k0);
    return seed;
}

memoryStore::memoryStore(const clockSource& monotonic, hashKey key)
    : clock(monotonic),
      secret(key),
      live(std::make_unique<table>(initialBuckets, seedFor(key, 0), 0, 0)),
      nextExpiry(timePoint::max()) {}

memoryStore::~memoryStore() {
    // Every entry is in exactly one lane.
    for (auto& each : lanes) {
        while (each.oldest != nullptr) node::destroy(std::exchange(each.oldest, each.oldest->newer));
    }
}

timePoint memoryStore::readClock() {
    latestReading = clock.monotonicNow();
    return latestReading;
}

memoryStore::node* memoryStore::findInTables(std::string_view key, std::size_t* liveChain) {
    auto hash = hashOf(key, live->seed);
    std::size_t chain = 0;
    if (auto link = live->buckets.find(live->indexOf(hash))) {
        for (node* candidate = *link; candidate != nullptr; candidate = candidate->next, ++chain) {
            if (candidate->hash == hash && sameText(candidate->key(), key)) return candidate;
        }
    }
    if (liveChain != nullptr) *liveChain = chain;
    if (!draining) return nullptr;
    if (draining->seedGeneration != live->seedGeneration) hash = hashOf(key, draining->seed);
    auto index = draining->indexOf(hash);
    if (index < drainAt) return nullptr;  // that bucket has moved
    if (auto link = draining->buckets.find(index)) {
        for (node* candidate = *link; candidate != nullptr; candidate = candidate->next) {
            if (candidate->hash == hash && sameText(candidate->key(), key)) return candidate;
        }
    }
    return nullptr;
}

std::size_t memoryStore::recentIndex(std::string_view key) {
    std::uint64_t ends = key.size();
    if (key.size() >= 8) ends ^= load8(key.data()) ^ std::rotl(load8(key.data() + key.size() - 8), 29);
    return static_cast<std::size_t>((ends * 0x9e3779b97f4a7c15ull) >> (64 - std::countr_zero(recentSlots)));
}

memoryStore::node* memoryStore::find(std::string_view key, std::size_t* liveChain) {
    node*& seen = recent[recentIndex(key)];
    if (seen != nullptr && seen->keySize == key.size() && sameText(seen->key(), key)) return seen;
    node* found = findInTables(key, liveChain);
    if (found != nullptr) seen = found;
    return found;
}

memoryStore::node** memoryStore::linkTo(node* entry) {
    table& holder = draining && entry->epoch == draining->epoch ? *draining : *live;
    node** link = &holder.buckets.slot(holder.indexOf(entry->hash));
    while (*link != entry) link = &(*link)->next;
    return link;
}

memoryStore::node* memoryStore::insert(std::string_view key, std::string_view value, timePoint expiresAt,
                                       std::chrono::nanoseconds lifetime, std::size_t liveChain) {
    auto hash = hashOf(key, live->seed);
    node*& head = live->buckets.slot(live->indexOf(hash));
    head = node::make(key, value, expiresAt, hash, head, live->epoch);
    node* added = head;
    placeInLane(added, laneFor(key, lifetime));
    ++count;
    if (!draining) {
        if (count > live->size) {
            startResize(2 * live->size, live->seedGeneration);
        } else if (liveChain + 1 > longestChainAllowed) {
            // Keys that collide under a secret seed: leave that seed behind.
            startResize(live->size, live->seedGeneration + 1);
        }
    }
    return added;
}

void memoryStore::erase(node* gone) {
    *linkTo(gone) = gone->next;
    if (node*& seen = recent[recentIndex(gone->key())]; seen == gone) seen = nullptr;
    leaveLane(gone);
    releasedSinceTrim += gone->bytesHeld();
    node::destroy(gone);
    --count;
    pending = pending || count < shrinkBelow || releasedSinceTrim >= trimWhenCaughtUpBytes;
}

std::uint32_t memoryStore::laneFor(std::string_view key, std::chrono::nanoseconds lifetime) {
    auto family = familyOf(key);
    auto found = std::find(families.begin(), families.end(), family);
    if (found == families.end()) found = families.emplace(families.end(), family);
    return laneFor(static_cast<std::uint32_t>(found - families.begin()), lifetime);
}

std::uint32_t memoryStore::laneFor(std::uint32_t family, std::chrono::nanoseconds lifetime) {
    // A handful of lanes: the server has four families and two lifetimes.
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        if (lanes[i].family == family && lanes[i].lifetime == lifetime) return static_cast<std::uint32_t>(i);
    }
    lanes.push_back(lane{family, lifetime});
    return static_cast<std::uint32_t>(lanes.size() - 1);
}

void memoryStore::placeInLane(node* entry, std::uint32_t laneIndex) {
    lane& into = lanes[laneIndex];
    entry->lane = laneIndex;
    entry->older = into.newest;
    entry->newer = nullptr;
    if (into.newest != nullptr) {
        into.newest->newer = entry;
    } else {
        into.oldest = entry;
        nextExpiry = std::min(nextExpiry, entry->entry.expiresAt);
    }
    into.newest = entry;
    ++into.size;
}

void memoryStore::renew(node* entry, std::chrono::nanoseconds lifetime) {
    lane& current = lanes[entry->lane];
    // The usual renewal: the same lifetime, and often the newest entry already.
    if (current.lifetime == lifetime && current.newest == entry) return;
    auto into = current.lifetime == lifetime ? entry->lane : laneFor(current.family, lifetime);
    leaveLane(entry);
    placeInLane(entry, into);
}

void memoryStore::leaveLane(node* entry) {
    lane& from = lanes[entry->lane];
    (entry->older != nullptr ? entry->older->newer : from.oldest) = entry->newer;
    (entry->newer != nullptr ? entry->newer->older : from.newest) = entry->older;
    --from.size;
}

void memoryStore::reclaim(timePoint now) {
    if (now <= nextExpiry) return;
    std::size_t budget = reclaimPerOperation;
    auto next = timePoint::max();
    for (auto& each : lanes) {
        while (budget > 0 && each.oldest != nullptr && now > each.oldest->entry.expiresAt) {
            erase(each.oldest);
            --budget;
        }
        if (each.oldest != nullptr) next = std::min(next, each.oldest->entry.expiresAt);
    }
    nextExpiry = next;
}

void memoryStore::startResize(std::size_t bucketCount, std::uint32_t generation) {
    auto epoch = live->epoch + 1;
    draining = std::move(live);
    live = std::make_unique<table>(bucketCount, seedFor(secret, generation), generation, epoch);
    drainAt = 0;
    reviewPending();
}

void memoryStore::moveSomeBuckets() {
    std::size_t moved = 0;
    for (std::size_t scanned = 0; scanned < slotsScannedPerOperation && drainAt < draining->size; ++scanned) {
        if (node** link = draining->buckets.find(drainAt)) {
            bool reseeded = draining->seedGeneration != live->seedGeneration;
            // One entry at a time, so even a long chain moves in bounded steps.
            while (*link != nullptr) {
                if (moved == entriesMovedPerOperation) return;
                node* moving = *link;
                *link = moving->next;
                if (reseeded) moving->hash = hashOf(moving->key(), live->seed);
                node*& head = live->buckets.slot(live->indexOf(moving->hash));
                moving->next = head;
                moving->epoch = live->epoch;
                head = moving;
                ++moved;
            }
        }
        ++drainAt;
        if (drainAt % chunkSlots == 0 || drainAt == draining->size) draining->buckets.release(drainAt - 1);
    }
    if (drainAt == draining->size) draining.reset();
}

void memoryStore::maintainFurther(timePoint now) {
    reclaim(now);
    if (draining) {
        moveSomeBuckets();
    } else if (live->size > initialBuckets && count < live->size / 8) {
        // Give back the buckets of a crowd that has lapsed.
        startResize(std::max(initialBuckets, std::bit_ceil(2 * count)), live->seedGeneration);
    }
#if defined(__GLIBC__)
    // Freed nodes sit in the allocator's free lists; hand whole pages back.
    bool caughtUp = now <= nextExpiry && !draining;
    if (releasedSinceTrim >= trimAfterBytes || (caughtUp && releasedSinceTrim >= trimWhenCaughtUpBytes)) {
        ::malloc_trim(0);
        releasedSinceTrim = 0;
    }
#endif
    reviewPending();
}

void memoryStore::reviewPending() {
    shrinkBelow = live->size > initialBuckets ? live->size / 8 : 0;
    pending = draining != nullptr || count < shrinkBelow || releasedSinceTrim >= trimWhenCaughtUpBytes;
}

void memoryStore::set(std::string_view key, std::string_view value, std::chrono::nanoseconds lifetime) {
    std::lock_guard lock{mu};
    auto now = readClock();
    auto expiresAt = now + lifetime;
    std::size_t liveChain = 0;
    if (node* entry = find(key, &liveChain)) {
        entry->entry.value.assign(value);
        entry->entry.expiresAt = expiresAt;
        renew(entry, lifetime);
    } else {
        insert(key, value, expiresAt, lifetime, liveChain);
    }
    maintain(now);
}

memoryStore::node* memoryStore::findLive(std::string_view key) {
    node* found = find(key);
    if (found == nullptr) return nullptr;
    if (readClock() > found->entry.expiresAt) {
        erase(found);
        return nullptr;
    }
    return found;
}

bool memoryStore::get(std::string_view key, std::string& value) {
    std::lock_guard lock{mu};
    node* found = findLive(key);
    if (found == nullptr) {
        value.clear();
    } else {
        value.assign(found->entry.value);
    }
    // A lookup that found nothing took no reading: reclaim against the latest one.
    maintain(latestReading);
    return found != nullptr;
}

bool memoryStore::exists(std::string_view key) {
    std::lock_guard lock{mu};
    bool found = findLive(key) != nullptr;
    maintain(latestReading);
    return found;
}

void memoryStore::del(std::initializer_list<std::string_view> keys) {
    std::lock_guard lock{mu};
    for (auto key : keys) {
        if (node* found = find(key)) erase(found);
    }
    maintain(latestReading);
}

bool memoryStore::expire(std::string_view key, std::chrono::nanoseconds lifetime) {
    std::lock_guard lock{mu};
    node* entry = findLive(key);
    if (entry == nullptr) {
        maintain(latestReading);
        return false;
    }
    // Read the clock again: the new expiry counts from now, not from the lookup.
    entry->entry.expiresAt = readClock() + lifetime;
    renew(entry, lifetime);
    maintain(latestReading);
    return true;
}

std::int64_t memoryStore::countPrefix(std::string_view prefix) {
    std::lock_guard lock{mu};
    auto now = readClock();
    auto colon = prefix.find(':');
    std::int64_t counted = 0;
    for (auto& each : lanes) {
        std::string_view family = families[each.family];
        // Whether every key of the lane starts with the prefix; otherwise each is tested.
        bool whole;
        if (colon != std::string_view::npos) {
            if (family != prefix.substr(0, colon + 1)) continue;
            whole = prefix.size() == family.size();
        } else if (!family.empty()) {
            // A prefix without a colon matches all of a family or none of it.
            if (!family.starts_with(prefix)) continue;
            whole = true;
        } else {
            whole = prefix.empty();
        }
        // Expired entries come first in a lane.
        while (each.oldest != nullptr && now > each.oldest->entry.expiresAt) erase(each.oldest);
        if (whole) {
            counted += static_cast<std::int64_t>(each.size);
        } else {
            for (node* entry = each.oldest; entry != nullptr; entry = entry->newer) counted += entry->key().starts_with(prefix);
        }
    }
    maintain(now);
    return counted;
}

std::size_t memoryStore::heldEntries() {
    std::lock_guard lock{mu};
    return count;
}

memoryStore::shape memoryStore::inspect() {
    std::lock_guard lock{mu};
    shape seen{count, live->size, draining ? draining->size - drainAt : 0, 0, live->seedGeneration};
    auto longest = [&](table& t, std::size_t from) {
        for (std::size_t i = from; i < t.size; ++i) {
            std::size_t chain = 0;
            if (auto link = t.buckets.find(i))
                for (node* at = *link; at != nullptr; at = at->next) ++chain;
            seen.longestChain = std::max(seen.longestChain, chain);
        }
    };
    longest(*live, 0);
    if (draining) longest(*draining, drainAt);
    return seen;
}

}  // namespace quon
