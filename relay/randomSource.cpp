#include "relay/randomSource.h"

namespace quon {

std::int64_t seededRandom::below(std::int64_t bound) {
    if (bound <= 1) return 0;
    auto range = static_cast<std::uint64_t>(bound);
    // Reject the low draws that would make some results more likely than others.
    std::uint64_t threshold = (0 - range) % range;
    for (;;) {
        std::uint64_t draw = engine();
        if (draw >= threshold) return static_cast<std::int64_t>(draw % range);
    }
}

}  // namespace quon
