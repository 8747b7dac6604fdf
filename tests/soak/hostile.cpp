// Hostile load against a built quon-relay over loopback: each attack of
// docs/security.md, with the figures it gives. Not a test; every phase is
// bounded in count and time.
//
//   quonHostile <quon-relay binary> [attack ...] [keys=60000] [joins=1000000] [records=4000000]
//
//   collide  keys whose guest entries share a bucket under the hash's old fixed
//            constants (found here, offline), joined; then the server's CPU per
//            one-byte datagram from a stranger whose key collides too, against
//            an ordinary stranger
//   flood    accepted joins from ever new sources: resident memory, the slowest
//            round trip while the store grows, `host` round trips and the
//            server's CPU for them with the records live, after a silence and
//            lapsed, what the first datagram after a silence costs (an RPING),
//            and resident memory 60 s after the lapse with light traffic and
//            no `host`
//   console  standard output a pipe that nobody reads, refused joins with
//            2043-byte codes: log bytes per datagram, and whether RPING is
//            still answered after 1 MB of log
//   growth   in process, the real server code with a manual clock: the longest
//            single datagram while accepted joins grow the store to `records`
//
// With no attack named, all four run (about five minutes, most of it waiting
// for the records to lapse). Sources are spread over 127.0.0.0/8, chosen per
// datagram with IP_PKTINFO, so a few sockets stand for millions of peers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "relay/relayServer.h"
#include "relay/sessionKeys.h"
#include "store/memoryStore.h"
#include "tests/support/manualClock.h"
#include "tests/support/testHashKey.h"
#include "tests/support/scriptedRandom.h"
#include "tests/support/serverProcess.h"

namespace {

using namespace quon;
using namespace quon::testing;
using namespace std::chrono_literals;
using steadyClock = std::chrono::steady_clock;

double msSince(steadyClock::time_point began) {
    return std::chrono::duration<double, std::milli>(steadyClock::now() - began).count();
}

// Nanoseconds the process has run on a CPU, user and system time together.
long long cpuNs(pid_t pid) {
    std::ifstream schedstat{"/proc/" + std::to_string(pid) + "/schedstat"};
    long long ns = -1;
    schedstat >> ns;
    return ns;
}

// Page faults the process has taken, minor and major together.
long long pageFaults(pid_t pid) {
    std::ifstream stat{"/proc/" + std::to_string(pid) + "/stat"};
    std::string line;
    std::getline(stat, line);
    // The fields after the command name, which is in parentheses and may hold spaces.
    std::istringstream fields{line.substr(line.rfind(')') + 2)};
    std::string field;
    long long minor = 0, major = 0;
    for (int i = 3; i <= 12 && fields >> field; ++i) {
        if (i == 10) minor = std::stoll(field);
        if (i == 12) major = std::stoll(field);
    }
    return minor + major;
}

// A socket on its own port that sends from any address of 127.0.0.0/8.
class spoofingSocket {
public:
    spoofingSocket() {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
        socklen_t length = sizeof any;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &length);
        port = ntohs(any.sin_port);
        int small = 4096;  // the server's answers are not read
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    spoofingSocket(const spoofingSocket&) = delete;
    spoofingSocket(spoofingSocket&& other) noexcept : fd(std::exchange(other.fd, -1)), port(other.port) {}
    ~spoofingSocket() {
        if (fd >= 0) ::close(fd);
    }

    // `source` in host order, within 127.0.0.0/8.
    bool send(std::uint32_t source, std::string_view bytes, int serverPort) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<std::uint16_t>(serverPort));
        iovec part{const_cast<char*>(bytes.data()), bytes.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        msghdr message{};
        message.msg_name = &to;
        message.msg_namelen = sizeof to;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = IPPROTO_IP;
        header->cmsg_type = IP_PKTINFO;
        header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_spec_dst.s_addr = htonl(source);
        std::memcpy(CMSG_DATA(header), &info, sizeof info);
        return ::sendmsg(fd, &message, 0) == static_cast<ssize_t>(bytes.size());
    }

    int fd = -1;
    int port = 0;
};

peerAddress loopbackSource(std::uint32_t source, int port) {
    return peerAddress::fromIPv4({static_cast<std::uint8_t>(source >> 24), static_cast<std::uint8_t>(source >> 16),
                                  static_cast<std::uint8_t>(source >> 8), static_cast<std::uint8_t>(source)},
                                 port);
}

// Waits until the server has handled everything sent before: it answers in order.
std::optional<double> roundTrip(udpPeer& control, int port, std::chrono::milliseconds limit = 10s) {
    static unsigned serial = 0;
    std::string tag = "RPING sync" + std::to_string(++serial);
    std::string expected = "RPONG sync" + std::to_string(serial);
    auto began = steadyClock::now();
    control.send(tag, port);
    while (steadyClock::now() - began < limit) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - (steadyClock::now() - began));
        auto got = control.receive(std::max(left, 1ms));
        if (got == expected) return msSince(began);
    }
    return std::nullopt;
}

// Sends `request` and returns the first answer with its round trip.
std::optional<std::pair<std::string, double>> ask(udpPeer& peer, int port, const std::string& request,
                                                  std::chrono::milliseconds limit = 10s) {
    auto began = steadyClock::now();
    peer.send(request, port);
    auto got = peer.receive(limit);
    if (!got) return std::nullopt;
    return std::pair{*got, msSince(began)};
}

struct runningRelay {
    explicit runningRelay(const std::string& binary, consoleMode console = consoleMode::file)
        : server(launchOptions{.console = console, .binary = binary}) {}
    pid_t pid() { return server->pid; }
    runningServer server;
};

// ---- collide ----------------------------------------------------------------

// The address key of 127.a.b.c|port as the server writes it, behind a prefix,
// built without allocating: the search tries some four billion of them.
struct keyWriter {
    char text[160];
    std::size_t size = 0;
    void hexOf(std::string_view bytes) {
        static constexpr char digits[] = "0123456789abcdef";
        for (unsigned char c : bytes) {
            text[size++] = digits[c >> 4];
            text[size++] = digits[c & 15];
        }
    }
    void decimal(unsigned value) {
        char buffer[8];
        int n = 0;
        do {
            buffer[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        char forward[8];
        for (int i = 0; i < n; ++i) forward[i] = buffer[n - 1 - i];
        hexOf({forward, static_cast<std::size_t>(n)});
    }
    // The part before the port; then port() for each port in turn.
    void address(std::uint32_t source) {
        std::memcpy(text, guestsCodePrefix.data(), guestsCodePrefix.size());
        size = guestsCodePrefix.size();
        for (int shift = 24; shift >= 0; shift -= 8) {
            decimal((source >> shift) & 255);
            hexOf(shift == 0 ? "|" : ".");
        }
        addressSize = size;
    }
    std::string_view port(std::string_view portHex) {
        std::memcpy(text + addressSize, portHex.data(), portHex.size());
        return {text, addressSize + portHex.size()};
    }
    std::string_view write(std::uint32_t source, int portNumber) {
        address(source);
        decimal(static_cast<unsigned>(portNumber));
        return {text, size};
    }
    std::size_t addressSize = 0;
};

struct source {
    std::uint32_t address;
    int socketIndex;
};

// Sources whose guest keys fall into one bucket of a table of `buckets` under
// the unkeyed constants. Two threads; stops at `wanted` or at the time limit.
std::vector<source> findColliding(const std::vector<spoofingSocket>& sockets, std::size_t wanted, std::uint64_t buckets,
                                  std::chrono::seconds limit) {
    keyWriter check;
    auto sample = check.write((127u << 24) | 0x010203, sockets[0].port);
    std::string expected = std::string{guestsCodePrefix} +
                           std::string{relayServer::packAddr(loopbackSource((127u << 24) | 0x010203, sockets[0].port)).view()};
    if (sample != expected) {
        std::fprintf(stderr, "key writer disagrees with packAddr: %s\n", expected.c_str());
        std::exit(1);
    }
    const std::uint64_t mask = buckets - 1;
    const std::uint64_t target = memoryStore::hashOf(sample, memoryStore::unkeyedSeed) & mask;
    std::vector<source> found;
    std::mutex foundMu;
    std::atomic<bool> done{false};
    auto deadline = steadyClock::now() + limit;
    std::vector<std::string> portHex;
    for (const auto& each : sockets) {
        keyWriter writer;
        writer.decimal(static_cast<unsigned>(each.port));
        portHex.emplace_back(writer.text, writer.size);
    }
    auto search = [&](std::uint32_t firstOctet, std::uint32_t step) {
        keyWriter writer;
        for (std::uint32_t second = firstOctet; second < 256 && !done; second += step) {
            if (steadyClock::now() > deadline) break;
            for (std::uint32_t low = 0; low < 65536 && !done; ++low) {
                std::uint32_t address = (127u << 24) | (second << 16) | low;
                if (address == ((127u << 24) | 1)) continue;  // 127.0.0.1 is the control peers'
                writer.address(address);
                for (std::size_t s = 0; s < sockets.size(); ++s) {
                    auto key = writer.port(portHex[s]);
                    if ((memoryStore::hashOf(key, memoryStore::unkeyedSeed) & mask) != target) continue;
                    std::lock_guard lock{foundMu};
                    if (found.size() < wanted) found.push_back({address, static_cast<int>(s)});
                    if (found.size() >= wanted) done = true;
                }
            }
        }
    };
    std::thread other{search, 1u, 2u};
    search(2u, 2u);
    other.join();
    return found;
}

// Server CPU per datagram from one source, in batches the socket buffer holds.
double cpuPerDatagramUs(runningRelay& relay, udpPeer& control, const spoofingSocket& from, std::uint32_t address,
                        std::chrono::milliseconds budget) {
    constexpr int batch = 100;
    long long datagrams = 0;
    auto began = steadyClock::now();
    auto cpuBefore = cpuNs(relay.pid());
    while (steadyClock::now() - began < budget || datagrams < 10 * batch) {
        for (int i = 0; i < batch; ++i) from.send(address, "x", relay.server.port);
        datagrams += batch;
        if (!roundTrip(control, relay.server.port)) return -1;
        if (datagrams >= 2'000'000) break;
    }
    return static_cast<double>(cpuNs(relay.pid()) - cpuBefore) / 1000.0 / static_cast<double>(datagrams);
}

void collide(const std::string& binary, std::size_t keys) {
    std::printf("\n## collide: %zu guest keys sharing a bucket under the unkeyed hash\n\n", keys);
    std::vector<spoofingSocket> sockets(256);
    // The old table doubled when its entries reached its buckets: the bucket
    // count that the joined keys and the session's few entries end up in.
    std::uint64_t buckets = std::bit_ceil(static_cast<std::uint64_t>(keys) + 8);
    auto began = steadyClock::now();
    auto found = findColliding(sockets, keys + 1, buckets, 300s);
    std::printf("search: %zu keys in one of %llu buckets, %.1f s on two threads\n", found.size(),
                static_cast<unsigned long long>(buckets), msSince(began) / 1000);
    if (found.size() < 2) return;
    source stranger = found.back();
    found.pop_back();

    runningRelay relay{binary};
    udpPeer control, host;
    auto code = ask(host, relay.server.port, "host");
    if (!code) return;
    began = steadyClock::now();
    std::size_t sent = 0;
    std::string join = "join " + code->first;
    for (const auto& each : found) {
        sockets[static_cast<std::size_t>(each.socketIndex)].send(each.address, join, relay.server.port);
        if (++sent % 64 == 0 && !roundTrip(control, relay.server.port, 60s)) break;
        if (msSince(began) > 600'000) break;
    }
    roundTrip(control, relay.server.port, 60s);
    std::printf("joins: %zu in %.1f s\n", sent, msSince(began) / 1000);

    spoofingSocket ordinarySocket;
    std::uint32_t ordinary = (127u << 24) | (0xfe << 16) | 0x0101;
    double plain = cpuPerDatagramUs(relay, control, ordinarySocket, ordinary, 1500ms);
    double colliding =
        cpuPerDatagramUs(relay, control, sockets[static_cast<std::size_t>(stranger.socketIndex)], stranger.address, 1500ms);
    std::printf("server CPU per one-byte datagram from a stranger: ordinary %.1f us, colliding %.1f us (%.2fx)\n", plain,
                colliding, colliding / plain);
    std::printf("resident memory: %ld KiB\n", residentKiB(relay.pid()));
}

// ---- flood ------------------------------------------------------------------

struct lightPair {
    udpPeer host, guest;
    int port;
    bool ready = false;
    std::uint64_t sent = 0, received = 0;
    double slowestMs = 0;

    explicit lightPair(int serverPort) : port(serverPort) {
        auto code = ask(host, port, "host");
        if (!code) return;
        auto start = ask(guest, port, "join " + code->first);
        ready = start && start->first == "START";
    }
    // One datagram each way, each waited for.
    void exchange() {
        for (auto* from : {&host, &guest}) {
            auto* to = from == &host ? &guest : &host;
            auto began = steadyClock::now();
            from->send("light " + std::to_string(sent), port);
            ++sent;
            if (to->receive(2s)) {
                ++received;
                slowestMs = std::max(slowestMs, msSince(began));
            }
        }
    }
};

void flood(const std::string& binary, std::size_t joins) {
    std::printf("\n## flood: %zu accepted joins from distinct sources\n\n", joins);
    runningRelay relay{binary};
    udpPeer control, host;
    roundTrip(control, relay.server.port);
    auto code = ask(host, relay.server.port, "host");
    if (!code) return;
    roundTrip(control, relay.server.port);
    long idle = residentKiB(relay.pid());

    std::vector<spoofingSocket> sockets(16);
    std::string join = "join " + code->first;
    double slowest = 0;
    std::size_t slowestAt = 0, slowBatches = 0;
    constexpr std::size_t batch = 64;
    auto began = steadyClock::now();
    std::size_t sent = 0;
    for (; sent < joins && msSince(began) < 300'000;) {
        for (std::size_t i = 0; i < batch && sent < joins; ++i, ++sent) {
            // 127.2.0.0 upwards, sixteen ports per address.
            auto address = static_cast<std::uint32_t>((127u << 24) | (2u << 16)) + static_cast<std::uint32_t>(sent / 16);
            sockets[sent % 16].send(address, join, relay.server.port);
        }
        auto rtt = roundTrip(control, relay.server.port, 30s);
        if (!rtt) break;
        if (*rtt > 2.0) ++slowBatches;
        if (*rtt > slowest) {
            slowest = *rtt;
            slowestAt = sent;
        }
    }
    auto lastJoin = steadyClock::now();
    double seconds = msSince(began) / 1000;
    long flooded = residentKiB(relay.pid());
    std::printf("joins: %zu in %.1f s (%.0f/s)\n", sent, seconds, static_cast<double>(sent) / seconds);
    std::printf("slowest round trip of a batch of %zu joins and an RPING: %.1f ms (after %zu joins); %zu batches over 2 ms\n",
                batch, slowest, slowestAt, slowBatches);
    std::printf("resident memory: idle %ld KiB, after the flood %ld KiB (%.0f bytes per join)\n", idle, flooded,
                1024.0 * static_cast<double>(flooded - idle) / static_cast<double>(std::max<std::size_t>(sent, 1)));

    auto hostTimes = [&](const char* when) {
        udpPeer asker;
        std::vector<double> times, cpu;
        std::vector<long long> faults;
        for (int i = 0; i < 5; ++i) {
            auto cpuBefore = cpuNs(relay.pid());
            auto faultsBefore = pageFaults(relay.pid());
            auto answer = ask(asker, relay.server.port, "host", 30s);
            if (!answer) continue;
            times.push_back(answer->second);
            cpu.push_back(static_cast<double>(cpuNs(relay.pid()) - cpuBefore) / 1e6);
            faults.push_back(pageFaults(relay.pid()) - faultsBefore);
        }
        // The server's CPU time apart from the round trip: a round trip also
        // waits for the scheduler and for the log file's disk.
        std::printf("host round trip, %s:", when);
        for (double t : times) std::printf(" %.3f", t);
        std::printf(" ms; server CPU:");
        for (double t : cpu) std::printf(" %.3f", t);
        std::printf(" ms; page faults:");
        for (long long n : faults) std::printf(" %lld", n);
        std::printf("\n");
    };
    // The first datagram after a silence, an RPING that touches no store
    // entry: what waking up costs the server apart from any store work.
    auto pingAfterSilence = [&](const char* when) {
        udpPeer pinger;
        auto cpuBefore = cpuNs(relay.pid());
        auto rtt = roundTrip(pinger, relay.server.port, 30s);
        std::printf("RPING round trip, %s: %.3f ms; server CPU: %.3f ms\n", when, rtt ? *rtt : -1.0,
                    static_cast<double>(cpuNs(relay.pid()) - cpuBefore) / 1e6);
    };
    hostTimes("records live");
    // Silence alone, with nothing lapsed yet: what a request costs after the
    // server sat idle, apart from any reclaiming.
    while (steadyClock::now() < lastJoin + 5s) std::this_thread::sleep_for(100ms);
    hostTimes("records live, after 5 s of silence");
    while (steadyClock::now() < lastJoin + 10s) std::this_thread::sleep_for(100ms);
    pingAfterSilence("records live, first datagram after 5 s of silence");
    hostTimes("records live, after that RPING");
    // Nothing at all until every record has lapsed.
    while (steadyClock::now() < lastJoin + 31s) std::this_thread::sleep_for(100ms);
    pingAfterSilence("records lapsed, first datagram after the lapse");
    hostTimes("records lapsed, the first requests after that RPING");

    lightPair pair{relay.server.port};
    if (!pair.ready) {
        std::printf("light traffic: could not open a session\n");
        return;
    }
    auto lapse = lastJoin + 30s;
    std::printf("resident memory with light traffic (one pair, 50 datagrams/s each way), no host:\n");
    auto next = steadyClock::now();
    int report = 0;
    while (steadyClock::now() < lapse + 61s) {
        pair.exchange();
        next += 20ms;
        std::this_thread::sleep_until(next);
        auto sinceLapse = std::chrono::duration_cast<std::chrono::seconds>(steadyClock::now() - lapse).count();
        if (sinceLapse >= report * 10) {
            std::printf("  %3lld s after the lapse: %ld KiB\n", static_cast<long long>(sinceLapse), residentKiB(relay.pid()));
            ++report;
        }
    }
    long after = residentKiB(relay.pid());
    std::printf("60 s after the lapse: %ld KiB, %+ld KiB against idle; relayed %llu of %llu, slowest %.1f ms\n", after,
                after - idle, static_cast<unsigned long long>(pair.received),
                static_cast<unsigned long long>(pair.sent), pair.slowestMs);
}

// ---- console ----------------------------------------------------------------

void console(const std::string& binary) {
    std::printf("\n## console: standard output a pipe that nobody reads\n\n");
    runningRelay relay{binary, consoleMode::pipeUnread};
    udpPeer peer;
    std::string request = "join " + std::string(2043, '\x01');
    auto logBefore = relay.server->logText().size();
    std::size_t sent = 0, answered = 0;
    auto began = steadyClock::now();
    // At least 1 MB of log, or stop at the first request left unanswered.
    while (relay.server->logText().size() - logBefore < (1u << 20) && sent < 100'000 && msSince(began) < 60'000) {
        ++sent;
        auto got = ask(peer, relay.server.port, request, 1s);
        if (!got) break;
        answered += got->first == "NOKEY";
    }
    auto logBytes = relay.server->logText().size() - logBefore;
    std::printf("refused joins with a 2043-byte code: %zu sent, %zu answered, %zu bytes of relay.log (%.0f per answered datagram)\n",
                sent, answered, logBytes, static_cast<double>(logBytes) / static_cast<double>(std::max<std::size_t>(answered, 1)));
    auto pong = ask(peer, relay.server.port, "RPING after", 2s);
    std::printf("RPING after %.2f MB of log: %s\n", static_cast<double>(logBytes) / 1e6,
                pong && pong->first == "RPONG after" ? "answered" : "not answered");
}

// ---- growth -----------------------------------------------------------------

struct countingSocket final : datagramSocket {
    std::optional<failure> sendTo(std::string_view bytes, const peerAddress&) override {
        last.assign(bytes);
        return std::nullopt;
    }
    std::string last;
};

struct discardLog final : logSink {
    void toConsole(std::string_view) override {}
    std::optional<failure> appendToFile(std::string_view) override { return std::nullopt; }
};

double threadCpuMs() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// CPU time per datagram, not wall time: on a shared machine a datagram may
// be preempted for a time slice. The store has three entries before the
// first join, so its tables fill at each power of two of joins: the old one
// rehashed whole there, the new one begins to move a few buckets at a time.
void growth(std::size_t records) {
    std::printf("\n## growth: %zu accepted joins in process, the clock standing still\n\n", records);
    manualClock clock;
    memoryStore store{clock, testHashKey};
    scriptedRandom random;
    discardLog log;
    countingSocket socket;
    relayServer server{9000, store, defaultMaxActiveSessions, clock, random, log};
    server.step(socket, "host", peerAddress::fromIPv4({192, 0, 2, 1}, 5000));
    std::string join = "join " + socket.last;
    double slowest = 0;
    std::size_t slowestAt = 0, overOne = 0, overTwo = 0;
    std::vector<std::pair<std::size_t, double>> atDoubling;  // entries held, slowest datagram near there
    auto began = steadyClock::now();
    for (std::size_t i = 0; i < records; ++i) {
        auto from = peerAddress::fromIPv4({10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                                           static_cast<std::uint8_t>(i)},
                                          static_cast<std::int64_t>(1024 + (i >> 24)));
        double stepBegan = threadCpuMs();
        server.step(socket, join, from);
        double took = threadCpuMs() - stepBegan;
        overOne += took > 1.0;
        overTwo += took > 2.0;
        if (took > slowest) {
            slowest = took;
            slowestAt = i + 1;
        }
        std::size_t held = i + 4;  // the host's two entries, the guest entry and the code's guest
        std::size_t power = std::bit_floor(held);
        if (power >= 65536 && held < power + 16) {
            if (atDoubling.empty() || atDoubling.back().first != power) atDoubling.emplace_back(power, 0.0);
            atDoubling.back().second = std::max(atDoubling.back().second, took);
        }
    }
    std::printf("%zu joins in %.1f s; slowest single datagram %.2f ms CPU (join %zu); %zu over 1 ms, %zu over 2 ms\n",
                records, msSince(began) / 1000, slowest, slowestAt, overOne, overTwo);
    std::printf("slowest of the 16 datagrams from where the store holds 2^k entries:");
    for (auto [power, took] : atDoubling) std::printf(" %zuk %.3f ms,", power / 1024, took);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: quonHostile <quon-relay binary> [collide|flood|console|growth ...] "
                             "[keys=N] [joins=N] [records=N]\n");
        return 2;
    }
    std::string binary = std::filesystem::absolute(argv[1]).string();
    std::vector<std::string> attacks;
    std::size_t keys = 60'000, joins = 1'000'000, records = 4'000'000;
    for (int i = 2; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto number = [&](std::string_view name, std::size_t& into) {
            if (!arg.starts_with(name)) return false;
            into = std::strtoull(argv[i] + name.size(), nullptr, 10);
            return true;
        };
        if (!number("keys=", keys) && !number("joins=", joins) && !number("records=", records))
            attacks.emplace_back(arg);
    }
    if (attacks.empty()) attacks = {"console", "collide", "growth", "flood"};
    std::printf("# quonHostile against %s\n", binary.c_str());
    for (const auto& attack : attacks) {
        std::fflush(stdout);
        if (attack == "collide") {
            collide(binary, keys);
        } else if (attack == "flood") {
            flood(binary, joins);
        } else if (attack == "console") {
            console(binary);
        } else if (attack == "growth") {
            growth(records);
        } else {
            std::fprintf(stderr, "unknown attack: %s\n", attack.c_str());
            return 2;
        }
    }
    return 0;
}
