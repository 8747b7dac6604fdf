#pragma once

#include <cstdint>
#include <string_view>

#include "store/memoryStore.h"

namespace quon {

// What quon-relay and quon-relay-ports do alike before they serve.

void writeError(std::string_view text);

// With a standard stream closed, a socket or a log file would take its
// descriptor and receive writes meant for the console.
void keepStandardStreamsOpen();

// A store's hash key, new for every store, so that nobody can work out
// offline which keys would share a bucket.
hashKey drawHashKey(std::int64_t fallback);

}  // namespace quon
