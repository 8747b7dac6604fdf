#pragma once

#include <cstdint>
#include <random>

namespace quon {

class randomSource {
public:
    virtual ~randomSource() = default;
    virtual std::int64_t below(std::int64_t bound) = 0;  // uniform in [0, bound)
};

// The server's draws: match codes and session identifiers come from the
// kernel's cryptographic generator, so that no code seen, nor the start time
// the server publishes, tells anyone the next one. It has no seed to find.
class systemRandom final : public randomSource {
public:
    systemRandom() = default;
    std::int64_t below(std::int64_t bound) override;
    // Whether the kernel gives random bytes here; main checks it before serving.
    static bool available();
};

// A 64-bit engine with a seed, for tests and benchmarks that repeat a run:
// anyone who knows the seed knows every draw, so the server never uses it.
class seededRandom final : public randomSource {
public:
    explicit seededRandom(std::int64_t seed) : engine(static_cast<std::uint64_t>(seed)) {}
    std::int64_t below(std::int64_t bound) override;

private:
    std::mt19937_64 engine;
};

}  // namespace quon
