#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <unordered_map>

namespace quon::client {

// Instances of a pool that did not answer lately. Hosting tries them last
// until the mark lapses, so one dead server costs one timeout, not one per
// hosting. Peers on several threads may share a pool.
class instanceHealth {
public:
    using timePoint = std::chrono::steady_clock::time_point;

    void markSilent(std::size_t instance, timePoint until) {
        std::lock_guard guard(lock);
        silentUntil[instance] = until;
    }
    void markAnswered(std::size_t instance) {
        std::lock_guard guard(lock);
        silentUntil.erase(instance);
    }
    bool silent(std::size_t instance, timePoint now) const {
        std::lock_guard guard(lock);
        auto it = silentUntil.find(instance);
        return it != silentUntil.end() && now < it->second;
    }

private:
    mutable std::mutex lock;
    std::unordered_map<std::size_t, timePoint> silentUntil;
};

}  // namespace quon::client
