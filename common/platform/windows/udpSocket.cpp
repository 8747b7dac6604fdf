/*
 * Implements the UDP socket on Winsock. open() starts Winsock, tries an IPv6 socket that also
 * carries IPv4, then a plain IPv4 one, and readies whichever was bound. dualStack remembers the
 * kind so that sendTo() builds a matching address. Both receive methods go through one recvfrom
 * helper that hands back the error code: receive() reports an oversized datagram, tryReceive()
 * skips it. The object owns the socket handle until it is moved from or destroyed.
 */
#include "quon/udpSocket.h"

#include <mswsock.h>

#include <algorithm>
#include <climits>
#include <string>

#include "common/platform/platform.h"
#include "common/platform/socketAddress.h"

#ifndef SIO_UDP_CONNRESET
// Supplied for headers that do not define this control code.
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace quon {

namespace {

failure systemFailure(std::string context, int error) {
    return failure{std::move(context) + ": " + platform::winsockErrorText(error), errorKind::socketError};
}

SOCKET native(nativeHandle h) { return static_cast<SOCKET>(h); }

// Without this a port-unreachable report for an earlier send fails the
// next receive with WSAECONNRESET.
void ignorePortUnreachable(SOCKET s) {
    // FALSE switches the reports off. The result can be ignored because both receive methods skip
    // WSAECONNRESET as well.
    BOOL off = FALSE;
    DWORD returned = 0;
    (void)WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr);
}

bool setNonBlocking(SOCKET s) {
    u_long on = 1;
    return ioctlsocket(s, FIONBIO, &on) == 0;
}

}  // namespace

result<udpSocket> udpSocket::open(std::int64_t port, socketMode mode) {
    std::string context = "listen udp :" + std::to_string(port);
    if (port < 0 || port > 65535) return failure{context + ": invalid port", errorKind::badInput};
    if (auto error = platform::startNetworking()) return failure{context + ": " + error->text, errorKind::socketError};
    auto networkPort = htons(static_cast<std::uint16_t>(port));
    // Port 0 leaves the choice to the system, so each IPv6 failure below may fall through to IPv4.
    // A fixed port reports the failure, except where the host has no IPv6 at all.
    bool ephemeral = port == 0;

    auto prepare = [&](SOCKET s) {
        // Keeps child processes from inheriting the socket, which would hold the port open after
        // this process closes it.
        SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
        ignorePortUnreachable(s);
        // True for a blocking socket without further work; otherwise the result of the mode
        // change.
        return mode == socketMode::blocking || setNonBlocking(s);
    };

    SOCKET s = ::socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    if (s != INVALID_SOCKET) {
        DWORD off = 0;
        // Windows makes IPv6 sockets IPv6-only by default. This must be cleared before bind() for
        // IPv4 peers to arrive as mapped addresses.
        if (::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off) != 0) {
            int error = WSAGetLastError();
            ::closesocket(s);
            if (!ephemeral) return systemFailure(context + ": setsockopt", error);
        } else {
            sockaddr_in6 any{};
            any.sin6_family = AF_INET6;
            any.sin6_addr = in6addr_any;
            any.sin6_port = networkPort;
            // The order counts: prepare() runs only on a bound socket, and failure of either step
            // closes it.
            if (::bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 && prepare(s)) {
                return udpSocket{static_cast<nativeHandle>(s), true};
            }
            // Read before closesocket(), which may replace the thread's last error.
            int error = WSAGetLastError();
            ::closesocket(s);
            if (!ephemeral) return systemFailure(context + ": bind", error);
        }
    } else if (WSAGetLastError() != WSAEAFNOSUPPORT && !ephemeral) {
        return systemFailure(context + ": socket", WSAGetLastError());
    }

    // Reached when the host has no IPv6, or for port 0 after any IPv6 step failed.
    s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return systemFailure(context + ": socket", WSAGetLastError());
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = networkPort;
    if (::bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || !prepare(s)) {
        int error = WSAGetLastError();
        ::closesocket(s);
        return systemFailure(context + ": bind", error);
    }
    return udpSocket{static_cast<nativeHandle>(s), false};
}

// Takes ownership of the handle. The port is read back because binding port 0 lets the system
// choose it, and stays -1 if it cannot be read.
udpSocket::udpSocket(nativeHandle socket, bool bothFamilies) : fd(socket), dualStack(bothFamilies), port(-1) {
    sockaddr_storage local{};
    int length = sizeof local;
    if (::getsockname(native(fd), reinterpret_cast<sockaddr*>(&local), &length) == 0) port = fromSockaddr(local).port;
}

udpSocket::udpSocket(udpSocket&& other) noexcept : fd(other.fd), dualStack(other.dualStack), port(other.port) {
    // Leaves the source with no socket, so its destructor closes nothing.
    other.fd = static_cast<nativeHandle>(INVALID_SOCKET);
}

udpSocket::~udpSocket() {
    if (native(fd) != INVALID_SOCKET) ::closesocket(native(fd));
}

namespace {

// One recvfrom: the size, or -1 with the Winsock error in `error`. A
// datagram longer than the buffer is WSAEMSGSIZE, never a prefix.
int receiveOnce(SOCKET s, std::span<char> buffer, sockaddr_storage& source, int& error) {
    // In and out: recvfrom replaces it with the length of the source address, so each call starts
    // from the full size.
    int length = sizeof source;
    int n = ::recvfrom(s, buffer.data(), static_cast<int>(buffer.size()), 0, reinterpret_cast<sockaddr*>(&source),
                       &length);
    // The last error is meaningful only after a failed call; on success an old value could still
    // be there.
    error = n < 0 ? WSAGetLastError() : 0;
    return n;
}

}  // namespace

result<receivedDatagram> udpSocket::receive(std::span<char> buffer) {
    for (;;) {
        sockaddr_storage source{};
        int error = 0;
        int n = receiveOnce(native(fd), buffer, source, error);
        if (n < 0) {
            // Neither a late report about an earlier send nor an interrupted call says anything
            // about this receive, so it waits again.
            if (error == WSAECONNRESET || error == WSAEINTR) continue;
            if (error == WSAEMSGSIZE) {
                return failure{"read udp " + addressText(fromSockaddr(source)) + ": datagram larger than " +
                                   std::to_string(buffer.size()) + " bytes",
                               errorKind::socketError};
            }
            return systemFailure("read udp", error);
        }
        return receivedDatagram{static_cast<std::size_t>(n), fromSockaddr(source)};
    }
}

result<std::optional<receivedDatagram>> udpSocket::tryReceive(std::span<char> buffer) {
    // Bounds the skipping, so that a stream of reports or oversized datagrams cannot hold the
    // caller. After 64 attempts the result is empty even if something still waits.
    for (int attempt = 0; attempt < 64; ++attempt) {
        sockaddr_storage source{};
        int error = 0;
        int n = receiveOnce(native(fd), buffer, source, error);
        if (n < 0) {
            if (error == WSAEWOULDBLOCK) return std::optional<receivedDatagram>{};
            // All of these are passed over, oversized datagrams included: those are dropped
            // without a word to the caller.
            if (error == WSAECONNRESET || error == WSAEMSGSIZE || error == WSAEINTR || error == WSAEHOSTUNREACH ||
                error == WSAENETUNREACH || error == WSAENETRESET) {
                continue;
            }
            return systemFailure("receive", error);
        }
        return std::optional<receivedDatagram>{receivedDatagram{static_cast<std::size_t>(n), fromSockaddr(source)}};
    }
    return std::optional<receivedDatagram>{};
}

std::optional<failure> udpSocket::sendTo(std::string_view bytes, const peerAddress& to) {
    if (to.port < 0 || to.port > 65535) return failure{"invalid port", errorKind::badInput};
    sockaddr_storage destination;
    // Mapped IPv4 addresses suit both kinds of socket. A true IPv6 address on an IPv4 socket gives
    // length 0, reported just below.
    socklen_t length = toSockaddr(to, dualStack ? AF_INET6 : AF_INET, destination);
    if (length == 0) return failure{"no IPv6 on this host", errorKind::socketError};
    int sent = ::sendto(native(fd), bytes.data(), static_cast<int>(bytes.size()), 0,
                        reinterpret_cast<sockaddr*>(&destination), length);
    if (sent < 0) return failure{platform::winsockErrorText(WSAGetLastError()), errorKind::socketError};
    return std::nullopt;
}

std::size_t udpSocket::enlargeReceiveBuffer(std::size_t bytes) {
    // The cap keeps a large size_t from overflowing the int that the option takes.
    int asked = static_cast<int>(std::min<std::size_t>(bytes, INT_MAX / 2));
    (void)::setsockopt(native(fd), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&asked), sizeof asked);
    // Read back rather than assumed, since the system may refuse the request; 0 means the size
    // could not be read.
    int granted = 0;
    int length = sizeof granted;
    if (::getsockopt(native(fd), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&granted), &length) != 0 ||
        granted < 0) {
        return 0;
    }
    return static_cast<std::size_t>(granted);
}

}  // namespace quon
