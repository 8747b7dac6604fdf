/*
 * Converts endpoints between text, socket structures and the 16-byte form that peerAddress keeps.
 * Text is split into host and port, tried as a literal address and only then looked up by name, so
 * a literal never waits on the resolver. IPv4 and IPv6 share one byte layout, with a fixed prefix
 * marking IPv4, and ports stay in host byte order until a socket structure is filled. Failures in
 * parsing or lookup come back as results with a message.
 */
#include "client/peerAddress.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

namespace quon::client {
namespace {

// The standard IPv4-mapped prefix: the four IPv4 bytes follow it at offsets 12 to 15, in network
// order.
constexpr std::array<std::uint8_t, 12> mappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

bool peerAddress::isV4() const {
    return std::equal(mappedPrefix.begin(), mappedPrefix.end(), ip.begin());
}

std::string peerAddress::ipText() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    if (isV4()) {
        inet_ntop(AF_INET, ip.data() + 12, buffer, sizeof buffer);
    } else {
        inet_ntop(AF_INET6, ip.data(), buffer, sizeof buffer);
    }
    return buffer;
}

std::string peerAddress::text() const {
    if (isV4()) return ipText() + ":" + std::to_string(port);
    return "[" + ipText() + "]:" + std::to_string(port);
}

result<peerAddress> peerAddress::fromIpText(std::string_view ip, std::uint16_t port) {
    // inet_pton needs a terminated string, which a string_view does not promise.
    std::string copy{ip};
    peerAddress address;
    address.port = port;
    in_addr v4{};
    // Dotted IPv4 is tried first and stored mapped; the same address typed in mapped IPv6 form
    // takes the second branch and ends as the same 16 bytes.
    if (inet_pton(AF_INET, copy.c_str(), &v4) == 1) {
        std::copy(mappedPrefix.begin(), mappedPrefix.end(), address.ip.begin());
        std::memcpy(address.ip.data() + 12, &v4, 4);
        return address;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, copy.c_str(), &v6) == 1) {
        std::memcpy(address.ip.data(), &v6, 16);
        return address;
    }
    return failure{"invalid IP address: " + copy};
}

// A family other than IPv4 or IPv6 gives the default address with port 0.
peerAddress peerAddress::fromSockaddr(const sockaddr_storage& addr) {
    peerAddress address;
    if (addr.ss_family == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, &addr, sizeof v4);
        std::copy(mappedPrefix.begin(), mappedPrefix.end(), address.ip.begin());
        std::memcpy(address.ip.data() + 12, &v4.sin_addr, 4);
        address.port = ntohs(v4.sin_port);
    } else if (addr.ss_family == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, &addr, sizeof v6);
        std::memcpy(address.ip.data(), &v6.sin6_addr, 16);
        address.port = ntohs(v6.sin6_port);
        address.zone = v6.sin6_scope_id;
    }
    return address;
}

socklen_t peerAddress::toSockaddr(int family, sockaddr_storage& addr) const {
    std::memset(&addr, 0, sizeof addr);
    if (family == AF_INET) {
        // An IPv4-only socket takes only mapped addresses; on an IPv6 socket the mapped bytes go
        // out unchanged below.
        if (!isV4()) return 0;
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        std::memcpy(&v4.sin_addr, ip.data() + 12, 4);
        std::memcpy(&addr, &v4, sizeof v4);
        return sizeof v4;
    }
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    v6.sin6_scope_id = zone;
    std::memcpy(&v6.sin6_addr, ip.data(), 16);
    std::memcpy(&addr, &v6, sizeof v6);
    return sizeof v6;
}

result<std::uint16_t> parsePort(std::string_view text) {
    unsigned value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // The value is parsed wider than 16 bits so that 70000 is refused by the range check instead
    // of wrapping. Trailing characters, as in "80x", leave ptr short of end.
    if (text.empty() || ec != std::errc{} || ptr != end || value < 1 || value > 65535) {
        return failure{"invalid port \"" + std::string{text} + "\" (want 1..65535)"};
    }
    return static_cast<std::uint16_t>(value);
}

result<std::pair<std::string, std::uint16_t>> splitHostPort(std::string_view text) {
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        // The size test comes before the index, so "[::1]" alone fails without reading past its
        // end. In "[::1]:5000" close is 4: the host is the 3 characters from 1, the port starts at
        // 6.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return failure{"expected [IPv6]:PORT, got \"" + std::string{text} + "\""};
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            return failure{"expected HOST:PORT, got \"" + std::string{text} + "\""};
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.empty()) return failure{"missing host in \"" + std::string{text} + "\""};
    auto number = parsePort(port);
    if (!number.ok()) return number.error();
    return std::pair{std::string{host}, number.value()};
}

result<peerAddress> resolveEndpoint(std::string_view text) {
    auto split = splitHostPort(text);
    if (!split.ok()) return split.error();
    const auto& [host, port] = split.value();
    if (auto literal = peerAddress::fromIpText(host, port); literal.ok()) return literal;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) return failure{"cannot resolve " + host + ": " + gai_strerror(rc)};
    std::optional<peerAddress> best;
    for (addrinfo* it = found; it != nullptr; it = it->ai_next) {
        if (it->ai_family != AF_INET && it->ai_family != AF_INET6) continue;
        sockaddr_storage storage{};
        std::memcpy(&storage, it->ai_addr, it->ai_addrlen);
        peerAddress candidate = peerAddress::fromSockaddr(storage);
        // The lookup was given no service, so the port has to be filled in here.
        candidate.port = port;
        // The first answer stands until the first IPv4 one replaces it: for IPv6, IPv4 A, IPv4 B
        // the result is A.
        if (!best || (candidate.isV4() && !best->isV4())) best = candidate;
    }
    freeaddrinfo(found);
    if (!best) return failure{"cannot resolve " + host + ": no IPv4 or IPv6 address"};
    return *best;
}

}  // namespace quon::client
