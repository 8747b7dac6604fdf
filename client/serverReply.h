#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/partnerNotice.h"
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
using partnerReply = partnerNotice;  // OPPADDR
struct pongReply {
    std::string token;
};

using serverReply =
    std::variant<codeReply, serverFullReply, unknownCodeReply, startReply, partnerReply, pongReply>;

// Reads a datagram that came from the server's address and is no frame.
// nullopt for anything else, which the caller drops.
std::optional<serverReply> parseServerReply(std::string_view datagram);

// "ip:port:sessionid", the text after "OPPADDR ": parsePartnerNotice.
result<partnerReply> parsePartnerAddress(std::string_view text);

// The argument of an RPING: the prefix, then 64 random bits in hex. The
// server echoes it, so only who saw the ping can answer it; a forger who
// merely knows the server's address has to guess.
std::string probeToken(std::string_view prefix);

}  // namespace quon::client
