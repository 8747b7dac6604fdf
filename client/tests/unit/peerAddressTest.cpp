/*
 * Checks the way from endpoint text to a peerAddress, to a socket address and back. splitHostPort
 * separates host and port, fromIpText parses literal addresses, and resolveEndpoint takes a whole
 * endpoint, names included. Malformed text is badInput, while a well-formed name that cannot be
 * found is nameResolution. An IPv4 address compares equal whether it was plain or mapped into
 * IPv6.
 */
#include "quon/endpoint.h"

#include <gtest/gtest.h>

#include "common/platform/socketAddress.h"

namespace quon::client {
namespace {

TEST(peerAddress, splitsHostAndPort) {
    struct {
        std::string_view text, host;
        std::uint16_t port;
    } cases[] = {
        {"127.0.0.1:7000", "127.0.0.1", 7000},
        {"[::1]:7000", "::1", 7000},
        {"::1:7000", "::1", 7000},  // as the server writes addresses
        {"relay.example.net:1", "relay.example.net", 1},
        {"h:65535", "h", 65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // "::1:7000" could also be read as one whole IPv6 address; here its last group must be
        // taken as the port.
        auto got = splitHostPort(c.text);
        ASSERT_TRUE(got.ok()) << got.error().text;
        EXPECT_EQ(got.value().first, c.host);
        EXPECT_EQ(got.value().second, c.port);
    }
}

TEST(peerAddress, refusesEndpointsWithoutHostOrValidPort) {
    // A port is plain digits from 1 to 65535: no sign, no trailing letters. An unbracketed host
    // with a colon, as in "a:b:7000", must itself be an address.
    for (std::string_view text : {"", "localhost", ":7000", "[::1]7000", "[::1", "h:0", "h:65536", "h:+5", "h:",
                                  "h:70x", "[]:7000", "a:b:7000"}) {
        SCOPED_TRACE(text);
        auto got = splitHostPort(text);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().kind, errorKind::badInput);
    }
}

TEST(peerAddress, aWholeIPv6AddressIsAnAddressWithoutAPortNotAName) {
    for (std::string_view text : {"::1", "2001:db8::1", "::ffff:127.0.0.1", "1:2:3:4:5:6:7:8"}) {
        SCOPED_TRACE(text);
        auto got = splitHostPort(text);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().text,
                  "\"" + std::string{text} + "\" is an address without a port; write [" + std::string{text} + "]:PORT");
        EXPECT_EQ(got.error().kind, errorKind::badInput);
    }
    auto zoned = splitHostPort("fe80::1%eth0:7000");  // left to the resolver, which knows zones
    ASSERT_TRUE(zoned.ok());
    EXPECT_EQ(zoned.value().first, "fe80::1%eth0");
}

TEST(peerAddress, ipv4IsTheSameWhetherTypedOrMapped) {
    auto plain = peerAddress::fromIpText("192.0.2.10", 5000).value();
    auto mapped = peerAddress::fromIpText("::ffff:192.0.2.10", 5000).value();
    EXPECT_EQ(plain, mapped);
    EXPECT_TRUE(plain.isV4());
    EXPECT_EQ(mapped.text(), "192.0.2.10:5000");

    auto v6 = peerAddress::fromIpText("2001:DB8::1", 5000).value();
    EXPECT_FALSE(v6.isV4());
    EXPECT_EQ(v6.text(), "[2001:db8::1]:5000");
    EXPECT_FALSE(v6 == plain);
    EXPECT_FALSE(peerAddress::fromIpText("192.0.2.10", 5001).value() == plain);
    // A leading zero is refused because some parsers read such a part as octal, making 010 mean 8.
    EXPECT_FALSE(peerAddress::fromIpText("192.0.2.010", 1).ok());
    // Zones are refused here, although splitHostPort lets them through.
    EXPECT_FALSE(peerAddress::fromIpText("fe80::1%1", 1).ok());
}

TEST(peerAddress, socketAddressesRoundTripForBothFamilies) {
    auto v4 = peerAddress::fromIpText("192.0.2.10", 5000).value();
    auto v6 = peerAddress::fromIpText("2001:db8::1", 6000).value();
    sockaddr_storage s{};
    ASSERT_EQ(toSockaddr(v4, AF_INET, s), sizeof(sockaddr_in));
    EXPECT_EQ(fromSockaddr(s), v4);
    // An IPv6 socket can carry the IPv4 address in mapped form, and reading it back must give the
    // plain one again.
    ASSERT_EQ(toSockaddr(v4, AF_INET6, s), sizeof(sockaddr_in6));
    EXPECT_EQ(fromSockaddr(s), v4);
    ASSERT_EQ(toSockaddr(v6, AF_INET6, s), sizeof(sockaddr_in6));
    EXPECT_EQ(fromSockaddr(s), v6);
    // A length of zero says that the address does not fit the family.
    EXPECT_EQ(toSockaddr(v6, AF_INET, s), 0u);  // no IPv6 over an IPv4 socket
}

TEST(peerAddress, literalEndpointsNeedNoResolver) {
    auto v4 = resolveEndpoint("127.0.0.1:7000");
    ASSERT_TRUE(v4.ok());
    EXPECT_EQ(v4.value().text(), "127.0.0.1:7000");
    auto v6 = resolveEndpoint("[::1]:7000");
    ASSERT_TRUE(v6.ok());
    EXPECT_EQ(v6.value().text(), "[::1]:7000");
    EXPECT_FALSE(resolveEndpoint("127.0.0.1:0").ok());
}

TEST(peerAddress, unresolvableNameIsItsOwnKindOfFailure) {
    auto got = resolveEndpoint("no-such-host.invalid:7000");  // .invalid never resolves
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, errorKind::nameResolution) << got.error().text;
    // The bad port decides the kind, even though the host needs no lookup.
    EXPECT_EQ(resolveEndpoint("127.0.0.1:0").error().kind, errorKind::badInput);
}

}  // namespace
}  // namespace quon::client
