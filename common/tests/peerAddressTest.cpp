/*
 * Tests peerAddress: comparison with and without the zone, its text forms, which IP texts it
 * accepts, and the port check when it becomes a socket address. The cases are tables run under
 * SCOPED_TRACE, so a failure names its row. IPv4 and its mapped IPv6 form count as one address
 * throughout.
 */
#include "quon/peerAddress.h"

#include <gtest/gtest.h>

#include "common/platform/socketAddress.h"

namespace quon {
namespace {

// EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value; a
// bad text is recorded and a default address returned. The zone is set afterwards, as the text may
// not carry one.
peerAddress parsed(std::string_view ip, std::int64_t port, std::uint32_t zone = 0) {
    auto address = peerAddress::fromIpText(ip, port);
    EXPECT_TRUE(address.ok()) << ip;
    if (!address.ok()) return {};
    peerAddress out = address.value();
    out.zone = zone;
    return out;
}

TEST(peerAddress, equalityCountsTheZoneSameEndpointDoesNot) {
    struct {
        peerAddress a, b;
        bool equal, sameEndpoint;
    } cases[] = {
        {parsed("fe80::1", 5000, 2), parsed("fe80::1", 5000, 2), true, true},
        {parsed("fe80::1", 5000, 2), parsed("fe80::1", 5000, 3), false, true},  // two interfaces
        {parsed("fe80::1", 5000, 2), parsed("fe80::1", 5000), false, true},     // learned as text
        {parsed("192.0.2.10", 5000), parsed("::ffff:192.0.2.10", 5000), true, true},
        {parsed("192.0.2.10", 5000), parsed("192.0.2.10", 5001), false, false},
        {parsed("192.0.2.10", 5000), parsed("::c000:20a", 5000), false, false},  // compatible, not mapped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(addressText(c.a) + " vs " + addressText(c.b));
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(sameEndpoint(c.a, c.b), c.sameEndpoint);
    }
}

TEST(peerAddress, textLeavesTheZoneOutAndAddressTextNamesIt) {
    auto linkLocal = parsed("fe80::1", 5000, 1);  // the loopback interface's index
    EXPECT_EQ(linkLocal.text(), "[fe80::1]:5000");
#ifdef _WIN32
    EXPECT_EQ(addressText(linkLocal), "[fe80::1%1]:5000");  // Windows names zones by number
#else
    // Relies on the interface with index 1 being called lo, as is usual on Linux.
    EXPECT_EQ(addressText(linkLocal), "[fe80::1%lo]:5000");
#endif
    auto v4 = parsed("192.0.2.10", 5000);
    EXPECT_EQ(v4.text(), "192.0.2.10:5000");
    EXPECT_EQ(addressText(v4), "192.0.2.10:5000");
    // The bytes are 1, 2, 3, 4, grouped in hexadecimal as 0102 and 0304 with leading zeros
    // dropped.
    EXPECT_EQ(parsed("::102:304", 1).ipText(), "::102:304");  // RFC 5952, not "::1.2.3.4"
}

TEST(peerAddress, fromIpTextTakesTheIPTextFormsAndNothingElse) {
    // ipText is the normal form expected back: lower case, the longest zero run shortened, a
    // single zero group written out, and mapped addresses in dotted decimal.
    struct {
        std::string_view text;
        std::string_view ipText;  // empty: refused
    } cases[] = {
        {"192.0.2.10", "192.0.2.10"},
        {"::ffff:192.0.2.10", "192.0.2.10"},
        {"2001:DB8::1", "2001:db8::1"},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        {"::1.2.3.4", "::102:304"},
        {"0:0:0:0:0:0:0:1", "::1"},
        {"192.0.2.010", ""},  // no leading zeros
        {"192.0.2", ""},
        {"256.0.0.1", ""},
        {"fe80::1%1", ""},  // no zone
        {"1::2::3", ""},
        {"12345::", ""},
        {"1:2:3:4:5:6:7:8:9", ""},
        {"::1:", ""},
        {"", ""},
        {"localhost", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto address = peerAddress::fromIpText(c.text, 7000);
        // Asserted so that the branches below read value() or error() only where it exists.
        ASSERT_EQ(address.ok(), !c.ipText.empty());
        if (address.ok()) {
            EXPECT_EQ(address.value().ipText(), c.ipText);
            EXPECT_EQ(address.value().port, 7000);
        } else {
            // The message repeats the refused text unchanged, even when it is empty.
            EXPECT_EQ(address.error().text, "invalid IP address: " + std::string{c.text});
        }
    }
}

TEST(peerAddress, noSocketAddressForAPortOutsideUdp) {
    sockaddr_storage storage{};
    // Cut to 16 bits these would look like ports 65535, 0 and 0, so the range has to be checked
    // before the conversion.
    for (std::int64_t port : {std::int64_t{-1}, std::int64_t{65536}, std::int64_t{1} << 40}) {
        SCOPED_TRACE(port);
        // fromIpText accepts such a port, which leaves the refusal to toSockaddr.
        auto address = parsed("192.0.2.10", port);
        EXPECT_EQ(toSockaddr(address, AF_INET, storage), 0u);
        EXPECT_EQ(toSockaddr(address, AF_INET6, storage), 0u);
    }
    // The highest valid port still converts, which pins the upper limit from the other side.
    EXPECT_EQ(toSockaddr(parsed("192.0.2.10", 65535), AF_INET, storage), sizeof(sockaddr_in));
}

}  // namespace
}  // namespace quon
