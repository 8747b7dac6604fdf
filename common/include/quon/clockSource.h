#pragma once

#include <chrono>

namespace quon {

// Every timer reads this, so that tests drive time by hand: the server's
// expiry and log stamps, a peer's retries, keep-alives and silence limits.
class clockSource {
public:
    virtual ~clockSource() = default;
    virtual std::chrono::steady_clock::time_point monotonicNow() const = 0;  // expiry, timers
    virtual std::chrono::system_clock::time_point wallNow() const = 0;       // stamps, ids
};

// The clocks of a running program.
class systemClock final : public clockSource {
public:
    // The coarse monotonic reading costs a fifth of the precise one and moves
    // in ticks of a few milliseconds: right for the server, which reads it
    // about a dozen times per forwarded datagram against lifetimes of 30 and
    // 120 s; wrong for a peer that measures round trips in microseconds.
    enum class grain { precise, coarse };
    explicit systemClock(grain monotonicGrain = grain::precise) : coarse(monotonicGrain == grain::coarse) {}

    std::chrono::steady_clock::time_point monotonicNow() const override;
    std::chrono::system_clock::time_point wallNow() const override;

private:
    bool coarse;
};

}  // namespace quon

// The peer library's names for the shared clock, as for peerAddress.
namespace quon::client {
using quon::clockSource;
using quon::systemClock;
}  // namespace quon::client
