/*
 * Zeroes memory through libsodium, passing over null pointers and empty ranges.
 */
#include "client/secretBytes.h"

#include <sodium.h>

namespace quon::client {

void wipeBytes(void* p, std::size_t n) noexcept {
    if (p != nullptr && n > 0) sodium_memzero(p, n);
}

}  // namespace quon::client
