// A datagram that claims to come from the server's own socket is dropped
// unheard. Forging the source needs a raw socket, so these tests need root.

#include <ifaddrs.h>
#include <netinet/ip.h>
#include <netinet/udp.h>

#include <gtest/gtest.h>

#include "tests/integration/serverProcess.h"

namespace quon::testing {
namespace {

// Sends one UDP datagram over IPv4 with a source of our choosing; the
// checksum 0 means "none", which IPv4 allows.
bool sendForged(in_addr source, int sourcePort, int destinationPort, const std::string& payload) {
    int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (fd < 0) return false;
    int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_HDRINCL, &on, sizeof on);
    std::string packet(sizeof(iphdr) + sizeof(udphdr) + payload.size(), '\0');
    auto* ip = reinterpret_cast<iphdr*>(packet.data());
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->tot_len = htons(static_cast<std::uint16_t>(packet.size()));
    ip->saddr = source.s_addr;
    ip->daddr = htonl(INADDR_LOOPBACK);
    auto* udp = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
    udp->source = htons(static_cast<std::uint16_t>(sourcePort));
    udp->dest = htons(static_cast<std::uint16_t>(destinationPort));
    udp->len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + payload.size()));
    std::memcpy(packet.data() + sizeof(iphdr) + sizeof(udphdr), payload.data(), payload.size());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto sent = ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
    return sent == static_cast<ssize_t>(packet.size());
}

bool canForge() {
    int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// The first IPv4 address of an interface other than loopback, if any.
std::optional<in_addr> interfaceAddress() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<in_addr> found;
    for (auto* at = list; at != nullptr && !found; at = at->ifa_next) {
        if (at->ifa_addr == nullptr || at->ifa_addr->sa_family != AF_INET) continue;
        auto address = reinterpret_cast<sockaddr_in*>(at->ifa_addr)->sin_addr;
        if ((ntohl(address.s_addr) >> 24) != 127) found = address;
    }
    ::freeifaddrs(list);
    return found;
}

in_addr ipv4(const char* text) {
    in_addr address{};
    ::inet_pton(AF_INET, text, &address);
    return address;
}

// The server handles datagrams in order: once a later ping is answered, the
// forged datagram before it has been dealt with.
void expectServing(runningServer& server) {
    udpPeer peer;
    peer.send("RPING after", server.port);
    EXPECT_EQ(peer.receive(), "RPONG after");
}

TEST(loopGuard, aRequestFromTheServersOwnAddressIsDroppedUnheard) {
    if (!canForge()) GTEST_SKIP() << "forging a source needs a raw socket (root or CAP_NET_RAW)";
    struct forgedSource {
        std::string name;
        in_addr source;
    };
    std::vector<forgedSource> cases{{"127.0.0.1", ipv4("127.0.0.1")}, {"127.9.9.9", ipv4("127.9.9.9")}};
    if (auto own = interfaceAddress()) cases.push_back({"an interface address", *own});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runningServer server;
        auto logBefore = server->logText();
        // host, join with a code, RPING and a plain payload: none may be answered or logged.
        for (auto request : {"host", "RPING x", "join ABCDEF", "payload"})
            ASSERT_TRUE(sendForged(c.source, server.port, server.port, request));
        expectServing(server);
        EXPECT_EQ(server->logText(), logBefore);
        EXPECT_EQ(server->stdoutText(), logBefore);
        EXPECT_TRUE(server->running());
    }
}

TEST(loopGuard, theSameAddressOnAnotherPortIsServed) {
    if (!canForge()) GTEST_SKIP() << "forging a source needs a raw socket (root or CAP_NET_RAW)";
    runningServer server;
    // A listener on the forged source, so the answer can be seen.
    udpPeer listener;
    ASSERT_TRUE(sendForged(ipv4("127.0.0.1"), listener.localPort(), server.port, "RPING forged"));
    EXPECT_EQ(listener.receive(), "RPONG forged");
}

}  // namespace
}  // namespace quon::testing
