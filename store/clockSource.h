#pragma once

#include <chrono>

namespace quon {

class clockSource {
public:
    virtual ~clockSource() = default;
    virtual std::chrono::steady_clock::time_point monotonicNow() const = 0;  // expiry
    virtual std::chrono::system_clock::time_point wallNow() const = 0;       // stamps, ids
};

// The clocks of the running server.
class systemClock final : public clockSource {
public:
    std::chrono::steady_clock::time_point monotonicNow() const override;
    std::chrono::system_clock::time_point wallNow() const override;
};

}  // namespace quon
