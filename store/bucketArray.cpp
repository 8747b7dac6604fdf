#include "store/bucketArray.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

namespace quon {

namespace {

// Chunks come straight from the kernel, not from malloc: their pages are
// zero and arrive one at a time as they are first written, so no single
// operation zeroes a whole chunk, and a chunk given up is returned at once.
void* mapFromKernel(std::size_t bytes) {
    void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pages == MAP_FAILED ? nullptr : pages;
}

}  // namespace

bucketArray::pageSource bucketArray::mapPages = mapFromKernel;

bucketArray::bucketArray(std::size_t count)
    : bucketCount(count),
      chunkSize(std::min(count, chunkSlots)),
      chunks((count + chunkSlots - 1) / chunkSlots, nullptr) {
    if (chunks.size() == 1) only = chunks[0] = takeChunk();
}

bucketArray::~bucketArray() {
    for (entryNode** chunk : chunks)
        if (chunk != nullptr) giveBack(chunk);
}

void bucketArray::release(std::size_t index) {
    entryNode**& chunk = chunks[index >> chunkShift];
    if (chunk == nullptr) return;
    giveBack(chunk);
    chunk = only = nullptr;
}

entryNode** bucketArray::takeChunk() {
    void* pages = mapPages(chunkSize * sizeof(entryNode*));
    if (pages == nullptr) throw std::bad_alloc{};
    return static_cast<entryNode**>(pages);
}

void bucketArray::giveBack(entryNode** chunk) { ::munmap(chunk, chunkSize * sizeof(entryNode*)); }

}  // namespace quon
