#pragma once

#include <chrono>

namespace quon::client {

// Every timer of a peer (retries, keep-alives, silence limits, punching)
// reads this, so tests drive time by hand.
class clockSource {
public:
    virtual ~clockSource() = default;
    virtual std::chrono::steady_clock::time_point monotonicNow() const = 0;
};

class systemClock final : public clockSource {
public:
    std::chrono::steady_clock::time_point monotonicNow() const override {
        return std::chrono::steady_clock::now();
    }
};

}  // namespace quon::client
