#pragma once

#include <cstddef>
#include <vector>

namespace quon {

struct entryNode;

// The heads of a table's bucket chains, held in chunks that are mapped when
// first written and unmapped as a resize passes them, so neither a large
// allocation nor a large release (or the zeroing of one) lands on a single
// operation.
class bucketArray {
public:
    static constexpr std::size_t chunkShift = 13;
    static constexpr std::size_t chunkSlots = std::size_t{1} << chunkShift;

    // Where chunks come from: zeroed pages of `bytes`, or nullptr when there
    // is no memory. Tests put a failing source in its place.
    using pageSource = void* (*)(std::size_t bytes);
    static pageSource mapPages;

    // Throws std::bad_alloc when the first chunk or the chunk list cannot be had.
    explicit bucketArray(std::size_t bucketCount);
    bucketArray(const bucketArray&) = delete;
    bucketArray& operator=(const bucketArray&) = delete;
    ~bucketArray();

    std::size_t size() const { return bucketCount; }

    // The slot's link, or nullptr when its chunk was never written (an empty bucket).
    entryNode** find(std::size_t index) {
        if (only != nullptr) return only + index;
        entryNode** chunk = chunks[index >> chunkShift];
        return chunk != nullptr ? &chunk[index & (chunkSlots - 1)] : nullptr;
    }
    // The slot's link, its chunk mapped first when needed. Throws
    // std::bad_alloc when the mapping fails, and then nothing has changed.
    entryNode*& slot(std::size_t index) {
        if (only != nullptr) return only[index];
        entryNode**& chunk = chunks[index >> chunkShift];
        if (chunk == nullptr) chunk = takeChunk();
        return chunk[index & (chunkSlots - 1)];
    }
    // Gives the chunk that holds `index` back to the system.
    void release(std::size_t index);

private:
    entryNode** takeChunk();
    void giveBack(entryNode** chunk);

    std::size_t bucketCount;
    std::size_t chunkSize;
    std::vector<entryNode**> chunks;
    // A table of one chunk (every table of a usual server) holds it from the
    // start, so a lookup reaches its bucket with one load fewer.
    entryNode** only = nullptr;
};

}  // namespace quon
