#include "store/memoryStore.h"

namespace quon {

void memoryStore::set(std::string_view key, std::string_view value, std::chrono::nanoseconds lifetime) {
    std::lock_guard lock{mu};
    auto expiresAt = clock.monotonicNow() + lifetime;
    if (auto it = data.find(key); it != data.end()) {
        it->second.value.assign(value);
        it->second.expiresAt = expiresAt;
        return;
    }
    data.emplace(std::string{key}, memoryEntry{std::string{value}, expiresAt});
}

memoryStore::entryMap::iterator memoryStore::findLive(std::string_view key) {
    auto it = data.find(key);
    if (it == data.end()) return it;
    if (clock.monotonicNow() > it->second.expiresAt) {
        data.erase(it);
        return data.end();
    }
    return it;
}

bool memoryStore::get(std::string_view key, std::string& value) {
    std::lock_guard lock{mu};
    auto it = findLive(key);
    if (it == data.end()) {
        value.clear();
        return false;
    }
    value.assign(it->second.value);
    return true;
}

bool memoryStore::exists(std::string_view key) {
    std::lock_guard lock{mu};
    return findLive(key) != data.end();
}

void memoryStore::del(std::initializer_list<std::string_view> keys) {
    std::lock_guard lock{mu};
    for (auto key : keys) {
        if (auto it = data.find(key); it != data.end()) data.erase(it);
    }
}

bool memoryStore::expire(std::string_view key, std::chrono::nanoseconds lifetime) {
    std::lock_guard lock{mu};
    auto it = findLive(key);
    if (it == data.end()) return false;
    // Read the clock again: the new expiry counts from now, not from the lookup.
    it->second.expiresAt = clock.monotonicNow() + lifetime;
    return true;
}

std::int64_t memoryStore::countPrefix(std::string_view prefix) {
    std::lock_guard lock{mu};
    auto now = clock.monotonicNow();
    std::int64_t count = 0;
    for (auto it = data.begin(); it != data.end();) {
        if (now > it->second.expiresAt) {
            it = data.erase(it);
            continue;
        }
        if (it->first.starts_with(prefix)) ++count;
        ++it;
    }
    return count;
}

std::size_t memoryStore::heldEntries() {
    std::lock_guard lock{mu};
    return data.size();
}

}  // namespace quon
