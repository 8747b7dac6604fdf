#include "store/clockSource.h"

namespace quon {

std::chrono::steady_clock::time_point systemClock::monotonicNow() const {
    return std::chrono::steady_clock::now();
}

std::chrono::system_clock::time_point systemClock::wallNow() const {
    return std::chrono::system_clock::now();
}

}  // namespace quon
