#pragma once

#include <string>
#include <string_view>

#include "quon/peerAddress.h"
#include "quon/result.h"

namespace quon {

// The OPPADDR notice of a relay join: each peer learns the other's address
// as the server sees it, and both the same session identifier.
struct partnerNotice {
    peerAddress partner;
    std::string sessionId;
};

// The whole datagram: "OPPADDR ", the IP text (dotted decimal for IPv4, also
// mapped; RFC 5952 otherwise; no brackets, no zone), ":", the port in
// decimal, ":", the session identifier.
std::string writePartnerNotice(const peerAddress& partner, std::string_view sessionId);

// The text after "OPPADDR ". Neither the port nor the identifier holds a
// colon, so the last two colons delimit them and the IP before them may hold
// colons of its own. The port must be 1 to 65535, the identifier not empty.
result<partnerNotice> parsePartnerNotice(std::string_view text);

}  // namespace quon
