/*
 * Gives code under test a time that starts at 1000 hours and changes by advance alone, without
 * real waiting.
 */
#pragma once

#include "quon/clockSource.h"

namespace quon::client {

// Moves only when told.
class manualClock final : public clockSource {
public:
    std::chrono::steady_clock::time_point monotonicNow() const override { return now; }
    void advance(std::chrono::steady_clock::duration d) { now += d; }

private:
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
};

}  // namespace quon::client
