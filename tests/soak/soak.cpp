// Soak: a closed loop of host/guest pairs relaying through a real quon-relay
// over loopback, IPv4, IPv6 and mixed, for a bounded time.
//
//   quonSoak <quon-relay binary> [seconds=3] [pairs=4] [window=4]
//   (pairs * 2 * window at most 32)
//
// Every pair sends both ways, with up to `window` datagrams in flight per
// direction, payload sizes cycling through 0 to 2048 bytes. It fails when a
// payload comes back different or out of order (corrupted), does not come
// back within two seconds (lost; a lapsed session shows this way too), the
// event log gains a line after the sessions were set up, or the server's
// resident memory grows by more than a small allowance after warm-up.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/serverProcess.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quon::testing::residentKiB;
using steadyClock = std::chrono::steady_clock;

constexpr std::size_t largestPayload = 2048;
constexpr long memoryAllowanceKiB = 1024;  // page and allocator noise, not growth per datagram
constexpr auto lossTimeout = 2s;
constexpr auto warmUp = 500ms;
constexpr int maxInFlight = 32;

struct endpoint {
    sockaddr_storage address{};
    socklen_t length = 0;
};

endpoint loopback(int family, int port) {
    endpoint e;
    if (family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(e.address);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        v4.sin_port = htons(static_cast<std::uint16_t>(port));
        e.length = sizeof v4;
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(e.address);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_loopback;
        v6.sin6_port = htons(static_cast<std::uint16_t>(port));
        e.length = sizeof v6;
    }
    return e;
}

class peer {
public:
    peer(int family, int serverPort) : server(loopback(family, serverPort)) {
        fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        auto local = loopback(family, 0);
        ::bind(fd, reinterpret_cast<sockaddr*>(&local.address), local.length);
    }
    peer(const peer&) = delete;
    ~peer() { ::close(fd); }

    bool send(const std::string& bytes) {
        return ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&server.address),
                        server.length) == static_cast<ssize_t>(bytes.size());
    }
    std::optional<std::string> receive(std::chrono::milliseconds limit) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
        return receiveNow();
    }
    std::optional<std::string> receiveNow() {
        std::string buffer(largestPayload + 1, '\0');
        auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }

    int fd;
    endpoint server;
};

// One direction of a pair: what was sent and not yet seen at the far end.
struct flow {
    flow(peer* sender, peer* receiver, int which) : from(sender), to(receiver), direction(which) {}
    peer* from;
    peer* to;
    int direction;
    std::uint64_t next = 0;
    std::deque<std::string> inFlight;
    steadyClock::time_point lastProgress = steadyClock::now();
};

// Sizes walk through 0 to 2048; a leading tag byte that is not white space
// keeps every payload from reading as a request.
std::string payload(std::uint64_t sequence, int direction) {
    auto size = static_cast<std::size_t>((sequence * 97 + static_cast<std::uint64_t>(direction) * 1013) %
                                         (largestPayload + 1));
    std::string bytes(size, '\0');
    if (size > 0) bytes[0] = '\x01';
    for (std::size_t i = 1; i < size; ++i)
        bytes[i] = static_cast<char>((sequence * 31 + i * 7 + static_cast<std::uint64_t>(direction)) & 0xff);
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: quonSoak <quon-relay binary> [seconds=3] [pairs=4] [window=4]\n");
        return 2;
    }
    auto seconds = argc > 2 ? std::atoi(argv[2]) : 3;
    auto pairs = argc > 3 ? std::atoi(argv[3]) : 4;
    auto window = argc > 4 ? std::atoi(argv[4]) : 4;
    // More in flight than the server's default receive buffer holds (about
    // 45 datagrams of 2 kB) and the kernel drops some: a loss that is not the relay's.
    if (seconds < 1 || pairs < 1 || pairs > 8 || window < 1 || pairs * 2 * window > maxInFlight) {
        std::fprintf(stderr, "seconds >= 1, pairs 1 to 8 (the session limit), window >= 1, pairs * 2 * window <= %d\n",
                     maxInFlight);
        return 2;
    }

    // The child changes directory before it starts the binary.
    std::optional<quon::testing::runningServer> started;
    try {
        started.emplace(quon::testing::launchOptions{.binary = fs::absolute(argv[1]).string()});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    auto& relay = *started;

    // Pairs over IPv4, IPv6 and both mixes.
    const int families[4][2] = {{AF_INET, AF_INET}, {AF_INET6, AF_INET6}, {AF_INET, AF_INET6}, {AF_INET6, AF_INET}};
    std::vector<std::unique_ptr<peer>> peers;
    std::vector<flow> flows;
    for (int i = 0; i < pairs; ++i) {
        auto& host = *peers.emplace_back(std::make_unique<peer>(families[i % 4][0], relay.port));
        auto& guest = *peers.emplace_back(std::make_unique<peer>(families[i % 4][1], relay.port));
        host.send("host");
        auto code = host.receive(2s);
        if (!code || code->size() != 6) {
            std::fprintf(stderr, "pair %d: no match code\n", i);
            return 1;
        }
        guest.send("join " + *code);
        if (guest.receive(2s) != "START") {
            std::fprintf(stderr, "pair %d: join not accepted\n", i);
            return 1;
        }
        flows.emplace_back(&host, &guest, 0);
        flows.emplace_back(&guest, &host, 1);
    }
    auto logAfterSetUp = relay->logText();

    auto began = steadyClock::now();
    auto deadline = began + std::chrono::seconds{seconds};
    long memoryBefore = -1, memoryPeak = 0;
    std::uint64_t relayed = 0, bytes = 0, corrupted = 0, lost = 0;
    auto nextSample = began;
    std::vector<pollfd> ready;
    for (auto& p : peers) ready.push_back({p->fd, POLLIN, 0});

    // Sends stop at the deadline; then whatever is in flight must still arrive.
    for (bool sending = true;;) {
        auto now = steadyClock::now();
        if (sending && now >= deadline) sending = false;
        if (memoryBefore < 0 && now - began >= warmUp) memoryBefore = residentKiB(relay->pid);
        bool drained = true;
        for (auto& f : flows) {
            while (sending && f.inFlight.size() < static_cast<std::size_t>(window)) {
                auto bytesOut = payload(f.next++, f.direction);
                if (!f.from->send(bytesOut)) break;
                f.inFlight.push_back(std::move(bytesOut));
            }
            if (!f.inFlight.empty()) {
                drained = false;
                if (now - f.lastProgress > lossTimeout) {
                    lost += f.inFlight.size();
                    f.inFlight.clear();
                }
            }
        }
        if (!sending && drained) break;
        if (lost > 0) break;

        if (::poll(ready.data(), ready.size(), 100) < 0) break;
        for (std::size_t i = 0; i < ready.size(); ++i) {
            if (!(ready[i].revents & POLLIN)) continue;
            while (auto received = peers[i]->receiveNow()) {
                // Which flow ends at this peer: the one whose receiver it is.
                for (auto& f : flows) {
                    if (f.to != peers[i].get()) continue;
                    // Loopback keeps order: a payload further back means those before it were lost.
                    auto match = std::find(f.inFlight.begin(), f.inFlight.end(), *received);
                    if (match == f.inFlight.end()) {
                        ++corrupted;
                        continue;
                    }
                    lost += static_cast<std::uint64_t>(match - f.inFlight.begin());
                    f.inFlight.erase(f.inFlight.begin(), match + 1);
                    ++relayed;
                    bytes += received->size();
                    f.lastProgress = steadyClock::now();
                }
            }
        }
        if (now >= nextSample) {
            memoryPeak = std::max(memoryPeak, residentKiB(relay->pid));
            nextSample = now + 250ms;
        }
    }
    auto elapsed = std::chrono::duration<double>(steadyClock::now() - began).count();
    long memoryAfter = residentKiB(relay->pid);
    memoryPeak = std::max(memoryPeak, memoryAfter);
    auto log = relay->logText();
    bool logQuiet = log == logAfterSetUp;
    bool memoryFlat = memoryBefore > 0 && memoryAfter - memoryBefore <= memoryAllowanceKiB;

    std::printf("soak: %d pairs, window %d, %.1f s: %llu datagrams relayed (%.0f/s, %.1f MB), %llu lost, %llu corrupted\n",
                pairs, window, elapsed, static_cast<unsigned long long>(relayed), static_cast<double>(relayed) / elapsed, static_cast<double>(bytes) / 1e6,
                static_cast<unsigned long long>(lost), static_cast<unsigned long long>(corrupted));
    std::printf("soak: server VmRSS %ld kB after warm-up, %ld kB at the end, %ld kB peak\n", memoryBefore, memoryAfter,
                memoryPeak);
    if (!logQuiet) std::printf("soak: the event log gained lines while relaying:\n%s\n", log.substr(logAfterSetUp.size()).c_str());
    bool passed = relayed > 0 && lost == 0 && corrupted == 0 && logQuiet && memoryFlat;
    std::printf("soak: %s\n", passed ? "passed" : "FAILED");
    return passed ? 0 : 1;
}
