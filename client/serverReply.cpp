#include "quon/serverReply.h"

#include "quon/endpoint.h"
#include "quon/matchCode.h"

namespace quon::client {

result<partnerReply> parsePartnerAddress(std::string_view text) {
    auto idColon = text.rfind(':');
    if (idColon == std::string_view::npos || idColon == 0) return failure{"OPPADDR without port"};
    auto portColon = text.rfind(':', idColon - 1);
    if (portColon == std::string_view::npos) return failure{"OPPADDR without port"};
    std::string_view id = text.substr(idColon + 1);
    if (id.empty()) return failure{"OPPADDR without session identifier"};
    auto port = parsePort(text.substr(portColon + 1, idColon - portColon - 1));
    if (!port.ok()) return port.error();
    auto address = peerAddress::fromIpText(text.substr(0, portColon), port.value());
    if (!address.ok()) return address.error();
    return partnerReply{address.value(), std::string{id}};
}

std::optional<serverReply> parseServerReply(std::string_view datagram) {
    constexpr std::string_view oppaddr = "OPPADDR ";
    constexpr std::string_view rpong = "RPONG ";
    if (datagram == "START") return startReply{};
    if (datagram == "NOKEY") return unknownCodeReply{};
    if (datagram.starts_with("MAXCN:")) return serverFullReply{std::string{datagram}};
    if (datagram.starts_with(rpong)) return pongReply{std::string{datagram.substr(rpong.size())}};
    if (datagram.starts_with(oppaddr)) {
        auto partner = parsePartnerAddress(datagram.substr(oppaddr.size()));
        if (!partner.ok()) return std::nullopt;
        return partner.value();
    }
    if (isMatchCode(datagram)) return codeReply{std::string{datagram}};
    return std::nullopt;
}

}  // namespace quon::client
