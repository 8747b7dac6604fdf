#pragma once

#include <optional>
#include <vector>

#include "quon/peerAddress.h"

namespace quon {

// The IPv4 and IPv6 addresses of this machine's interfaces, loopback and
// link-local included (IPv4 in the mapped form, IPv6 with its zone, port 0);
// nullopt when the system will not list them.
std::optional<std::vector<peerAddress>> interfaceAddresses();

}  // namespace quon
