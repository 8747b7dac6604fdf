/*
 * Replaces the global new and delete operators so that heap blocks can be searched for chosen byte
 * strings. Each allocation puts a header in front of the user's memory and links it into one
 * circular list; deletion finds that header again, counts needle hits while armed, scrubs the
 * bytes and unlinks the block. A test sets needles and an actor, arms, runs its code, then asks
 * for hits in freed or still live blocks. One mutex guards the list, needles, counters and actor.
 * Memory taken straight from malloc is not seen.
 */
#include "client/tests/secrets/heapScan.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace quon::testing::heapScan {
namespace {

constexpr std::uint32_t liveMark = 0x5ec7e75u;
constexpr unsigned char scrub = 0xdd;

// Just before each block handed out; keeps the block 16-byte aligned.
struct alignas(16) header {
    // Links of the circular list, where new blocks go in at the front.
    header* prev;
    header* next;
    std::size_t size;
    void* base;  // what malloc returned
    // The actor at allocation time, which liveHits filters on; freed hits are charged to the actor
    // at release instead.
    int allocatedBy;
    std::uint32_t mark;
};

struct needle {
    unsigned char bytes[maxNeedleSize];
    std::size_t size;
};

// Static storage only: constant-initialised, usable before main and after it.
std::mutex lock;
// Sentinel linked to itself when the list is empty, so linking and unlinking need no null checks.
header live{&live, &live, 0, nullptr, 0, 0};
needle needles[maxNeedles]{};
// Indexed by the releasing actor, then by needle.
long freed[maxActors][maxNeedles]{};
bool armed = false;
int actorNow = other;

// Counts overlapping matches, because the search resumes one byte after each hit: "aa" in "aaaa"
// is found at offsets 0, 1 and 2, giving 3. An empty needle counts as none, which is how unused
// slots stay silent.
long occurrences(const unsigned char* block, std::size_t size, const needle& n) {
    if (n.size == 0) return 0;
    long count = 0;
    const unsigned char* at = block;
    std::size_t left = size;
    while (left >= n.size) {
        auto* hit = static_cast<const unsigned char*>(::memmem(at, left, n.bytes, n.size));
        if (hit == nullptr) break;
        ++count;
        left -= static_cast<std::size_t>(hit - at) + 1;
        at = hit + 1;
    }
    return count;
}

void* allocate(std::size_t size, std::size_t alignment) noexcept {
    if (alignment < alignof(header)) alignment = alignof(header);
    void* base = std::malloc(size + sizeof(header) + alignment);
    if (base == nullptr) return nullptr;
    auto start = reinterpret_cast<std::uintptr_t>(base) + sizeof(header);
    // Rounds up to the alignment, which must be a power of two. With a 48-byte header, base 0x1000
    // and alignment 64, start 0x1030 becomes 0x1040 and the header sits at 0x1010, still inside
    // the block. The extra alignment bytes requested from malloc cover this shift.
    auto user = (start + alignment - 1) & ~(static_cast<std::uintptr_t>(alignment) - 1);
    auto* h = reinterpret_cast<header*>(user) - 1;
    // The mutex is not recursive, so nothing done while holding it may use new or delete, here or
    // in the functions below.
    std::lock_guard guard(lock);
    *h = header{&live, live.next, size, base, actorNow, liveMark};
    live.next->prev = h;
    live.next = h;
    return reinterpret_cast<void*>(user);
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    auto* h = static_cast<header*>(p) - 1;
    void* base = nullptr;
    {
        std::lock_guard guard(lock);
        if (h->mark != liveMark) std::abort();  // not ours, or freed twice
        auto* block = static_cast<const unsigned char*>(p);
        if (armed) {
            // Must run before the scrub, which would wipe out the matches.
            for (int i = 0; i < maxNeedles; ++i) freed[actorNow][i] += occurrences(block, h->size, needles[i]);
        }
        // Scrubbed, so a later block that reuses the memory does not show
        // this one's bytes as its own.
        std::memset(p, scrub, h->size);
        h->prev->next = h->next;
        h->next->prev = h->prev;
        h->mark = 0;
        // Copied out because the header itself lies in the memory about to be freed.
        base = h->base;
    }
    std::free(base);
}

void* allocateOrThrow(std::size_t size, std::size_t alignment) {
    void* p = allocate(size, alignment);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

// Applies to the whole process, not to the calling thread. An out-of-range value falls back to
// other, keeping actorNow usable as an index into freed.
void setActor(int who) {
    std::lock_guard guard(lock);
    actorNow = who >= 0 && who < maxActors ? who : other;
}

int currentActor() {
    std::lock_guard guard(lock);
    return actorNow;
}

// Aborts on a bad index or an oversized needle. Empty bytes switch the slot off.
void setNeedle(int index, std::string_view bytes) {
    if (index < 0 || index >= maxNeedles || bytes.size() > maxNeedleSize) std::abort();
    std::lock_guard guard(lock);
    std::memcpy(needles[index].bytes, bytes.data(), bytes.size());
    needles[index].size = bytes.size();
}

void clearNeedles() {
    std::lock_guard guard(lock);
    for (auto& n : needles) {
        std::memset(n.bytes, 0, sizeof n.bytes);
        n.size = 0;
    }
}

// Starts a new measurement from zero; disarm stops the counting but leaves the totals readable.
void arm() {
    std::lock_guard guard(lock);
    for (auto& row : freed) {
        for (auto& c : row) c = 0;
    }
    armed = true;
}

void disarm() {
    std::lock_guard guard(lock);
    armed = false;
}

// A negative who sums over all actors. The needle index is not checked and must be below
// maxNeedles.
long freedHits(int needleIndex, int who) {
    std::lock_guard guard(lock);
    long sum = 0;
    for (int a = 0; a < maxActors; ++a) {
        if (who < 0 || who == a) sum += freed[a][needleIndex];
    }
    return sum;
}

// Scans blocks as they are now, whether armed or not. Here who means the allocating actor, and
// negative again means all.
long liveHits(int needleIndex, int who) {
    std::lock_guard guard(lock);
    long sum = 0;
    for (header* h = live.next; h != &live; h = h->next) {
        if (who >= 0 && h->allocatedBy != who) continue;
        sum += occurrences(reinterpret_cast<const unsigned char*>(h + 1), h->size, needles[needleIndex]);
    }
    return sum;
}

}  // namespace quon::testing::heapScan

using quon::testing::heapScan::allocateOrThrow;
using quon::testing::heapScan::allocate;
using quon::testing::heapScan::release;

// The replacements. Alignment beyond the default comes from the aligned forms.
void* operator new(std::size_t size) { return allocateOrThrow(size, __STDCPP_DEFAULT_NEW_ALIGNMENT__); }
void* operator new[](std::size_t size) { return allocateOrThrow(size, __STDCPP_DEFAULT_NEW_ALIGNMENT__); }
// The nothrow forms hand back allocate's null, where the plain ones turn it into bad_alloc.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size, __STDCPP_DEFAULT_NEW_ALIGNMENT__);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size, __STDCPP_DEFAULT_NEW_ALIGNMENT__);
}
void* operator new(std::size_t size, std::align_val_t a) { return allocateOrThrow(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocateOrThrow(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(a));
}

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
// Size and alignment arguments can be ignored, since the header holds the size and malloc's
// pointer.
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
