#include "client/tests/nat/labSockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace quon::client {

using namespace std::chrono_literals;

namespace {

sockaddr_in addressOf(const labEndpoint& e) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(e.port);
    ::inet_pton(AF_INET, e.ip.c_str(), &a.sin_addr);
    return a;
}

labEndpoint endpointOf(const in_addr& address, std::uint16_t networkPort) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return {text, ntohs(networkPort)};
}

std::uint16_t ipChecksum(const unsigned char* bytes, std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    if (n % 2 == 1) sum += static_cast<std::uint32_t>(bytes[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

}  // namespace

int socketIn(const std::string& netns, int domain, int type, int protocol, const std::string& device) {
    int fd = -1;
    std::thread([&] {
        int ns = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0) return;
        if (::setns(ns, CLONE_NEWNET) == 0) {
            fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
            // A packet socket is bound to its device here, where the name means it.
            if (fd >= 0 && !device.empty()) {
                sockaddr_ll at{};
                at.sll_family = AF_PACKET;
                at.sll_protocol = htons(ETH_P_ALL);
                at.sll_ifindex = static_cast<int>(::if_nametoindex(device.c_str()));
                if (at.sll_ifindex == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
                    ::close(fd);
                    fd = -1;
                }
            }
        }
        ::close(ns);
    }).join();
    return fd;
}

thirdParty::thirdParty(const std::string& netns, const char* serverIpText, std::uint16_t serverPort,
                       std::uint16_t port) {
    fd = socketIn(netns, AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fd >= 0 && port != 0) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    serverAt = addressOf({serverIpText, serverPort});
}

thirdParty::~thirdParty() {
    if (fd >= 0) ::close(fd);
}

void thirdParty::send(std::string_view bytes) {
    (void)::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&serverAt), sizeof serverAt);
}

void thirdParty::sendTo(const labEndpoint& to, std::string_view bytes) {
    auto at = addressOf(to);
    (void)::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&at), sizeof at);
}

std::vector<std::string> thirdParty::receive(std::chrono::milliseconds limit) {
    std::vector<std::string> got;
    for (auto& d : receiveFrom(limit)) got.push_back(std::move(d.bytes));
    return got;
}

std::vector<thirdParty::datagram> thirdParty::receiveFrom(std::chrono::milliseconds limit) {
    std::vector<datagram> got;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return got;
    char buffer[2048];
    for (int i = 0; i < 256; ++i) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) break;
        got.push_back({endpointOf(from.sin_addr, from.sin_port), std::string(buffer, static_cast<std::size_t>(n))});
    }
    return got;
}

bool thirdParty::join(const std::string& relayCode) {
    send("join " + relayCode);
    for (int i = 0; i < 20; ++i) {
        for (const auto& d : receive(100ms))
            if (d == "START") return true;
    }
    return false;
}

rawSender::rawSender(const std::string& netns) { fd = socketIn(netns, AF_INET, SOCK_RAW, IPPROTO_RAW); }

rawSender::~rawSender() {
    if (fd >= 0) ::close(fd);
}

bool rawSender::send(const labEndpoint& from, const labEndpoint& to, std::string_view payload) {
    std::vector<unsigned char> packet(sizeof(iphdr) + sizeof(udphdr) + payload.size());
    auto* ip = reinterpret_cast<iphdr*>(packet.data());
    auto* udp = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->tot_len = htons(static_cast<std::uint16_t>(packet.size()));
    ::inet_pton(AF_INET, from.ip.c_str(), &ip->saddr);
    ::inet_pton(AF_INET, to.ip.c_str(), &ip->daddr);
    ip->check = htons(ipChecksum(packet.data(), sizeof(iphdr)));
    udp->source = htons(from.port);
    udp->dest = htons(to.port);
    udp->len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + payload.size()));
    udp->check = 0;  // none: IPv4 allows it
    std::memcpy(packet.data() + sizeof(iphdr) + sizeof(udphdr), payload.data(), payload.size());
    auto at = addressOf(to);
    return ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&at), sizeof at) ==
           static_cast<ssize_t>(packet.size());
}

packetWatcher::packetWatcher(const std::string& netns, const std::string& device) {
    fd = socketIn(netns, AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK, htons(ETH_P_ALL), device);
}

packetWatcher::~packetWatcher() {
    if (fd >= 0) ::close(fd);
}

std::vector<packetWatcher::seen> packetWatcher::take(std::chrono::milliseconds limit) {
    std::vector<seen> got;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return got;
    unsigned char buffer[4096];
    for (int i = 0; i < 256; ++i) {
        sockaddr_ll from{};
        socklen_t length = sizeof from;
        ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) break;
        if (from.sll_protocol != htons(ETH_P_IP) || n < static_cast<ssize_t>(sizeof(iphdr))) continue;
        iphdr ip{};
        std::memcpy(&ip, buffer, sizeof ip);
        std::size_t header = ip.ihl * 4u;
        if (ip.protocol != IPPROTO_UDP || static_cast<std::size_t>(n) < header + sizeof(udphdr)) continue;
        udphdr udp{};
        std::memcpy(&udp, buffer + header, sizeof udp);
        in_addr source{ip.saddr}, destination{ip.daddr};
        seen s{endpointOf(source, udp.source), endpointOf(destination, udp.dest), {}};
        std::size_t end = std::min<std::size_t>(static_cast<std::size_t>(n), header + ntohs(udp.len));
        if (end > header + sizeof(udphdr)) {
            s.payload.assign(reinterpret_cast<const char*>(buffer) + header + sizeof(udphdr),
                             end - header - sizeof(udphdr));
        }
        got.push_back(std::move(s));
    }
    return got;
}

}  // namespace quon::client
