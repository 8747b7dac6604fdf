#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quon/peerAddress.h"
#include "quon/result.h"
#include "quon/udpSocket.h"

// What the peer library and the server need of the operating system besides
// the UDP socket (quon/udpSocket.h): listing interfaces, resolving names,
// naming zones, a cheap clock, and waiting on sockets with a wake-up. One
// implementation per system family (posix/, windows/), chosen at build time;
// nothing here names a system header.
namespace quon::platform {

#ifdef _WIN32
// A Winsock error in the system's words, with its number.
std::string winsockErrorText(int error);
#endif

// Sockets usable in this process (Windows starts Winsock once); nullopt on success.
std::optional<failure> startNetworking();

// The IPv4 and IPv6 addresses of this machine's interfaces, loopback and
// link-local included (IPv4 in the mapped form, IPv6 with its zone, port 0);
// nullopt when the system will not list them.
std::optional<std::vector<peerAddress>> interfaceAddresses();

// Every IPv4 and IPv6 address of a host name, port 0, in the resolver's
// order; the failure carries the resolver's reason.
result<std::vector<peerAddress>> resolveName(const std::string& host);

// The name of an IPv6 zone (interface index) as the system writes it after
// a "%": the interface's name, or the number where the system uses numbers.
std::string interfaceName(std::uint32_t zone);

// A monotonic reading on steady_clock's origin, of coarse grain where the
// system offers a cheaper one.
std::chrono::steady_clock::time_point coarseMonotonicNow();

// Waits until a watched socket has a datagram, the timeout passes, wake()
// is called, or (POSIX) a signal arrives. handle() is one waitable thing for
// a caller's own event loop: a descriptor that polls readable (POSIX) or an
// event that is signalled (Windows) while a watched socket has a datagram;
// call readablesTaken() before draining the sockets.
class waiter {
public:
    enum class outcome { readable, woken, interrupted, timedOut };

    static result<std::unique_ptr<waiter>> make();
    virtual ~waiter() = default;

    virtual std::optional<failure> watch(const udpSocket& socket) = 0;
    virtual outcome wait(std::chrono::milliseconds timeout) = 0;
    // Safe from a signal handler (POSIX) or another thread.
    virtual void wake() noexcept = 0;
    virtual nativeHandle handle() const = 0;
    virtual void readablesTaken() = 0;
};

}  // namespace quon::platform
