/*
 * Reads the monotonic clock, precise or coarse as chosen at construction, and the wall clock.
 */
#include "quon/clockSource.h"

#include <time.h>

namespace quon {

// Both readings count from the same origin as steady_clock.
std::chrono::steady_clock::time_point systemClock::monotonicNow() const {
    if (!coarse) return std::chrono::steady_clock::now();
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    // The cast is explicit because steady_clock's tick may be coarser than a nanosecond; the
    // remainder is then cut off.
    return std::chrono::steady_clock::time_point{std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::seconds{now.tv_sec} + std::chrono::nanoseconds{now.tv_nsec})};
}

std::chrono::system_clock::time_point systemClock::wallNow() const {
    return std::chrono::system_clock::now();
}

}  // namespace quon
