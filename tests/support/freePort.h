#pragma once

#include <cstdint>

#include "quon/result.h"

namespace quon::testing {

// A UDP port that no socket of this machine used a moment ago, on IPv4 and
// IPv6 alike. Another program may take it before the caller binds it, so
// callers that start a server on it try again a few times.
result<std::uint16_t> freeUdpPort();

}  // namespace quon::testing
