#include "store/clockSource.h"

#include <time.h>

namespace quon {

// The coarse clock: the store reads the clock about a dozen times for every
// forwarded datagram, and the coarse reading costs a fifth of the precise one.
// It advances in ticks of a few milliseconds, nothing against lifetimes of 30
// and 120 seconds; it counts from the same origin as steady_clock.
std::chrono::steady_clock::time_point systemClock::monotonicNow() const {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return std::chrono::steady_clock::time_point{std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::seconds{now.tv_sec} + std::chrono::nanoseconds{now.tv_nsec})};
}

std::chrono::system_clock::time_point systemClock::wallNow() const {
    return std::chrono::system_clock::now();
}

}  // namespace quon
