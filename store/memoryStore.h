#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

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
    struct textHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>{}(text);
        }
    };
    using entryMap = std::unordered_map<std::string, memoryEntry, textHash, std::equal_to<>>;

    // Finds the key's entry if it is live at this moment; removes it if expired.
    entryMap::iterator findLive(std::string_view key);

    std::mutex mu;
    entryMap data;
    const clockSource& clock;
};

}  // namespace quon
