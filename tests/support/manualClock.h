/*
 * Holds a steady and a wall time in two fields, so code reading them through clockSource sees time
 * pass only when a test calls advance or setWall.
 */
#pragma once

#include <chrono>

#include "quon/clockSource.h"

namespace quon {

// Moves only when told; both clocks move together.
class manualClock final : public clockSource {
public:
    std::chrono::steady_clock::time_point monotonicNow() const override {
        ++reads;
        return monotonic;
    }
    std::chrono::system_clock::time_point wallNow() const override { return wall; }

    // Where the system clock ticks coarser than a nanosecond, the cast drops the remainder.
    void advance(std::chrono::nanoseconds d) {
        monotonic += d;
        wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    }
    // Shifts the wall time alone, also backwards; the monotonic time stays.
    void setWall(std::chrono::system_clock::time_point t) { wall = t; }

    mutable long reads = 0;  // monotonic readings taken

private:
    std::chrono::steady_clock::time_point monotonic{std::chrono::hours{1000}};
    // 2026-01-01T00:00:00Z
    std::chrono::system_clock::time_point wall{std::chrono::seconds{1767225600}};
};

}  // namespace quon

namespace quon::client {
using quon::manualClock;
}  // namespace quon::client
