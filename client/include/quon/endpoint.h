#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "quon/peerAddress.h"
#include "quon/result.h"

namespace quon::client {

// The peer library's name for the address type it shares with the server.
using quon::peerAddress;

// Splits "host:port", "[v6]:port" or a bare IPv6 text with a port after its
// last colon. The port must be 1..65535. A whole IPv6 address ("::1") is
// refused as an address without a port, never looked up as a name.
result<std::pair<std::string, std::uint16_t>> splitHostPort(std::string_view text);

// splitHostPort, then name resolution; IPv4 answers are preferred so that a
// name like localhost reaches a server bound to either family.
result<peerAddress> resolveEndpoint(std::string_view text);

result<std::uint16_t> parsePort(std::string_view text);

}  // namespace quon::client
