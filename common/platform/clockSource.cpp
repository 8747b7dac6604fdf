#include "quon/clockSource.h"

#include "common/platform/platform.h"

namespace quon {

// Both readings count from the same origin as steady_clock.
std::chrono::steady_clock::time_point systemClock::monotonicNow() const {
    return coarse ? platform::coarseMonotonicNow() : std::chrono::steady_clock::now();
}

std::chrono::system_clock::time_point systemClock::wallNow() const {
    return std::chrono::system_clock::now();
}

}  // namespace quon
