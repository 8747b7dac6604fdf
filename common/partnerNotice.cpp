/*
 * Builds the address notice as one string and takes it apart again from the right, checking the
 * port before the IP text is parsed.
 */
#include "common/partnerNotice.h"

#include <charconv>

#include "common/wireWords.h"

namespace quon {

std::string writePartnerNotice(const peerAddress& partner, std::string_view sessionId) {
    std::string notice{partnerNoticePrefix};
    notice += ipText(partner);
    notice += ':';
    notice += std::to_string(partner.port);
    notice += ':';
    notice += sessionId;
    return notice;
}

result<partnerNotice> parsePartnerNotice(std::string_view text) {
    // With 2001:db8::1:4000:ab the last colon precedes ab and the one before it 4000, which leaves
    // 2001:db8::1 as the IP.
    auto idColon = text.rfind(':');
    // A colon at index 0 is refused here because idColon - 1 would wrap around to npos and search
    // the whole text again.
    if (idColon == std::string_view::npos || idColon == 0) return failure{"OPPADDR without port"};
    auto portColon = text.rfind(':', idColon - 1);
    if (portColon == std::string_view::npos) return failure{"OPPADDR without port"};
    std::string_view id = text.substr(idColon + 1);
    if (id.empty()) return failure{"OPPADDR without session identifier"};

    // from_chars of an unsigned refuses a sign, which the server never writes.
    std::string_view portText = text.substr(portColon + 1, idColon - portColon - 1);
    unsigned port = 0;
    const char* end = portText.data() + portText.size();
    auto [stop, error] = std::from_chars(portText.data(), end, port);
    // stop must reach the end, so 80x is refused; 70000 converts and falls to the range check.
    if (portText.empty() || error != std::errc{} || stop != end || port < 1 || port > 65535)
        return failure{"invalid port \"" + std::string{portText} + "\" in OPPADDR (want 1..65535)", errorKind::badInput};

    auto address = peerAddress::fromIpText(text.substr(0, portColon), port);
    if (!address.ok()) return address.error();
    return partnerNotice{address.value(), std::string{id}};
}

}  // namespace quon
