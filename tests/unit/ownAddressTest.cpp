/*
 * Checks a guard that decides whether an address is this host's own socket: the port must equal
 * the bound one, and the IP must be loopback, unspecified or on a local interface. The fixture
 * opens a real socket, asks it for its port and builds the guard from that, so every test starts
 * with a fresh guard. Tests turn text into addresses and pass them in with a manually advanced
 * clock, which lets them count interface reads without sleeping.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "quon/udpSocket.h"
#include "relay/ownAddressGuard.h"
#include "tests/support/manualClock.h"

namespace quon {
namespace {

using namespace std::chrono_literals;

// Tries IPv4 first, then IPv6. The port stays 64 bits wide so that tests can pass values no real
// socket has.
peerAddress parsed(const std::string& ip, std::int64_t port) {
    peerAddress address;
    in_addr v4;
    if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
        std::array<std::uint8_t, 4> octets;
        std::memcpy(octets.data(), &v4, 4);
        return peerAddress::fromIPv4(octets, port);
    }
    EXPECT_EQ(::inet_pton(AF_INET6, ip.c_str(), address.ip.data()), 1) << ip;
    address.port = port;
    return address;
}

// Port 0: the system picks a free one, which the socket must learn for itself.
struct ownAddressFixture : ::testing::Test {
    // Members initialise in declaration order: port reads socket, and guard takes port, so the
    // three must stay in this order.
    udpSocket socket = [] {
        auto opened = udpSocket::open(0);
        if (!opened.ok()) throw std::runtime_error(opened.error().text);
        return std::move(opened.value());
    }();
    std::int64_t port = socket.boundPort();
    ownAddressGuard guard{port};
    manualClock clock;
};

TEST_F(ownAddressFixture, learnsTheEphemeralPortItWasGiven) {
    EXPECT_GT(port, 0);
    EXPECT_LE(port, 65535);
}

TEST_F(ownAddressFixture, ourPortOnLoopbackOrUnspecifiedIsOwn) {
    struct {
        const char* ip;
        bool own;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.45.6.7", true},  // all of 127/8 is this host
        {"::1", true},
        {"::", true},
        {"0.0.0.0", true},
        {"::ffff:127.0.0.1", true},
        {"192.0.2.10", false},  // documentation ranges: never on a test machine
        {"2001:db8::1", false},
        {"128.0.0.1", false},
        {"::2", false},
        {"::127.0.0.1", false},  // IPv4-compatible, not mapped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip);
        EXPECT_EQ(guard.isOwnAddress(parsed(c.ip, port), clock), c.own);
    }
}

TEST_F(ownAddressFixture, anotherPortIsNeverOwn) {
    for (auto ip : {"127.0.0.1", "::1", "::", "0.0.0.0"}) {
        SCOPED_TRACE(ip);
        EXPECT_FALSE(guard.isOwnAddress(parsed(ip, port == 65535 ? 1 : port + 1), clock));
        // Cut to 16 bits this would equal our port again (5000 + 65536 = 70536, low bits 5000), so
        // the comparison must be made at full width.
        EXPECT_FALSE(guard.isOwnAddress(parsed(ip, port + 65536), clock));  // a decoded key's port is wide
        EXPECT_FALSE(guard.isOwnAddress(parsed(ip, 0), clock));
    }
}

TEST_F(ownAddressFixture, everyInterfaceAddressIsOwnWhateverTheZone) {
    ifaddrs* list = nullptr;
    // The list is ours to free. Only this check may end the test early; those in the loop are
    // EXPECTs, so the free below is still reached.
    ASSERT_EQ(::getifaddrs(&list), 0);
    int checked = 0;
    for (auto* at = list; at != nullptr; at = at->ifa_next) {
        if (at->ifa_addr == nullptr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        peerAddress address;
        if (at->ifa_addr->sa_family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(at->ifa_addr)->sin_addr, text, sizeof text);
            address = parsed(text, port);
        } else if (at->ifa_addr->sa_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<sockaddr_in6*>(at->ifa_addr);
            ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
            address = parsed(text, port);
            // The offset makes the zone differ from the interface's real one.
            address.zone = v6->sin6_scope_id + 7;  // the zone is no part of the match
        } else {
            continue;
        }
        SCOPED_TRACE(text);
        EXPECT_TRUE(guard.isOwnAddress(address, clock));
        ++checked;
    }
    ::freeifaddrs(list);
    // Without this, a host that listed no IP address would pass with nothing tested.
    EXPECT_GT(checked, 0);
}

TEST_F(ownAddressFixture, unknownSourcesOnOurPortRereadTheInterfacesAtMostOncePerSecond) {
    // A flood of forged sources: each would otherwise cost a getifaddrs.
    auto flood = [&] {
        for (int i = 0; i < 2000; ++i) {
            auto address = parsed("2001:db8::1", port);
            // Makes the 2000 sources distinct (i = 1999 ends in 07 cf), so remembering single
            // addresses would not keep the count down.
            address.ip[14] = static_cast<std::uint8_t>(i >> 8);
            address.ip[15] = static_cast<std::uint8_t>(i);
            EXPECT_FALSE(guard.isOwnAddress(address, clock));
        }
    };
    flood();
    EXPECT_EQ(guard.addressRefreshes(), 1);
    clock.advance(999ms);
    flood();
    EXPECT_EQ(guard.addressRefreshes(), 1);
    // Exactly 1000 ms after the first read: the boundary itself already permits the next one.
    clock.advance(1ms);
    flood();
    EXPECT_EQ(guard.addressRefreshes(), 2);
}

TEST_F(ownAddressFixture, otherPortsAndLoopbackNeverReadTheInterfaces) {
    for (int i = 0; i < 100; ++i) {
        guard.isOwnAddress(parsed("192.0.2.10", port + 1), clock);
        guard.isOwnAddress(parsed("127.0.0.1", port), clock);
    }
    EXPECT_EQ(guard.addressRefreshes(), 0);
}

}  // namespace
}  // namespace quon
