/*
 * Serves the platform layer's calls from Linux and POSIX system calls. Addresses from the
 * interface list and the resolver go through the shared socket-address helpers, so both come out
 * as peerAddress values. For waiting, make() creates an epoll set and an eventfd, watch() adds
 * sockets to the set, and wait() polls the two descriptors side by side. A failed system call
 * comes back as a nullopt, a failure or a fallback value.
 */
#include "common/platform/platform.h"

#include "quon/clockSource.h"

#include <algorithm>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/platform/socketAddress.h"

namespace quon::platform {

std::optional<failure> startNetworking() { return std::nullopt; }

std::optional<std::vector<peerAddress>> interfaceAddresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::vector<peerAddress> out;
    for (auto* at = list; at != nullptr; at = at->ifa_next) {
        // getifaddrs may list an interface that has no address.
        if (at->ifa_addr == nullptr) continue;
        sockaddr_storage storage{};
        if (at->ifa_addr->sa_family == AF_INET) {
            // Only the family's own size is copied: the source may be shorter than
            // sockaddr_storage.
            std::memcpy(&storage, at->ifa_addr, sizeof(sockaddr_in));
        } else if (at->ifa_addr->sa_family == AF_INET6) {
            std::memcpy(&storage, at->ifa_addr, sizeof(sockaddr_in6));
        } else {
            continue;
        }
        out.push_back(fromSockaddr(storage));
    }
    ::freeifaddrs(list);
    return out;
}

result<std::vector<peerAddress>> resolveName(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo would list an address once for each type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) return failure{::gai_strerror(rc), errorKind::nameResolution};
    auto out = addressesOf(found);
    ::freeaddrinfo(found);
    return out;
}

std::string interfaceName(std::uint32_t zone) {
    char name[IF_NAMESIZE];
    if (::if_indextoname(zone, name) != nullptr) return name;
    // Zone 4242424, with no such interface, gives "4242424".
    return std::to_string(zone);
}

std::chrono::steady_clock::time_point coarseMonotonicNow() {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return std::chrono::steady_clock::time_point{std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::seconds{now.tv_sec} + std::chrono::nanoseconds{now.tv_nsec})};
}

namespace {

// An epoll set over the sockets (the caller's one descriptor) and an eventfd
// for wake(), which is async-signal-safe.
class posixWaiter final : public waiter {
public:
    posixWaiter(int set, int wakeEvent) : epollFd(set), wakeFd(wakeEvent) {}
    ~posixWaiter() override {
        ::close(epollFd);
        ::close(wakeFd);
    }

    std::optional<failure> watch(const udpSocket& socket) override {
        epoll_event e{};
        // Level-triggered, without EPOLLET: the set stays readable until the sockets are drained.
        // Watching a socket twice fails with EEXIST.
        e.events = EPOLLIN;
        e.data.fd = socket.descriptor();
        if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, socket.descriptor(), &e) != 0) {
            return failure{std::string{"epoll_ctl: "} + std::strerror(errno), errorKind::socketError};
        }
        return std::nullopt;
    }

    // Timeouts above 1 << 30 ms, about 12 days, are cut to that, so timedOut can come before the
    // time asked for.
    outcome wait(std::chrono::milliseconds timeout) override {
        pollfd fds[2] = {{epollFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        // poll takes a negative timeout for none: a wait of less than nothing is none.
        int ready = ::poll(fds, 2, static_cast<int>(std::clamp<std::int64_t>(timeout.count(), 0, 1 << 30)));
        if (ready < 0) return errno == EINTR ? outcome::interrupted : outcome::timedOut;
        // The wake is looked at first; a datagram that arrived with it stays queued and makes the
        // next wait return readable.
        if ((fds[1].revents & POLLIN) != 0) {
            // Reading resets the eventfd's counter: three wakes before a wait end one wait, not
            // three. Left unread, it would end every later wait too.
            std::uint64_t count = 0;
            (void)!::read(wakeFd, &count, sizeof count);
            return outcome::woken;
        }
        return ready > 0 ? outcome::readable : outcome::timedOut;
    }

    void wake() noexcept override {
        std::uint64_t one = 1;
        (void)!::write(wakeFd, &one, sizeof one);
    }

    // The epoll set alone, so wake() does not make this descriptor readable; it ends only wait().
    nativeHandle handle() const override { return epollFd; }
    // Nothing to reset, as epoll itself tracks which sockets are still readable.
    void readablesTaken() override {}

private:
    int epollFd;
    int wakeFd;
};

}  // namespace

result<std::unique_ptr<waiter>> waiter::make() {
    int set = ::epoll_create1(EPOLL_CLOEXEC);
    if (set < 0) return failure{std::string{"epoll_create1: "} + std::strerror(errno), errorKind::socketError};
    int wakeEvent = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeEvent < 0) {
        // Saved before close, which may overwrite errno.
        int error = errno;
        ::close(set);
        return failure{std::string{"eventfd: "} + std::strerror(error), errorKind::socketError};
    }
    return std::unique_ptr<waiter>(new posixWaiter(set, wakeEvent));
}

}  // namespace quon::platform

namespace quon {

// Here, beside the coarse reading, so that the server's dozen readings per
// datagram cost one call each, not two.
std::chrono::steady_clock::time_point systemClock::monotonicNow() const {
    return coarse ? platform::coarseMonotonicNow() : std::chrono::steady_clock::now();
}

std::chrono::system_clock::time_point systemClock::wallNow() const { return std::chrono::system_clock::now(); }

}  // namespace quon
