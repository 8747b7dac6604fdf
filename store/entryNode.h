#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace quon {

struct memoryEntry {
    std::string value;
    std::chrono::steady_clock::time_point expiresAt;  // last instant at which the entry is live
};

// One stored entry with its place in both structures that hold it: the chain
// of its bucket (incrementalTable) and the lane of its expiry (expiryLanes).
// One allocation per entry: the key's bytes follow the node, so a lookup
// reaches them without another pointer and a record costs one heap block.
struct entryNode {
    entryNode* next;        // in its bucket
    std::uint64_t hash;     // under the seed of the table that holds it
    std::uint32_t keySize;
    std::uint32_t lane;
    std::uint32_t epoch;    // of the table that holds it
    memoryEntry entry;
    entryNode* older;       // in its lane
    entryNode* newer;

    std::string_view key() const { return {reinterpret_cast<const char*>(this + 1), keySize}; }

    // Throws std::bad_alloc when there is no memory; the node is in neither structure yet.
    static entryNode* make(std::string_view key, std::string_view value,
                           std::chrono::steady_clock::time_point expiresAt) {
        void* block = ::operator new(sizeof(entryNode) + key.size());
        try {
            auto* made = new (block) entryNode{nullptr, 0, static_cast<std::uint32_t>(key.size()), 0, 0,
                                               memoryEntry{std::string{value}, expiresAt}, nullptr, nullptr};
            std::memcpy(static_cast<char*>(block) + sizeof(entryNode), key.data(), key.size());
            return made;
        } catch (...) {
            ::operator delete(block);
            throw;
        }
    }
    static void destroy(entryNode* gone) {
        gone->~entryNode();
        ::operator delete(gone);
    }

    std::size_t bytesHeld() const {
        std::size_t bytes = sizeof(entryNode) + keySize;
        if (entry.value.capacity() > 15) bytes += entry.value.capacity() + 1;
        return bytes;
    }
};

}  // namespace quon
