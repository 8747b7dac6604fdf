// quon-pool-load: many quon-relay instances on loopback, each with its
// sessions busy at a game's pace, and what the servers cost for it.
//
// Starts the instances itself (each on a free port, in a scratch directory),
// reads their resident memory idle, fills each with host/join sessions
// through the raw protocol words, then has every session send a fixed rate of
// datagrams each way, spread evenly over time. Over the measured window it
// reads the CPU time of every relay process (/proc/PID/schedstat, and utime +
// stime from /proc/PID/stat beside it) and
// counts the datagrams delivered: the servers' CPU per forwarded datagram
// with many processes busy at once, as a host of a pool runs them.
//
//   quon-pool-load --relay BUILD/quon-relay [--instances 64] [--sessions 8]
//                  [--rate 30] [--size 100] [--warmup 3] [--duration 20]
//
// With --ports-relay BUILD/quon-relay-ports (and --threads N, --epoll for
// it) one process serves all the instances, on a range of ports; with
// --forwarder BUILD/bench/quon-multiport-forwarder the zero-logic forwarder
// of a range does, its pairs made by a greeting from each peer instead of
// host and join.

#include <poll.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/relayFleet.h"
#include "common/wireWords.h"

namespace quon::bench {
namespace {

// Runs one load test from start to finish on a single thread. The servers are started either as a
// fleet of processes or as one process for a range of ports, and both are reduced to a list of
// ports and pids so that the rest need not tell them apart. Sockets are then paired through the
// servers, and one loop alternates between sending what the clock says is due and receiving what
// has arrived. Server CPU is read at both edges of the measured window, while loss is counted over
// the whole run, after a last drain.
constexpr std::size_t stampOffset = 8;  // sequence number, then send time

struct options {
    std::string relay;       // one process per instance
    std::string portsRelay;  // one process for all
    std::string forwarder;   // the zero-logic one for all
    // Passed on to the one-process server as they are, and not used with --relay.
    std::vector<std::string> rangeOptions;
    int instances = 64;
    int sessions = 8;     // per instance
    double rate = 30;     // datagrams/s per session and direction
    std::size_t size = 100;
    double warmup = 3;    // seconds, not measured
    double duration = 20; // seconds measured
};

[[noreturn]] void usage() {
    std::fputs("usage: quon-pool-load --relay QUON_RELAY | --ports-relay QUON_RELAY_PORTS [--threads N] [--epoll]\n"
               "                      | --forwarder QUON_MULTIPORT_FORWARDER\n"
               "                      [--instances N] [--sessions S] [--rate PER_S]\n"
               "                      [--size BYTES] [--warmup S] [--duration S]\n"
               "  --rate   datagrams per second that each peer of each session sends (default 30)\n",
               stderr);
    std::exit(2);
}

// The whole text has to be a number: "12x" stops at the x and ends in usage(), as do negative
// values, infinities and NaN. Callers that need an integer cut the fraction off.
double number(const char* text) {
    char* end = nullptr;
    double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(value) || value < 0) usage();
    return value;
}

options parseOptions(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--epoll") {
            o.rangeOptions.push_back("--epoll");
            continue;
        }
        // --epoll was handled above because it stands alone; from here on an option needs a value
        // after it.
        if (i + 1 >= argc) usage();
        const char* value = argv[++i];
        if (arg == "--relay") o.relay = value;
        else if (arg == "--ports-relay") o.portsRelay = value;
        else if (arg == "--forwarder") o.forwarder = value;
        else if (arg == "--threads") o.rangeOptions.insert(o.rangeOptions.end(), {"--threads", value});
        else if (arg == "--instances") o.instances = static_cast<int>(number(value));
        else if (arg == "--sessions") o.sessions = static_cast<int>(number(value));
        else if (arg == "--rate") o.rate = number(value);
        else if (arg == "--size") o.size = static_cast<std::size_t>(number(value));
        else if (arg == "--warmup") o.warmup = number(value);
        else if (arg == "--duration") o.duration = number(value);
        else usage();
    }
    // Exactly one server must be named. With only --relay given, the sum of the empty ones is 0 +
    // 1 + 1 = 2.
    if (o.relay.empty() + o.portsRelay.empty() + o.forwarder.empty() != 2) usage();
    if (o.instances < 1 || o.instances > (o.relay.empty() ? 4096 : 512))
        die("--instances must be 1 to 512 processes, or 1 to 4096 ports of one process");
    if (o.sessions < 1 || o.sessions > 8) die("--sessions must be 1 to 8: a server holds at most 8");
    if (o.rate <= 0 || o.rate > 10'000) die("--rate must be above 0 and at most 10000");
    // The lower bound leaves room for the two 8-byte stamps after the offset: 8 + 16 = 24. The
    // upper one is the size of the receive buffer in run().
    if (o.size < stampOffset + 16 || o.size > 2048) die("--size must be 24 to 2048");
    if (o.duration <= 0 || o.duration > 300 || o.warmup > 60) die("--duration must be above 0 and at most 300");
    return o;
}

// Copied freely, since it does not own fd; run() closes the descriptors at its end. Both counters
// cover the whole run, warmup included, and sent also supplies the sequence number of the next
// datagram.
struct peerSocket {
    int fd = -1;
    std::size_t instance = 0;
    std::uint64_t sent = 0, received = 0;
};

struct memoryFigures {
    long minKiB = 0, medianKiB = 0, maxKiB = 0, totalKiB = 0;
};

// The proportional figure divides each shared page among the processes that map it, so its total
// over many relays does not count their common program code once per process.
enum class memoryKind { resident, peak, proportional };

// The ports under load and the processes that serve them.
struct servers {
    std::vector<int> ports;
    std::vector<pid_t> pids;
};

// Takes one sample per process and needs at least one pid. For an even count the median is the
// upper of the middle two: with 64 processes it is the 33rd smallest.
memoryFigures residentMemory(const servers& fleet, memoryKind kind) {
    std::vector<long> kib;
    for (auto pid : fleet.pids) {
        auto sample = sampleProcess(pid);
        kib.push_back(kind == memoryKind::resident ? sample.rssKiB
                      : kind == memoryKind::peak   ? sample.hwmKiB
                                                   : sample.pssKiB);
    }
    std::sort(kib.begin(), kib.end());
    memoryFigures figures{kib.front(), kib[kib.size() / 2], kib.back(), 0};
    for (long k : kib) figures.totalKiB += k;
    return figures;
}

void printMemory(const char* what, const memoryFigures& m, std::size_t processes) {
    std::printf("%-26s %6ld KiB per process (min %ld, max %ld), %ld KiB for all %zu\n", what, m.medianKiB, m.minKiB,
                m.maxKiB, m.totalKiB, processes);
}

// The same CPU use from two kernel sources. The main results use schedstatNs; statNs is printed
// beside it for comparison.
struct cpuTimes {
    std::int64_t statNs = 0, schedstatNs = 0;
};

cpuTimes relaysCpu(const servers& fleet) {
    cpuTimes total;
    for (auto pid : fleet.pids) {
        auto sample = sampleProcess(pid);
        total.statNs += sample.cpuNs;
        total.schedstatNs += sample.runtimeNs;
    }
    return total;
}

int run(const options& o) {
    // Two sockets per session, plus the servers' own descriptors while forking.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    // With the defaults this is 2 * 64 * 8 + 64 = 1088 descriptors.
    auto needed = static_cast<rlim_t>(2 * o.instances * o.sessions + 64);
    if (files.rlim_cur < needed) die("too few file descriptors allowed: " + std::to_string(files.rlim_cur));

    // Exactly one of the two is filled. They are declared here, outside the branches, so that the
    // servers' owner lives until run() returns; fleet holds only copied numbers.
    std::optional<relayFleet> processes;
    std::optional<rangeServer> range;
    servers fleet;
    if (!o.relay.empty()) {
        processes.emplace(o.relay, o.instances, false);
        for (const auto& relay : processes->instances) {
            fleet.ports.push_back(relay.port);
            fleet.pids.push_back(relay.pid);
        }
        std::printf("started %d quon-relay instances on loopback\n", o.instances);
    } else {
        range.emplace(o.portsRelay.empty() ? o.forwarder : o.portsRelay, o.instances, o.rangeOptions);
        fleet.ports = range->ports;
        // One pid for many ports, so the memory and CPU of the shared process are counted once.
        fleet.pids = {range->pid};
        std::printf("started one process for %d ports: %s\n", o.instances, range->startLine.c_str());
    }
    // Taken before any session exists, as the baseline for the figures under load.
    const auto idle = residentMemory(fleet, memoryKind::resident);
    const auto idleShare = residentMemory(fleet, memoryKind::proportional);
    printMemory("resident memory, idle:", idle, fleet.pids.size());
    printMemory("proportional (Pss), idle:", idleShare, fleet.pids.size());

    // Host and join every session; the greeting pair also checks the path.
    // The forwarder pairs a peer with the one that greeted before it.
    std::vector<peerSocket> peers;
    // Instances form the inner loop, so neighbouring sessions in peers belong to different
    // instances when there are several. Sends follow that order, which spreads them over the
    // servers instead of giving one all its sessions' datagrams in a row.
    for (int s = 0; s < o.sessions; ++s) {
        for (std::size_t i = 0; i < fleet.ports.size(); ++i) {
            int port = fleet.ports[i];
            peerSocket host{connectedSocket(port, 1 << 20), i}, guest{connectedSocket(port, 1 << 20), i};
            // The forwarder drops both greetings: the host's leaves it waiting and the guest's
            // completes the pair. Finishing one session before the next on the same port keeps
            // strangers from being paired.
            if (!o.forwarder.empty()) {
                ::send(host.fd, "hello", 5, 0);
                ::send(guest.fd, "hello", 5, 0);
                bool paired = false;
                char answer[16];
                // Up to three tries of 500 ms each, since a greeting or a check may be lost. A
                // spare check that arrives late does no harm to the counts, because receive()
                // skips datagrams of any other size than the chosen one.
                for (int attempt = 0; attempt < 3 && !paired; ++attempt) {
                    ::send(host.fd, "check", 5, 0);
                    pollfd ready{guest.fd, POLLIN, 0};
                    paired = ::poll(&ready, 1, 500) == 1 && ::recv(guest.fd, answer, sizeof answer, 0) == 5;
                }
                if (!paired) die("no pair on port " + std::to_string(port));
            } else {
                auto code = ask(host.fd, hostWord);
                // The code's length is what tells success from an error reply or silence; the
                // guest then joins with that code.
                if (code.size() != codeLength)
                    die("host on port " + std::to_string(port) + " was answered \"" + code + "\"");
                auto start = ask(guest.fd, std::string{joinWord} + " " + code);
                if (start != startWord) die("join on port " + std::to_string(port) + " was answered \"" + start + "\"");
            }
            // Host first, guest second: hosts have even indexes and guests odd ones, which the
            // partner rule below relies on.
            peers.push_back(host);
            peers.push_back(guest);
        }
    }
    // Partner of peer p is p ^ 1.
    std::printf("hosted and joined %d sessions on each instance (%zu sessions)\n", o.sessions, peers.size() / 2);

    int poller = ::epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t p = 0; p < peers.size(); ++p) {
        epoll_event interest{};
        interest.events = EPOLLIN;
        // The event carries the index into peers, so peers must not be reordered from here on.
        interest.data.u64 = p;
        ::epoll_ctl(poller, EPOLL_CTL_ADD, peers[p].fd, &interest);
    }
    ::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);

    // One buffer serves every send. Only the 16 bytes from stampOffset on change between
    // datagrams.
    std::vector<char> datagram(o.size, 'x');
    datagram[0] = 'Q';  // not a request word
    std::vector<char> incoming(2048);
    std::vector<std::uint32_t> latencies;
    // Reserved ahead so that growing the vector does not disturb the window. The defaults need 30
    // * 1024 * 20 = 614,400 entries, plus the margin.
    latencies.reserve(static_cast<std::size_t>(o.rate * static_cast<double>(peers.size()) * o.duration) + 1024);

    // Send number g goes out at start + g / (rate x senders): every sender
    // once per period, the senders evenly spread over it.
    const double sendsPerNs = o.rate * static_cast<double>(peers.size()) / 1e9;
    const std::int64_t start = nowNs();
    const std::int64_t measureFrom = start + static_cast<std::int64_t>(o.warmup * 1e9);
    const std::int64_t measureUntil = measureFrom + static_cast<std::int64_t>(o.duration * 1e9);
    std::uint64_t sends = 0, sendFailures = 0, deliveredInWindow = 0;
    bool measuring = false;
    cpuTimes cpuBefore;
    std::int64_t ownBefore = 0, windowStart = 0;
    std::vector<epoll_event> ready(256);

    // Waits at most timeoutNs for a readable socket, then empties each one reported. If the wait
    // times out or fails, n is 0 or -1 and nothing is read.
    auto receive = [&](std::int64_t timeoutNs) {
        timespec timeout{static_cast<time_t>(timeoutNs / nsPerSecond), static_cast<long>(timeoutNs % nsPerSecond)};
        int n = ::epoll_pwait2(poller, ready.data(), static_cast<int>(ready.size()), &timeout, nullptr);
        for (int e = 0; e < n; ++e) {
            auto& peer = peers[ready[static_cast<std::size_t>(e)].data.u64];
            for (;;) {
                auto got = ::recv(peer.fd, incoming.data(), incoming.size(), MSG_DONTWAIT);
                if (got < 0) break;
                if (static_cast<std::size_t>(got) != o.size) continue;
                // Counted before the check of measuring, because loss compares totals of the whole
                // run.
                ++peer.received;
                if (!measuring) continue;
                ++deliveredInWindow;
                std::int64_t sentAt;
                std::memcpy(&sentAt, incoming.data() + stampOffset + 8, 8);
                // Kept in nanoseconds. The clamp fits the value into 32 bits, so a delay above
                // about 4.29 s is recorded as that maximum.
                latencies.push_back(static_cast<std::uint32_t>(std::clamp<std::int64_t>(nowNs() - sentAt, 0, UINT32_MAX)));
            }
        }
    };

    std::int64_t now = start;
    while (now < measureUntil) {
        // Entered once, on the first pass at or after the end of the warmup. The CPU readings come
        // before windowStart, and at the end they come after windowEnd, so they enclose the
        // measured time.
        if (!measuring && now >= measureFrom) {
            measuring = true;
            cpuBefore = relaysCpu(fleet);
            ownBefore = ownCpuNs();
            windowStart = nowNs();
        }
        // Computed from the start and not from the last send, so a late pass catches up and the
        // average rate holds. With the defaults 30,720 sends are due per second, which makes 30
        // after the first millisecond.
        auto due = static_cast<std::uint64_t>(static_cast<double>(now - start) * sendsPerNs);
        for (; sends < due; ++sends) {
            auto& peer = peers[sends % peers.size()];
            std::memcpy(datagram.data() + stampOffset, &peer.sent, 8);
            // The time is taken last, right before the send, so that the latency includes as
            // little of this tool's work as possible.
            std::int64_t at = nowNs();
            std::memcpy(datagram.data() + stampOffset + 8, &at, 8);
            if (::send(peer.fd, datagram.data(), datagram.size(), MSG_DONTWAIT) < 0) {
                // A refused send uses up its turn, which keeps the schedule intact, but it does
                // not raise peer.sent and so is not counted as loss.
                ++sendFailures;
                continue;
            }
            ++peer.sent;
        }
        // The loop above rounds down, so the next send falls due when the product reaches sends +
        // 1. With the defaults and nothing sent yet that is about 32,552 ns after start.
        auto nextDue = start + static_cast<std::int64_t>(static_cast<double>(sends + 1) / sendsPerNs);
        // A schedule already behind gives a timeout of 0, so arrivals are still collected between
        // bursts. The limit of 5 ms lets the loop notice the window's edges in time at low rates.
        receive(std::clamp<std::int64_t>(nextDue - nowNs(), 0, 5'000'000));
        now = nowNs();
    }
    const std::int64_t windowEnd = nowNs();
    const cpuTimes cpuAfter = relaysCpu(fleet);
    const std::int64_t ownAfter = ownCpuNs();
    // Sampled while the sessions are still in place.
    auto full = residentMemory(fleet, memoryKind::resident), peak = residentMemory(fleet, memoryKind::peak);
    auto fullShare = residentMemory(fleet, memoryKind::proportional);

    // What is still on the way arrives before loss is counted.
    measuring = false;
    // Drains for 300 ms in waits of at most 10 ms. With measuring off, these arrivals count
    // towards received but not towards the window's rate or latencies.
    for (std::int64_t until = nowNs() + 300'000'000; nowNs() < until;) receive(10'000'000);
    std::uint64_t sent = 0, received = 0;
    for (auto& peer : peers) {
        sent += peer.sent;
        received += peer.received;
    }

    double seconds = static_cast<double>(windowEnd - windowStart) / 1e9;
    double cpu = static_cast<double>(cpuAfter.schedstatNs - cpuBefore.schedstatNs);
    double statCpu = static_cast<double>(cpuAfter.statNs - cpuBefore.statNs);
    double perDatagram = deliveredInWindow ? cpu / static_cast<double>(deliveredInWindow) : 0;
    // CPU time over elapsed time: 2 s of CPU in a window of 20 s is 0.1 of a core. Over 64
    // instances that is 0.0015625 each, or 640 instances per core.
    double coreShare = cpu / static_cast<double>(windowEnd - windowStart);
    double perInstance = coreShare / o.instances;
    // The min keeps the unsigned difference from wrapping if more arrived than was sent. With 1000
    // sent and 998 received the loss is 0.2%.
    double lossPercent = sent ? 100.0 * static_cast<double>(sent - std::min(sent, received)) / static_cast<double>(sent) : 0;
    // percentile() divides by 1000, and since these values are nanoseconds the results are
    // microseconds: 45,000 becomes 45.0.
    double p50 = percentile(latencies, 0.5), p99 = percentile(latencies, 0.99);

    printMemory("resident memory, full:", full, fleet.pids.size());
    printMemory("peak resident (VmHWM):", peak, fleet.pids.size());
    printMemory("proportional (Pss), full:", fullShare, fleet.pids.size());
    std::printf("load                       %d instances x %d sessions, %.0f datagrams/s of %zu bytes per peer, "
                "%.0f datagrams/s in all\n",
                o.instances, o.sessions, o.rate, o.size, o.rate * static_cast<double>(peers.size()));
    std::printf("forwarded                  %.0f datagrams/s over %.1f s, loss %.4f %% (%llu sent, %llu received, "
                "%llu sends refused)\n",
                static_cast<double>(deliveredInWindow) / seconds, seconds, lossPercent,
                static_cast<unsigned long long>(sent), static_cast<unsigned long long>(received),
                static_cast<unsigned long long>(sendFailures));
    std::printf("latency                    one way p50 %.1f us, p99 %.1f us\n", p50, p99);
    std::printf("relay CPU                  %.0f ns per forwarded datagram; all relays %.1f %% of one core, "
                "%.3f %% per instance\n",
                perDatagram, 100 * coreShare, 100 * perInstance);
    std::printf("                           (utime + stime: %.0f ns per datagram, %.1f %% of one core)\n",
                deliveredInWindow ? statCpu / static_cast<double>(deliveredInWindow) : 0,
                100 * statCpu / static_cast<double>(windowEnd - windowStart));
    std::printf("instances per core         %.0f at this load (one core / CPU per instance)\n",
                perInstance > 0 ? 1 / perInstance : 0);
    std::printf("load tool CPU              %.1f %% of one core\n",
                100 * static_cast<double>(ownAfter - ownBefore) / static_cast<double>(windowEnd - windowStart));
    // The same results on one line of key=value pairs for scripts. The memory fields are medians
    // per process, except hwm_kib, which is the highest peak of any process.
    std::printf("RESULT instances=%d sessions=%d dgps=%.0f loss_pct=%.4f cpu_ns_per_dg=%.0f relays_cpu=%.4f "
                "per_instance_cpu=%.6f stat_cpu_ns_per_dg=%.0f idle_kib=%ld full_kib=%ld hwm_kib=%ld idle_pss_kib=%ld "
                "full_pss_kib=%ld p50_us=%.1f p99_us=%.1f\n",
                o.instances, o.sessions, static_cast<double>(deliveredInWindow) / seconds, lossPercent, perDatagram,
                coreShare, perInstance,
                deliveredInWindow ? statCpu / static_cast<double>(deliveredInWindow) : 0, idle.medianKiB,
                full.medianKiB, peak.maxKiB, idleShare.medianKiB, fullShare.medianKiB, p50, p99);
    for (auto& peer : peers) ::close(peer.fd);
    ::close(poller);
    return 0;
}

}  // namespace
}  // namespace quon::bench

int main(int argc, char** argv) {
    // Parsing happens inside the callback too, so reportFailures covers it as well as the run.
    return quon::bench::reportFailures([&] { return quon::bench::run(quon::bench::parseOptions(argc, argv)); });
}
