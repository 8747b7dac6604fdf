/*
 * Implements the UDP socket on POSIX calls. open() prefers one IPv6 socket that also carries IPv4
 * and falls back to plain IPv4; which one it got is kept in dualStack and decides the address form
 * sendTo() builds. receive() and tryReceive() share one recvmsg helper but differ in policy: the
 * first goes on until it has a datagram or a failure, the second gives up when nothing waits. The
 * object owns its descriptor, and a move hands it over.
 */
#include "quon/udpSocket.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "common/platform/socketAddress.h"

namespace quon {

namespace {

// Takes the error as an argument because callers close the descriptor first, which may change
// errno.
failure systemFailure(std::string context, int error) {
    return failure{std::move(context) + ": " + std::strerror(error), errorKind::socketError};
}

// One recvmsg: the datagram's size, or -1 with errno set.
long receiveOnce(int fd, std::span<char> buffer, sockaddr_storage& source, bool& truncated) {
    iovec chunk{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = &source;
    // In and out: recvmsg replaces it with the length of the source address, so the message is
    // built anew for each call.
    message.msg_namelen = sizeof source;
    message.msg_iov = &chunk;
    message.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd, &message, 0);
    // A datagram longer than the buffer is cut and n counts only the bytes stored, so this flag is
    // what tells a cut one from a full one.
    truncated = n >= 0 && (message.msg_flags & MSG_TRUNC) != 0;
    return n;
}

}  // namespace

result<udpSocket> udpSocket::open(std::int64_t port, socketMode mode) {
    std::string context = "listen udp :" + std::to_string(port);
    if (port < 0 || port > 65535) return failure{context + ": invalid port", errorKind::badInput};
    auto networkPort = htons(static_cast<std::uint16_t>(port));
    int type = SOCK_DGRAM | SOCK_CLOEXEC | (mode == socketMode::nonBlocking ? SOCK_NONBLOCK : 0);
    // With port 0 the system picks the port, so any IPv6 trouble may end in an IPv4 socket. With a
    // fixed port a failed bind, say because the port is taken, is reported instead of being hidden
    // by the fallback.
    bool ephemeral = port == 0;

    int fd = ::socket(AF_INET6, type, 0);
    if (fd >= 0) {
        int off = 0;
        // Must precede bind(). With the option off, IPv4 peers reach this socket as mapped
        // addresses such as ::ffff:192.0.2.10.
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
            int error = errno;
            ::close(fd);
            if (!ephemeral) return systemFailure(context + ": setsockopt", error);
        } else {
            sockaddr_in6 any{};
            any.sin6_family = AF_INET6;
            any.sin6_addr = in6addr_any;
            any.sin6_port = networkPort;
            if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0) return udpSocket{fd, true};
            int error = errno;
            ::close(fd);
            if (!ephemeral) return systemFailure(context + ": bind", error);
        }
    } else if (errno != EAFNOSUPPORT && !ephemeral) {
        // For a fixed port, only a host without IPv6 (EAFNOSUPPORT) goes on to the IPv4 socket.
        return systemFailure(context + ": socket", errno);
    }

    fd = ::socket(AF_INET, type, 0);
    if (fd < 0) return systemFailure(context + ": socket", errno);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = networkPort;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        int error = errno;
        ::close(fd);
        return systemFailure(context + ": bind", error);
    }
    return udpSocket{fd, false};
}

// Takes ownership of the bound descriptor and reads the port back, since after binding port 0 only
// the system knows it. It stays -1 if that reading fails.
udpSocket::udpSocket(nativeHandle socket, bool bothFamilies) : fd(socket), dualStack(bothFamilies), port(-1) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &length) == 0)
        port = fromSockaddr(local).port;
}

udpSocket::udpSocket(udpSocket&& other) noexcept
    : fd(other.fd),
      dualStack(other.dualStack),
      port(other.port) {
    // Marks the source as empty so that its destructor does not close the descriptor now owned
    // here.
    other.fd = -1;
}

udpSocket::~udpSocket() {
    if (fd >= 0) ::close(static_cast<int>(fd));
}

// An empty non-blocking socket gives EAGAIN, which is a failure here; tryReceive() is the one that
// treats it as nothing waiting.
result<receivedDatagram> udpSocket::receive(std::span<char> buffer) {
    for (;;) {
        sockaddr_storage source{};
        bool truncated = false;
        long n = receiveOnce(static_cast<int>(fd), buffer, source, truncated);
        if (n < 0) {
            // A port-unreachable report for an earlier send, or a signal: not
            // this receive's failure.
            if (errno == ECONNREFUSED || errno == EINTR) continue;
            return systemFailure("read udp", errno);
        }
        if (truncated)
            return failure{"read udp " + addressText(fromSockaddr(source)) + ": datagram larger than " +
                           std::to_string(buffer.size()) + " bytes",
                           errorKind::socketError};
        return receivedDatagram{static_cast<std::size_t>(n), fromSockaddr(source)};
    }
}

result<std::optional<receivedDatagram>> udpSocket::tryReceive(std::span<char> buffer) {
    // The bound keeps a run of error reports or oversized datagrams from holding the caller. After
    // 64 skipped ones the result is empty, though more may be waiting.
    for (int attempt = 0; attempt < 64; ++attempt) {
        sockaddr_storage source{};
        bool truncated = false;
        long n = receiveOnce(static_cast<int>(fd), buffer, source, truncated);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<receivedDatagram>{};
            // Reports for earlier punches or a stopped server; they say
            // nothing about what is waiting now.
            if (errno == ECONNREFUSED || errno == EINTR || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
            return systemFailure("receive", errno);
        }
        // recvmsg has already taken the oversized datagram off the queue, so going on drops it.
        if (truncated) continue;
        return std::optional<receivedDatagram>{
            receivedDatagram{static_cast<std::size_t>(n), fromSockaddr(source)}};
    }
    return std::optional<receivedDatagram>{};
}

std::optional<failure> udpSocket::sendTo(std::string_view bytes, const peerAddress& to) {
    if (to.port < 0 || to.port > 65535) return failure{"invalid port", errorKind::badInput};
    sockaddr_storage destination;
    // A dual-stack socket takes IPv6 addresses only, so IPv4 goes out in its mapped form. On an
    // IPv4 socket a true IPv6 address yields length 0.
    socklen_t length = toSockaddr(to, dualStack ? AF_INET6 : AF_INET, destination);
    if (length == 0) return failure{"no IPv6 on this host", errorKind::socketError};
    ssize_t sent;
    do {
        sent = ::sendto(static_cast<int>(fd), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&destination), length);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return failure{std::strerror(errno), errorKind::socketError};
    return std::nullopt;
}

std::size_t udpSocket::enlargeReceiveBuffer(std::size_t bytes) {
    // Linux doubles the requested size for its own bookkeeping, so half of INT_MAX is the most
    // that can be doubled within an int.
    int asked = static_cast<int>(std::min<std::size_t>(bytes, INT_MAX / 2));
    // A refusal leaves the buffer as it was, which is still usable: the
    // size read back says what there is.
    (void)::setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
    int granted = 0;
    socklen_t length = sizeof granted;
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0 || granted < 0) return 0;
    // This is the system's figure, which on Linux includes the doubling and so can exceed the size
    // asked for.
    return static_cast<std::size_t>(granted);
}

}  // namespace quon
