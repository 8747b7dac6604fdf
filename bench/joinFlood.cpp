// quon-join-flood: the most memory one quon-relay instance can be made to
// hold, for the unit's MemoryMax=.
//
// Only an accepted join adds a store entry that no session limit bounds: a
// live code takes a join once from every source address and port, and each
// join's guest entry lives 30 s. So the store peaks at (the rate of joins
// the server can accept) x 30 s. This tool starts one instance, hosts one
// session and joins it from ever new sources, keeping a window of joins in
// flight so the server never waits for work, for longer than an entry
// lives; it prints the resident memory as it grows and the peak (VmHWM).
// Then it watches the resident memory come back for --after seconds, with
// no datagram at all or (--stranger-every MS) one from a stranger now and
// then.
//
// Sources are spread over 127.0.0.0/8, chosen per datagram with IP_PKTINFO,
// so a few sockets stand for millions of peers; the server's START answers
// come back to those sockets and pace the flood.
//
//   quon-join-flood --relay BUILD/quon-relay [--duration 45] [--window 128] [--sockets 16]
//                   [--after 75] [--stranger-every 0]

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench/relayFleet.h"
#include "common/wireWords.h"

namespace quon::bench {
namespace {

constexpr std::size_t batchSize = 32;

struct options {
    std::string relay;
    double duration = 45;  // seconds; more than a guest entry's 30 s
    int window = 128;      // joins in flight; the server's receive buffer holds about 250
    int sockets = 16;
    double after = 75;        // seconds watched after the flood
    double strangerEvery = 0; // milliseconds between a stranger's datagrams then; 0: none
};

[[noreturn]] void usage() {
    std::fputs("usage: quon-join-flood --relay QUON_RELAY [--duration S] [--window JOINS] [--sockets N]\n"
               "                       [--after S] [--stranger-every MS]\n",
               stderr);
    std::exit(2);
}

options parseOptions(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (i + 1 >= argc) usage();
        const char* value = argv[++i];
        char* end = nullptr;
        double number = std::strtod(value, &end);
        bool isNumber = end != value && *end == '\0' && std::isfinite(number) && number >= 0;
        if (arg == "--relay") o.relay = value;
        else if (arg == "--duration" && isNumber) o.duration = number;
        else if (arg == "--window" && isNumber) o.window = static_cast<int>(number);
        else if (arg == "--sockets" && isNumber) o.sockets = static_cast<int>(number);
        else if (arg == "--after" && isNumber) o.after = number;
        else if (arg == "--stranger-every" && isNumber) o.strangerEvery = number;
        else usage();
    }
    if (o.relay.empty()) usage();
    if (o.duration <= 0 || o.duration > 300) die("--duration must be above 0 and at most 300");
    if (o.after > 600) die("--after must be at most 600");
    if (o.sockets < 1 || o.sockets > 256) die("--sockets must be 1 to 256");
    return o;
}

// A socket on its own port that sends from any address of 127.0.0.0/8.
struct floodSocket {
    int fd = -1;
    std::uint32_t nextSource = (127u << 24) | (1u << 16);  // 127.1.0.0 upwards: 127.0.0.1 is the control's
};

int openFloodSocket() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) die(std::string{"socket: "} + std::strerror(errno));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) die(std::string{"bind: "} + std::strerror(errno));
    int buffer = 4 << 20;
    // As root beyond net.core.rmem_max; otherwise what it allows.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    return fd;
}

// Sends up to `count` joins from new sources in one sendmmsg; returns how many went.
int sendJoins(floodSocket& socket, std::string_view join, int serverPort, int count) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(serverPort));
    std::array<mmsghdr, batchSize> messages{};
    std::array<iovec, batchSize> parts{};
    alignas(cmsghdr) std::array<std::array<char, CMSG_SPACE(sizeof(in_pktinfo))>, batchSize> controls{};
    count = std::min<int>(count, batchSize);
    for (int i = 0; i < count; ++i) {
        auto& message = messages[static_cast<std::size_t>(i)].msg_hdr;
        auto& control = controls[static_cast<std::size_t>(i)];
        parts[static_cast<std::size_t>(i)] = {const_cast<char*>(join.data()), join.size()};
        message.msg_name = &to;
        message.msg_namelen = sizeof to;
        message.msg_iov = &parts[static_cast<std::size_t>(i)];
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = IPPROTO_IP;
        header->cmsg_type = IP_PKTINFO;
        header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_spec_dst.s_addr = htonl(socket.nextSource + static_cast<std::uint32_t>(i));
        std::memcpy(CMSG_DATA(header), &info, sizeof info);
    }
    int sent = ::sendmmsg(socket.fd, messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
    if (sent <= 0) return 0;
    socket.nextSource += static_cast<std::uint32_t>(sent);
    if (socket.nextSource >= 0x7fffff00u) die("out of loopback source addresses");
    return sent;
}

double ownCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Counts the START answers waiting on the socket.
std::uint64_t drainAnswers(int fd) {
    std::array<mmsghdr, 64> messages{};
    std::array<iovec, 64> parts{};
    std::array<std::array<char, 16>, 64> buffers{};
    for (std::size_t i = 0; i < messages.size(); ++i) {
        parts[i] = {buffers[i].data(), buffers[i].size()};
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    std::uint64_t started = 0;
    for (int rounds = 0; rounds < 64; ++rounds) {
        int n = ::recvmmsg(fd, messages.data(), static_cast<unsigned>(messages.size()), MSG_DONTWAIT, nullptr);
        if (n <= 0) break;
        for (int i = 0; i < n; ++i) {
            auto& message = messages[static_cast<std::size_t>(i)];
            std::string_view answer{buffers[static_cast<std::size_t>(i)].data(), message.msg_len};
            if (answer == startWord) ++started;
        }
        if (n < static_cast<int>(messages.size())) break;
    }
    return started;
}

// Resident memory every 5 s for o.after seconds after the flood, with a
// stranger's payload every o.strangerEvery ms or nothing at all; the last sample.
processSample watchAfterFlood(const options& o, int port, pid_t pid) {
    auto last = sampleProcess(pid);
    if (o.after <= 0) return last;
    std::printf("\nafter the flood, %s:\n%7s %12s\n",
                o.strangerEvery > 0 ? "a stranger's datagram now and then" : "no traffic", "second", "resident KiB");
    int stranger = o.strangerEvery > 0 ? connectedSocket(port) : -1;
    const std::int64_t start = nowNs(), until = start + static_cast<std::int64_t>(o.after * 1e9);
    std::int64_t nextSample = start, nextStranger = start;
    const auto strangerGap = static_cast<std::int64_t>(o.strangerEvery * 1e6);
    for (std::int64_t now = start; now < until; now = nowNs()) {
        if (now >= nextSample) {
            last = sampleProcess(pid);
            std::printf("%7.0f %12ld\n", static_cast<double>(now - start) / 1e9, last.rssKiB);
            std::fflush(stdout);
            nextSample += nsPerSecond * 5;
        }
        if (stranger >= 0 && now >= nextStranger) {
            [[maybe_unused]] auto sent = ::send(stranger, "stranger", 8, MSG_DONTWAIT);
            nextStranger += strangerGap;
        }
        timespec pause{0, 10'000'000};
        ::nanosleep(&pause, nullptr);
    }
    last = sampleProcess(pid);
    if (stranger >= 0) ::close(stranger);
    return last;
}

int run(const options& o) {
    relayFleet fleet(o.relay, 1, true);
    const auto& relay = fleet.instances.front();
    int control = connectedSocket(relay.port);
    auto code = ask(control, hostWord);
    if (code.size() != codeLength) die("host was answered \"" + code + "\"");
    auto idle = sampleProcess(relay.pid);
    std::printf("quon-relay on port %d, one session hosted; resident %ld KiB\n", relay.port, idle.rssKiB);
    std::printf("flooding joins of %s from new loopback sources for %.0f s, %d in flight\n\n", code.c_str(), o.duration,
                o.window);
    std::printf("%7s %12s %10s %12s %11s\n", "second", "joins", "joins/s", "resident KiB", "server CPU");

    std::vector<floodSocket> sockets(static_cast<std::size_t>(o.sockets));
    for (auto& s : sockets) s.fd = openFloodSocket();
    const std::string join = std::string{joinWord} + " " + code;

    const std::int64_t start = nowNs(), until = start + static_cast<std::int64_t>(o.duration * 1e9);
    std::uint64_t sent = 0, accepted = 0, writtenOff = 0;
    std::int64_t lastProgress = start, nextReport = start + nsPerSecond * 5;
    std::uint64_t acceptedAtReport = 0;
    std::int64_t runtimeAtReport = idle.runtimeNs, runtimeAtStart = idle.runtimeNs;
    long peakRss = idle.rssKiB;
    std::size_t turn = 0;
    for (std::int64_t now = start; now < until; now = nowNs()) {
        std::uint64_t before = accepted;
        for (auto& s : sockets) accepted += drainAnswers(s.fd);
        if (accepted != before) lastProgress = now;
        // Joins that got no answer for 50 ms were dropped on the way: stop waiting for them.
        auto inFlight = static_cast<std::int64_t>(sent - writtenOff - accepted);
        if (inFlight > 0 && now - lastProgress > 50'000'000) {
            writtenOff += static_cast<std::uint64_t>(inFlight);
            lastProgress = now;
            inFlight = 0;
        }
        if (inFlight < 0) {  // writtenOff off too early: they came after all
            writtenOff -= std::min<std::uint64_t>(writtenOff, static_cast<std::uint64_t>(-inFlight));
            inFlight = 0;
        }
        int room = o.window - static_cast<int>(inFlight);
        while (room > 0) {
            int n = sendJoins(sockets[turn++ % sockets.size()], join, relay.port, room);
            if (n == 0) break;
            sent += static_cast<std::uint64_t>(n);
            room -= n;
        }
        if (now >= nextReport) {
            auto sample = sampleProcess(relay.pid);
            peakRss = std::max(peakRss, sample.rssKiB);
            // The server's share of one core: near 100 % means the flood is as fast as it can take.
            std::printf("%7.0f %12llu %10.0f %12ld %10.0f%%\n", static_cast<double>(now - start) / 1e9,
                        static_cast<unsigned long long>(accepted), static_cast<double>(accepted - acceptedAtReport) / 5,
                        sample.rssKiB, static_cast<double>(sample.runtimeNs - runtimeAtReport) / 5e7);
            runtimeAtReport = sample.runtimeNs;
            std::fflush(stdout);
            acceptedAtReport = accepted;
            nextReport += nsPerSecond * 5;
        }
        if (room > 0 || inFlight >= o.window) {
            timespec pause{0, 20'000};
            ::nanosleep(&pause, nullptr);
        }
    }
    double seconds = static_cast<double>(nowNs() - start) / 1e9;
    auto end = sampleProcess(relay.pid);
    auto after = watchAfterFlood(o, relay.port, relay.pid);
    // The server still answers: the flood did not stop it.
    bool answers = ask(control, std::string{pingWord} + " after", 2000) == std::string{pongPrefix} + "after";
    std::printf("\naccepted joins   %llu in %.1f s (%.0f/s); %llu sent, %llu unanswered\n",
                static_cast<unsigned long long>(accepted), seconds, static_cast<double>(accepted) / seconds,
                static_cast<unsigned long long>(sent), static_cast<unsigned long long>(sent - accepted));
    std::printf("resident memory  idle %ld KiB, at the end %ld KiB, peak (VmHWM) %ld KiB\n", idle.rssKiB, end.rssKiB,
                std::max(end.hwmKiB, peakRss));
    std::printf("per live join    about %.0f bytes (peak less idle over 30 s of joins)\n",
                1024.0 * static_cast<double>(end.hwmKiB - idle.rssKiB) /
                    (static_cast<double>(accepted) / seconds * std::min(seconds, 30.0)));
    double own = 0;
    // On a shared machine the server may get less than a core: what it
    // would hold with a whole one follows from its CPU time per join.
    double serverShare = static_cast<double>(end.runtimeNs - runtimeAtStart) / (seconds * 1e9);
    double cpuPerJoinNs = accepted ? static_cast<double>(end.runtimeNs - runtimeAtStart) / static_cast<double>(accepted) : 0;
    double bytesPerJoin = 1024.0 * static_cast<double>(end.hwmKiB - idle.rssKiB) /
                          (static_cast<double>(accepted) / seconds * std::min(seconds, 30.0));
    double fullCoreRate = cpuPerJoinNs > 0 ? 1e9 / cpuPerJoinNs : 0;
    std::printf("server CPU       %.0f %% of one core, %.1f us per accepted join\n", 100 * serverShare,
                cpuPerJoinNs / 1000);
    std::printf("with a whole core %.0f joins/s, holding about %.0f MiB for 30 s of joins\n", fullCoreRate,
                (static_cast<double>(idle.rssKiB) * 1024 + fullCoreRate * 30 * bytesPerJoin) / (1 << 20));
    own = ownCpuSeconds() / seconds;
    std::printf("flood tool CPU   %.0f %% of one core\n", 100 * own);
    if (o.after > 0)
        std::printf("after the flood  resident %ld KiB %.0f s later (%ld KiB above idle), %s\n", after.rssKiB, o.after,
                    after.rssKiB - idle.rssKiB, o.strangerEvery > 0 ? "strangers meanwhile" : "no traffic meanwhile");
    std::printf("RPING after      %s\n", answers ? "answered" : "NOT answered");
    std::printf("RESULT joins_per_s=%.0f idle_kib=%ld end_kib=%ld hwm_kib=%ld server_cpu=%.3f cpu_ns_per_join=%.0f "
                "full_core_joins_per_s=%.0f after_kib=%ld\n",
                static_cast<double>(accepted) / seconds, idle.rssKiB, end.rssKiB, end.hwmKiB, serverShare, cpuPerJoinNs,
                fullCoreRate, after.rssKiB);
    for (auto& s : sockets) ::close(s.fd);
    ::close(control);
    return answers ? 0 : 1;
}

}  // namespace
}  // namespace quon::bench

int main(int argc, char** argv) {
    return quon::bench::reportFailures([&] { return quon::bench::run(quon::bench::parseOptions(argc, argv)); });
}
