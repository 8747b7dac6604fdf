#pragma once

#include <cstdint>

#include "quon/result.h"

namespace quon::testing {

// A UDP port that no socket of this machine used a moment ago, on IPv4 and
// IPv6 alike. Another program may take it before the caller binds it, so
// callers that start a server on it try again a few times.
result<std::uint16_t> freeUdpPort();

// The first of `count` consecutive UDP ports that were free a moment ago,
// for a quon-relay-ports range; the same race applies.
result<std::uint16_t> freeUdpPortRange(int count);

// A TCP port on 127.0.0.1 that was free a moment ago, for helper programs
// that listen (the node exporter); the same race applies.
result<std::uint16_t> freeTcpPort();

}  // namespace quon::testing
