/*
 * Opens a non-blocking UDP socket on a port the system picks and moves datagrams through it,
 * turning refused system calls into failures that carry the errno text. open() settles the address
 * family once, dual-stack IPv6 or else IPv4, and sendTo() writes each destination in that family.
 * receive() hands over at most one datagram per call and is meant to be called again after the
 * next poll. The object owns its descriptor, and -1 marks one that has been moved away.
 */
#include "client/udpSocket.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quon::client {
namespace {

// One byte beyond the largest datagram the relay carries, to see truncation.
constexpr std::size_t receiveBufferSize = 2049;

// Reads errno, so it has to run before another call that may overwrite it.
std::string systemError(const char* what) {
    return std::string{what} + ": " + std::strerror(errno);
}

int openDualStack() {
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int off = 0;
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    // IPV6_V6ONLY has to be cleared before bind, since systems differ in its default; with it set,
    // IPv4 peers could not reach this socket.
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

result<udpSocket> udpSocket::open() {
    if (int fd = openDualStack(); fd >= 0) return udpSocket{fd, AF_INET6};
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return failure{systemError("socket")};
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        // Taken before close, which may change errno.
        auto error = systemError("bind");
        ::close(fd);
        return failure{error};
    }
    return udpSocket{fd, AF_INET};
}

udpSocket::udpSocket(udpSocket&& other) noexcept : fd(other.fd), family(other.family) {
    other.fd = -1;
}

udpSocket::~udpSocket() {
    if (fd >= 0) ::close(fd);
}

std::optional<failure> udpSocket::sendTo(std::string_view bytes, const peerAddress& to) {
    sockaddr_storage addr{};
    socklen_t length = to.toSockaddr(family, addr);
    // A length of 0 is taken to mean that the address has no form in this socket's family.
    if (length == 0) return failure{"cannot reach IPv6 address " + to.text() + " without IPv6"};
    ssize_t sent = ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&addr), length);
    if (sent < 0) return failure{systemError(("send to " + to.text()).c_str())};
    return std::nullopt;
}

result<std::optional<receivedDatagram>> udpSocket::receive() {
    char buffer[receiveBufferSize];
    // Bounded: a datagram that is too long or a transient error only skips
    // that datagram; the caller comes back when poll says readable again.
    for (int attempt = 0; attempt < 64; ++attempt) {
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        ssize_t got = ::recvfrom(fd, buffer, sizeof buffer, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<receivedDatagram>{};
            // Port-unreachable reports from earlier punches or a stopped
            // server surface here on some systems; they say nothing useful.
            if (errno == ECONNREFUSED || errno == EINTR || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
            return failure{systemError("receive")};
        }
        // With MSG_TRUNC Linux reports the datagram's full length, which may exceed the buffer, so
        // this check also keeps the string below from reading past it. 2048 bytes still pass, 2049
        // are skipped.
        if (static_cast<std::size_t>(got) >= receiveBufferSize) continue;
        return std::optional<receivedDatagram>{
            receivedDatagram{std::string(buffer, static_cast<std::size_t>(got)), peerAddress::fromSockaddr(from)}};
    }
    return std::optional<receivedDatagram>{};
}

result<std::uint16_t> udpSocket::localPort() const {
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return failure{systemError("getsockname")};
    return peerAddress::fromSockaddr(addr).port;
}

}  // namespace quon::client
