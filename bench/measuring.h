#pragma once

// What every load tool measures with: the monotonic clock in nanoseconds,
// its own CPU time, and percentiles of latencies in microseconds.

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quon::bench {

inline constexpr std::int64_t nsPerSecond = 1'000'000'000;

inline std::int64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * nsPerSecond + ts.tv_nsec;
}

inline std::int64_t ownCpuNs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * nsPerSecond +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1000;
}

// In milliseconds, from values in microseconds; reorders values.
inline double percentile(std::vector<std::uint32_t>& values, double fraction) {
    if (values.empty()) return 0;
    auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return values[index] / 1000.0;
}

}  // namespace quon::bench
