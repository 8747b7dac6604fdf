#include "bench/linkEmulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <queue>
#include <random>
#include <vector>

#include "bench/measuring.h"

namespace quon::bench {

namespace {

constexpr std::size_t maxFlows = 16;          // source addresses served; more are ignored
constexpr std::size_t readsPerWake = 64;      // datagrams read from one socket before the others get a turn
constexpr std::int64_t longestWaitNs = 20'000'000;  // so that the stop is seen soon
constexpr int socketBufferBytes = 4 << 20;    // bursts wait here, not in the kernel's drop

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

int openSocket(std::string& why) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    for (int option : {SO_RCVBUF, SO_SNDBUF}) {
        int forced = option == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
        // Forcing needs privileges; the ordinary option is capped by the system.
        if (::setsockopt(fd, SOL_SOCKET, forced, &socketBufferBytes, sizeof socketBufferBytes) != 0)
            (void)::setsockopt(fd, SOL_SOCKET, option, &socketBufferBytes, sizeof socketBufferBytes);
    }
    sockaddr_in local = loopback(0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        why = std::string("bind: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t boundPort(int fd) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

struct linkEmulator::state {
    struct flow {
        sockaddr_in client{};
        int back = -1;  // connected to the target
    };
    struct direction {
        std::mt19937_64 random;
        std::int64_t linkFreeAt = 0;  // when the bottleneck has sent what it holds
        directionStats stats;

        double uniform() { return static_cast<double>(random() >> 11) * 0x1.0p-53; }
    };
    struct inFlight {
        std::int64_t releaseAt = 0;
        std::uint64_t order = 0;  // ties leave in arrival order
        std::size_t flowIndex = 0;
        bool up = true;
        std::string bytes;
    };
    struct later {
        bool operator()(const inFlight& a, const inFlight& b) const {
            return a.releaseAt != b.releaseAt ? a.releaseAt > b.releaseAt : a.order > b.order;
        }
    };

    linkShape shape;
    int front = -1;
    sockaddr_in target{};
    std::vector<flow> flows;
    direction up, down;
    std::priority_queue<inFlight, std::vector<inFlight>, later> waiting;
    std::uint64_t arrivals = 0;

    ~state() {
        if (front >= 0) ::close(front);
        for (auto& f : flows) ::close(f.back);
    }

    // A datagram reached the link at now, going up (to the target) or down.
    void arrive(std::string bytes, std::size_t flowIndex, bool goingUp, std::int64_t now) {
        direction& d = goingUp ? up : down;
        ++d.stats.arrived;
        // Every datagram draws the same three numbers, whatever becomes of it.
        double lossDraw = d.uniform(), reorderDraw = d.uniform(), holdDraw = d.uniform();
        std::int64_t departs = now;
        if (shape.bitsPerSecond > 0) {
            std::int64_t backlogNs = std::max<std::int64_t>(0, d.linkFreeAt - now);
            auto backlogBytes = static_cast<std::size_t>(static_cast<double>(backlogNs) *
                                                         static_cast<double>(shape.bitsPerSecond) / 8e9);
            std::size_t wire = bytes.size() + shape.headerBytes;
            if (backlogBytes + wire > shape.queueBytes) {
                ++d.stats.tailDropped;
                return;
            }
            d.stats.peakQueueBytes = std::max(d.stats.peakQueueBytes, backlogBytes + wire);
            auto sendingNs = static_cast<std::int64_t>(static_cast<double>(wire) * 8e9 /
                                                       static_cast<double>(shape.bitsPerSecond));
            d.linkFreeAt = std::max(d.linkFreeAt, now) + sendingNs;
            departs = d.linkFreeAt;
        }
        if (lossDraw * 100 < shape.lossPercent) {
            ++d.stats.lost;
            return;
        }
        std::int64_t releaseAt = departs + shape.oneWayDelay.count() * 1000;
        if (reorderDraw * 100 < shape.reorderPercent) {
            ++d.stats.reordered;
            auto span = static_cast<double>((shape.reorderMax - shape.reorderMin).count());
            releaseAt += (shape.reorderMin.count() + static_cast<std::int64_t>(holdDraw * span)) * 1000;
        }
        waiting.push(inFlight{releaseAt, arrivals++, flowIndex, goingUp, std::move(bytes)});
    }

    void releaseDue(std::int64_t now) {
        while (!waiting.empty() && waiting.top().releaseAt <= now) {
            const inFlight& next = waiting.top();
            direction& d = next.up ? up : down;
            const flow& f = flows[next.flowIndex];
            ssize_t sent = next.up ? ::send(f.back, next.bytes.data(), next.bytes.size(), 0)
                                   : ::sendto(front, next.bytes.data(), next.bytes.size(), 0,
                                              reinterpret_cast<const sockaddr*>(&f.client), sizeof f.client);
            if (sent < 0) {
                ++d.stats.sendFailures;
            } else {
                ++d.stats.delivered;
                d.stats.bytesDelivered += next.bytes.size();
            }
            waiting.pop();
        }
    }

    std::size_t flowFor(const sockaddr_in& from) {
        for (std::size_t i = 0; i < flows.size(); ++i)
            if (sameAddress(flows[i].client, from)) return i;
        if (flows.size() >= maxFlows) return flows.size();
        std::string ignored;
        int back = openSocket(ignored);
        if (back < 0) return flows.size();
        if (::connect(back, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
            ::close(back);
            return flows.size();
        }
        flows.push_back(flow{from, back});
        return flows.size() - 1;
    }

    // Reads what waits on one socket, up to readsPerWake datagrams.
    void readFrom(int fd, std::size_t flowIndex) {
        std::array<char, 65536> buffer;
        for (std::size_t i = 0; i < readsPerWake; ++i) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                   &length);
            if (n < 0) return;
            std::string bytes(buffer.data(), static_cast<std::size_t>(n));
            if (fd == front) {
                std::size_t index = flowFor(from);
                if (index < flows.size()) arrive(std::move(bytes), index, true, nowNs());
            } else {
                arrive(std::move(bytes), flowIndex, false, nowNs());
            }
        }
    }
};

std::string describe(const linkStats& s) {
    auto one = [](const char* name, const directionStats& d) {
        char line[256];
        std::snprintf(line, sizeof line,
                      "%s %llu arrived, %llu tail-dropped, %llu lost, %llu held back, %llu delivered, peak queue %zu B",
                      name, static_cast<unsigned long long>(d.arrived), static_cast<unsigned long long>(d.tailDropped),
                      static_cast<unsigned long long>(d.lost), static_cast<unsigned long long>(d.reordered),
                      static_cast<unsigned long long>(d.delivered), d.peakQueueBytes);
        return std::string(line);
    };
    return "link " + one("up (A to B):", s.up) + "; " + one("down:", s.down);
}

std::unique_ptr<linkEmulator> linkEmulator::start(std::uint16_t targetPort, const linkShape& shape, std::string& why) {
    std::unique_ptr<linkEmulator> link{new linkEmulator()};
    link->s = std::make_unique<state>();
    state& s = *link->s;
    s.shape = shape;
    s.target = loopback(targetPort);
    s.up.random.seed(shape.seed * 2 + 1);
    s.down.random.seed(shape.seed * 2 + 2);
    s.front = openSocket(why);
    if (s.front < 0) return nullptr;
    link->listenPort = boundPort(s.front);
    link->worker = std::thread([l = link.get()] { l->run(); });
    return link;
}

linkEmulator::~linkEmulator() {
    stopping = true;
    if (worker.joinable()) worker.join();
}

linkStats linkEmulator::stats() const {
    std::lock_guard<std::mutex> lock(statsMu);
    return counted;
}

void linkEmulator::run() {
    state& st = *s;
    std::vector<pollfd> fds;
    while (!stopping.load(std::memory_order_relaxed)) {
        std::int64_t now = nowNs();
        st.releaseDue(now);
        {
            std::lock_guard<std::mutex> lock(statsMu);
            counted.up = st.up.stats;
            counted.down = st.down.stats;
        }
        std::int64_t waitNs = longestWaitNs;
        if (!st.waiting.empty()) waitNs = std::clamp<std::int64_t>(st.waiting.top().releaseAt - now, 0, longestWaitNs);
        fds.clear();
        fds.push_back(pollfd{st.front, POLLIN, 0});
        for (const auto& f : st.flows) fds.push_back(pollfd{f.back, POLLIN, 0});
        timespec wait{static_cast<time_t>(waitNs / nsPerSecond), static_cast<long>(waitNs % nsPerSecond)};
        if (::ppoll(fds.data(), fds.size(), &wait, nullptr) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if ((fds[i].revents & POLLIN) == 0) continue;
            if (i == 0) {
                st.readFrom(st.front, 0);
            } else {
                st.readFrom(fds[i].fd, i - 1);
            }
        }
    }
}

}  // namespace quon::bench
