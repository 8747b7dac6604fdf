/*
 * Turns HOST:PORT text into one address to send to. splitHostPort() finds the separator, which is
 * ambiguous for IPv6 without brackets, and has parsePort() check the number; resolveEndpoint()
 * then tries the host as a literal address before asking the system resolver. Malformed text ends
 * as badInput and a failed lookup as nameResolution, so a caller can tell the two apart.
 */
#include "quon/endpoint.h"

#include <array>
#include <charconv>
#include <optional>

#include "common/platform/platform.h"

namespace quon::client {

result<std::uint16_t> parsePort(std::string_view text) {
    unsigned value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character that is no digit, so ptr must have reached the end:
    // "80x" fails here, as do "+80", "0" and "65536".
    if (text.empty() || ec != std::errc{} || ptr != end || value < 1 || value > 65535) {
        return failure{"invalid port \"" + std::string{text} + "\" (want 1..65535)", errorKind::badInput};
    }
    return static_cast<std::uint16_t>(value);
}

namespace {

bool isIPText(std::string_view text) {
    std::array<std::uint8_t, 16> ip;
    return parseIPText(text, ip);
}

// An IPv6 address, perhaps with a zone ("fe80::1%eth0") for the resolver.
bool isIPv6Host(std::string_view host) {
    return host.find(':') != std::string_view::npos && isIPText(host.substr(0, host.find('%')));
}

failure withoutPort(std::string_view text) {
    return failure{"\"" + std::string{text} + "\" is an address without a port; write [" + std::string{text} +
                       "]:PORT",
                   errorKind::badInput};
}

}  // namespace

result<std::pair<std::string, std::uint16_t>> splitHostPort(std::string_view text) {
    std::string_view host;
    std::string_view port;
    bool bracketed = !text.empty() && text.front() == '[';
    if (bracketed) {
        auto close = text.find(']');
        // For "[::1]:80" close is 4, so the colon must sit at 5 and the port starts at 6. An empty
        // port passes here and fails in parsePort().
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return failure{"expected [IPv6]:PORT, got \"" + std::string{text} + "\"", errorKind::badInput};
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            return failure{"expected HOST:PORT, got \"" + std::string{text} + "\"", errorKind::badInput};
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        // Several colons: an IPv6 address, with the port after the last colon
        // as the server writes addresses. A whole address ("::1") has none.
        if (host.find(':') != std::string_view::npos && !isIPv6Host(host)) {
            // "fe80::1" splits into host "fe80:" and port "1". That host is no address but the
            // whole text is, so the error names the missing port.
            if (isIPText(text)) return withoutPort(text);
            return failure{"expected HOST:PORT, got \"" + std::string{text} + "\"", errorKind::badInput};
        }
    }
    if (host.empty()) return failure{"missing host in \"" + std::string{text} + "\"", errorKind::badInput};
    auto number = parsePort(port);
    if (!number.ok()) {
        // Here the host was a valid address but the last group is no port, as in "fe80::1:abcd".
        // When both readings hold, as in "fe80::1:80", the port reading wins.
        if (!bracketed && host.find(':') != std::string_view::npos && isIPText(text)) return withoutPort(text);
        return number.error();
    }
    return std::pair{std::string{host}, number.value()};
}

result<peerAddress> resolveEndpoint(std::string_view text) {
    auto split = splitHostPort(text);
    if (!split.ok()) return split.error();
    const auto& [host, port] = split.value();
    if (auto literal = peerAddress::fromIpText(host, port); literal.ok()) return literal;

    auto found = platform::resolveName(host);
    if (!found.ok()) return failure{"cannot resolve " + host + ": " + found.error().text, errorKind::nameResolution};
    std::optional<peerAddress> best;
    for (peerAddress candidate : found.value()) {
        candidate.port = port;
        // The first IPv4 address wins, or the first address of all when none is IPv4.
        if (!best || (candidate.isV4() && !best->isV4())) best = candidate;
    }
    if (!best) return failure{"cannot resolve " + host + ": no IPv4 or IPv6 address", errorKind::nameResolution};
    return *best;
}

}  // namespace quon::client
