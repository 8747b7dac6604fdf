#include "relay/randomSource.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace quon {

namespace {

// Rejects the low draws that would make some results more likely than others.
template <class nextWord>
std::int64_t uniformBelow(std::int64_t bound, nextWord&& next) {
    if (bound <= 1) return 0;
    auto range = static_cast<std::uint64_t>(bound);
    std::uint64_t threshold = (0 - range) % range;
    for (;;) {
        std::uint64_t draw = next();
        if (draw >= threshold) return static_cast<std::int64_t>(draw % range);
    }
}

// Blocks only before the kernel's pool is first seeded, early in boot.
bool fillRandom(void* into, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(into);
    std::size_t filled = 0;
    while (filled < size) {
        auto got = ::getrandom(bytes + filled, size - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool systemRandom::available() {
    std::uint64_t probe;
    return fillRandom(&probe, sizeof probe);
}

std::int64_t systemRandom::below(std::int64_t bound) {
    return uniformBelow(bound, [] {
        std::uint64_t word;
        // main saw getrandom work before serving; a guessable code is worse than no server.
        if (!fillRandom(&word, sizeof word)) std::abort();
        return word;
    });
}

std::int64_t seededRandom::below(std::int64_t bound) {
    return uniformBelow(bound, [this] { return engine(); });
}

}  // namespace quon
