#pragma once

// Sends UDP datagrams over IPv4 with a source of our choosing, through a raw
// socket: the only way to make the server see its own address or port 0.

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace quon::testing {

inline in_addr ipv4(const char* text) {
    in_addr address{};
    ::inet_pton(AF_INET, text, &address);
    return address;
}

// Raw sockets need root or CAP_NET_RAW.
inline bool canForge() {
    int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// One datagram to 127.0.0.1; the checksum 0 means "none", which IPv4 allows.
inline bool sendForged(in_addr source, int sourcePort, int destinationPort, const std::string& payload) {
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

}  // namespace quon::testing
