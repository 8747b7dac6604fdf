#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quon/peerAddress.h"
#include "quon/result.h"

namespace quon::client {

struct codeReply {
    std::string code;
};
struct serverFullReply {
    std::string text;  // "MAXCN:8", kept for the message
};
struct unknownCodeReply {};
struct startReply {};
struct partnerReply {  // OPPADDR
    peerAddress partner;
    std::string sessionId;
};
struct pongReply {
    std::string token;
};

using serverReply =
    std::variant<codeReply, serverFullReply, unknownCodeReply, startReply, partnerReply, pongReply>;

// Reads a datagram that came from the server's address and is no frame.
// nullopt for anything else, which the caller drops.
std::optional<serverReply> parseServerReply(std::string_view datagram);

// "ip:port:sessionid": cut at the last two colons, since an IPv6 address
// arrives without brackets.
result<partnerReply> parsePartnerAddress(std::string_view text);

}  // namespace quon::client
