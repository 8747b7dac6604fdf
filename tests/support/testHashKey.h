#pragma once

#include "store/memoryStore.h"

namespace quon {

// A fixed, publicly known hash key: tests want the same buckets on every run.
// The server draws its own key per process.
inline constexpr hashKey testHashKey{0x5175'6f6e'5265'6c61, 0x7953'746f'7265'4b79};

}  // namespace quon
