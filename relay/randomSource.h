#pragma once

#include <cstdint>
#include <random>

namespace quon {

class randomSource {
public:
    virtual ~randomSource() = default;
    virtual std::int64_t below(std::int64_t bound) = 0;  // uniform in [0, bound)
};

// The process-wide generator: a 64-bit engine, so no bit of the 64-bit seed is lost.
class seededRandom final : public randomSource {
public:
    explicit seededRandom(std::int64_t seed) : engine(static_cast<std::uint64_t>(seed)) {}
    std::int64_t below(std::int64_t bound) override;

private:
    std::mt19937_64 engine;
};

}  // namespace quon
