// quon-loadgen: drives host/guest pairs through a running relay (or through
// the bare forwarder) over loopback and reports what came through.
//
// Every datagram carries a sequence number and its send time, so one-way
// latency is measured on this process's own monotonic clock. All sockets are
// non-blocking and served in batches from one thread: sends as one buffer that
// the kernel cuts into datagrams (UDP segmentation offload; sendmmsg where the
// kernel lacks it), receives with recvmmsg. The target still sees every
// datagram on its own, while this tool pays far less per datagram than the
// target does for its one receive and one send.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/measuring.h"

namespace quon {
namespace {

using bench::nowNs;
using bench::nsPerSecond;
using bench::ownCpuNs;
using bench::percentile;

// Upper limit for one recvmmsg, sendmmsg or segmented send, and for what a fixed-rate direction
// may catch up in one pass.
constexpr std::size_t batchSize = 64;
// The marker takes bytes 0 to 7, the sequence number 8 to 15 and the send time 16 to 23; stamp and
// the receive loop in run must agree on these offsets.
constexpr std::size_t headerSize = 24;  // marker, sequence number, send time
constexpr std::size_t maxDatagram = 2048;
// Being noreturn lets request end in a call to it without returning a string.
[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "quon-loadgen: %s\n", why.c_str());
    std::exit(2);
}

struct options {
    std::int64_t port = 0;
    bool ipv6 = false;
    bool bare = false;
    int pairs = 1;
    std::size_t size = 64;
    int window = 32;          // per direction of each pair, closed loop
    double rate = 0;          // datagrams/s over all directions; 0: closed loop
    double warmup = 1.0;      // seconds, not counted
    double duration = 5.0;    // seconds measured
    long serverPid = 0;
    bool pickPort = false;
    bool segmentation = true;
};

void usage() {
    std::fputs(
        "usage: quon-loadgen --port P [--ipv6] [--bare] [--pairs N] [--size BYTES]\n"
        "                    [--window W | --rate DATAGRAMS_PER_S] [--warmup S] [--duration S]\n"
        "                    [--server-pid PID] [--no-gso]\n"
        "       quon-loadgen --pick-port\n"
        "  --bare      the target is quon-bare-forwarder: one pair, no host/join requests\n"
        "  --window    datagrams in flight per direction of each pair (closed loop, default 32);\n"
        "              keep 2 x pairs x window within the target's receive buffer (about 250\n"
        "              small datagrams by default), or the excess is lost there\n"
        "  --rate      fixed total send rate instead of a window\n"
        "  --server-pid  read the target's CPU time and memory from /proc\n"
        "  --no-gso    send with sendmmsg instead of one segmented buffer per batch\n",
        stderr);
    std::exit(2);
}

// Refuses text without a number, trailing characters as in "12x", infinities, NaN and negatives.
// Callers that need an integer cast the result, so "1.9" becomes 1.
double parseNumber(std::string_view name, const char* text) {
    char* end = nullptr;
    double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(value) || value < 0) die("bad value for " + std::string{name});
    return value;
}

options parseOptions(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Advances the shared index i, so the loop does not take the value for an option. An
        // option at the very end without its value ends in usage, which exits.
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (arg == "--port") o.port = static_cast<std::int64_t>(parseNumber(arg, next()));
        else if (arg == "--ipv6") o.ipv6 = true;
        else if (arg == "--ipv4") o.ipv6 = false;
        else if (arg == "--bare") o.bare = true;
        else if (arg == "--pairs") o.pairs = static_cast<int>(parseNumber(arg, next()));
        else if (arg == "--size") o.size = static_cast<std::size_t>(parseNumber(arg, next()));
        else if (arg == "--window") o.window = static_cast<int>(parseNumber(arg, next()));
        else if (arg == "--rate") o.rate = parseNumber(arg, next());
        else if (arg == "--warmup") o.warmup = parseNumber(arg, next());
        else if (arg == "--duration") o.duration = parseNumber(arg, next());
        else if (arg == "--server-pid") o.serverPid = static_cast<long>(parseNumber(arg, next()));
        else if (arg == "--pick-port") o.pickPort = true;
        else if (arg == "--no-gso") o.segmentation = false;
        else usage();
    }
    // Picking a port needs no target, so this returns before the checks that would demand --port.
    if (o.pickPort) return o;
    if (o.port < 1 || o.port > 65535) usage();
    if (o.pairs < 1 || o.pairs > 64) die("--pairs must be 1 to 64");
    if (o.bare && o.pairs != 1) die("the bare forwarder pairs exactly two addresses: --pairs 1");
    // The lower bound leaves room for the header that stamp writes; the upper one is the size of a
    // slot in batchBuffers, which run fills with o.size bytes.
    if (o.size < headerSize || o.size > maxDatagram) die("--size must be 24 to 2048");
    // With a window of 0 the closed loop would never find a datagram due.
    if (o.window < 1) die("--window must be at least 1");
    if (o.duration <= 0 || o.duration > 600 || o.warmup > 60) die("--duration must be above 0 and at most 600");
    return o;
}

// A free UDP port on both families, for a server about to be started.
int pickPort() {
    int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) die(std::string{"socket: "} + std::strerror(errno));
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    // Zero initialisation leaves the port at 0, which makes bind choose a free one; getsockname
    // then reads back which it was.
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) die(std::string{"bind: "} + std::strerror(errno));
    socklen_t length = sizeof any;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &length);
    std::printf("%d\n", ntohs(any.sin6_port));
    ::close(fd);
    return 0;
}

// One UDP socket of a peer, connected to the target.
struct endpoint {
    int fd = -1;
    // Totals for the whole run, warmup included. A direction's traffic is judged by the sender's
    // sent against the other endpoint's received.
    std::uint64_t sent = 0, received = 0;
    // Moves on only by what the kernel accepted, so a blocked or partial send leaves no gap in the
    // numbers.
    std::uint64_t nextSequence = 0;
    std::int64_t lastProgress = 0;  // last receive on the partner, for stall detection
    std::uint64_t abandoned = 0;    // in-flight datagrams written off after a stall
    std::uint64_t skipped = 0;      // sends of a fixed rate given up after a hold-up
};

// Connecting fixes the destination, so later sends need no address, and lets the kernel report a
// refused port as an error on the socket. Each endpoint gets its own source port, which is how the
// target tells the peers apart.
int openEndpoint(const options& o) {
    int fd = ::socket(o.ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) die(std::string{"socket: "} + std::strerror(errno));
    // Asks for 4 MiB each way, so that bursts wait in the socket instead of being lost at this
    // end. The kernel may grant less, and the run goes on with what it gives.
    int buffer = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    int rc;
    if (o.ipv6) {
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_addr = in6addr_loopback;
        to.sin6_port = htons(static_cast<std::uint16_t>(o.port));
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } else {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<std::uint16_t>(o.port));
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    if (rc != 0) die(std::string{"connect: "} + std::strerror(errno));
    return fd;
}

void sendText(int fd, std::string_view text) {
    if (::send(fd, text.data(), text.size(), 0) < 0) die(std::string{"send: "} + std::strerror(errno));
}

// Waits up to a second for one datagram; empty when none came.
std::optional<std::string> receiveOne(int fd) {
    // The socket is non-blocking, so poll does the waiting. A socket error also wakes it; recv
    // then fails and the caller sees the same as for no answer.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) return std::nullopt;
    char buffer[maxDatagram];
    auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
}

// UDP may lose the request or its answer, so it is sent up to three times with up to a second of
// waiting each, about 3 s before giving up.
std::string request(int fd, std::string_view text) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        sendText(fd, text);
        if (auto answer = receiveOne(fd)) return *answer;
    }
    die("no answer to \"" + std::string{text} + "\" from port; is the target running?");
}

// Datagrams start with 'Q' and carry no space before their binary fields'
// end, so the relay never takes them for a request.
void stamp(char* datagram, std::uint64_t sequence, std::int64_t sentAt) {
    // Native byte order will do, since this same process reads the send time back. The bytes
    // before offset 8 keep the marker and filler set up by run.
    std::memcpy(datagram + 8, &sequence, 8);
    std::memcpy(datagram + 16, &sentAt, 8);
}

// Both peers of each pair send one datagram to the other and wait for it: on
// the bare forwarder this is what pairs the two addresses.
void exchangeGreetings(const endpoint& host, const endpoint& guest) {
    // The host must go first: the bare forwarder takes the first source as one side and drops that
    // datagram, then learns the second side from the guest's greeting and passes it on.
    sendText(host.fd, "Qhello from host");
    sendText(guest.fd, "Qhello from guest");
    auto atHost = receiveOne(host.fd);
    if (!atHost || *atHost != "Qhello from guest") die("the guest's greeting did not reach the host");
    // The guest's greeting has arrived, so the target now knows both addresses and this second one
    // can get through even if the first was dropped.
    sendText(host.fd, "Qhello from host");
    auto atGuest = receiveOne(guest.fd);
    if (!atGuest || *atGuest != "Qhello from host") die("the host's greeting did not reach the guest");
    // The relay, unlike the bare forwarder, also passed on the host's first greeting.
    char spare[maxDatagram];
    for (int fd : {host.fd, guest.fd})
        while (::recv(fd, spare, sizeof spare, MSG_DONTWAIT) >= 0) {
        }
}

// The -1 defaults mean "not sampled" and reach the RESULT line as they are when no --server-pid
// was given.
struct processSample {
    std::int64_t cpuNs = -1;
    long rssKiB = -1, hwmKiB = -1;
};

processSample sampleProcess(long pid) {
    processSample sample;
    if (pid <= 0) return sample;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or parentheses, so only
    // the last ')' marks where the plain fields begin; two characters further on is the state
    // field.
    auto close = text.rfind(')');
    if (close == std::string::npos) die("cannot read /proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // Fields after the command name start at 3 (state); utime and stime are 14 and 15.
    for (int index = 3; index <= 15 && (fields >> field); ++index) {
        if (index == 14) utime = std::atoll(field.c_str());
        if (index == 15) stime = std::atoll(field.c_str());
    }
    long ticks = sysconf(_SC_CLK_TCK);
    // Turns clock ticks into nanoseconds: at 100 ticks per second a tick is 10,000,000 ns, so 150
    // user and 50 system ticks give 2 s. CPU time is therefore no finer than one tick, which
    // matters for short runs.
    sample.cpuNs = (utime + stime) * (nsPerSecond / ticks);

    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // rfind with position 0 tests for a prefix only. atol skips the blanks after the
        // six-character label and stops at the unit.
        if (line.rfind("VmRSS:", 0) == 0) sample.rssKiB = std::atol(line.c_str() + 6);
        if (line.rfind("VmHWM:", 0) == 0) sample.hwmKiB = std::atol(line.c_str() + 6);
    }
    return sample;
}

// The headers point into chunks and the chunks into bytes, so an instance has to stay where it was
// built: a copy's headers would still refer to the original.
struct batchBuffers {
    std::array<mmsghdr, batchSize> headers{};
    std::array<iovec, batchSize> chunks{};
    std::vector<char> bytes = std::vector<char>(batchSize * maxDatagram);

    batchBuffers() {
        for (std::size_t i = 0; i < batchSize; ++i) {
            // Each slot starts at its full length, as receiving needs; run shortens the slots of
            // the sending instance to the payload size.
            chunks[i] = {bytes.data() + i * maxDatagram, maxDatagram};
            headers[i].msg_hdr.msg_iov = &chunks[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
    }
    char* datagram(std::size_t i) { return bytes.data() + i * maxDatagram; }
};

// Sets up the pairs, then repeats passes of receive, send and wait until the measured time is
// over, lets stragglers arrive and prints the results. The warmup runs through the same loop and
// differs only in that its datagrams are left out of rate and latency.
int run(const options& o) {
    std::vector<endpoint> hosts(static_cast<std::size_t>(o.pairs)), guests(static_cast<std::size_t>(o.pairs));
    for (int p = 0; p < o.pairs; ++p) {
        auto& host = hosts[static_cast<std::size_t>(p)];
        auto& guest = guests[static_cast<std::size_t>(p)];
        host.fd = openEndpoint(o);
        guest.fd = openEndpoint(o);
        // The relay needs a session first: the host's request returns a six-character code, and
        // the guest must join with it and get START before payloads are exchanged.
        if (!o.bare) {
            auto code = request(host.fd, "host");
            if (code.size() != 6) die("host was answered \"" + code + "\"");
            auto answer = request(guest.fd, "join " + code);
            if (answer != "START") die("join was answered \"" + answer + "\"");
        }
        exchangeGreetings(host, guest);
    }

    // Sender i sends to receiver i: hosts to guests and guests to hosts.
    std::vector<endpoint*> senders, receivers;
    // Each pair gives two directions, so 2 pairs fill 4 entries. Index d must name the same
    // direction in both vectors, and each endpoint appears once in each.
    for (std::size_t p = 0; p < hosts.size(); ++p) {
        senders.push_back(&hosts[p]);
        receivers.push_back(&guests[p]);
        senders.push_back(&guests[p]);
        receivers.push_back(&hosts[p]);
    }
    auto directions = senders.size();

    batchBuffers out, in;
    // The payload is prepared once; afterwards only bytes 8 to 23 of a datagram change from send
    // to send.
    for (std::size_t i = 0; i < batchSize; ++i) {
        std::memset(out.datagram(i), 'x', o.size);
        out.datagram(i)[0] = 'Q';
        out.chunks[i].iov_len = o.size;
    }
    // The same datagrams back to back, for segmented sends.
    const std::size_t trainLength = std::min<std::size_t>(batchSize, 65000 / o.size);
    // Capped at 64 datagrams and 65000 bytes: 64-byte payloads give a train of 64, while 1400-byte
    // ones give 65000 / 1400 = 46.
    std::vector<char> train(trainLength * o.size, 'x');
    for (std::size_t i = 0; i < trainLength; ++i) train[i * o.size] = 'Q';
    bool segmented = o.segmentation;
    if (segmented) {
        // The kernel cuts each send at this length, so it must equal the spacing in the train. If
        // a single socket refuses the option, all directions fall back to sendmmsg.
        int segment = static_cast<int>(o.size);
        for (auto* e : senders)
            if (::setsockopt(e->fd, SOL_UDP, UDP_SEGMENT, &segment, sizeof segment) != 0) segmented = false;
    }

    std::vector<std::uint32_t> latencies;
    // Room for about a million samples up front, so the vector does not have to grow, and hold up
    // the loop, early in the measurement.
    latencies.reserve(1 << 20);

    const std::int64_t start = nowNs();
    const auto warmupNs = static_cast<std::int64_t>(o.warmup * 1e9);
    const auto measureNs = static_cast<std::int64_t>(o.duration * 1e9);
    const std::int64_t measureFrom = start + warmupNs, measureUntil = measureFrom + measureNs;
    const std::int64_t stallNs = 50'000'000;
    // A total rate of 100000/s over 2 pairs is 25000/s for each of the 4 directions. In closed
    // loop it is 0 and must not be divided by; nextSendAt is called only at a fixed rate.
    const double ratePerDirection = o.rate / static_cast<double>(directions);

    bool measuring = false;
    std::uint64_t deliveredInWindow = 0;
    processSample serverBefore = sampleProcess(o.serverPid), serverAfter;
    // Kept apart because serverBefore is sampled again when the window opens, while the report
    // also shows memory from before the load.
    processSample serverIdle = serverBefore;
    std::int64_t ownCpuBefore = 0, ownCpuAfter = 0;
    std::int64_t windowStart = 0, windowEnd = 0;
    std::uint64_t sendBlocked = 0;
    // Left at 0, the first datagrams in flight would look stalled at once and be written off.
    for (auto* e : receivers) e->lastProgress = start;

    std::vector<pollfd> waits;
    // The senders include each host and guest, so this one list also wakes the loop for arrivals
    // at the receivers.
    for (auto* e : senders) waits.push_back({e->fd, POLLIN, 0});

    // Closed loop: send once a quarter of a window has come back.
    const std::uint64_t refill = o.rate > 0 ? 1 : static_cast<std::uint64_t>(std::max(1, o.window / 4));
    std::uint64_t totalReceived = 0;
    // Fixed rate: when the next datagram of any direction is due.
    auto nextSendAt = [&](std::int64_t at) {
        // Looks ahead 1 ms at most, so the main loop comes round regularly even at very low rates.
        std::int64_t next = at + 1'000'000;
        // The next datagram's number over the rate gives its time: with 9 sent and none skipped at
        // 25000/s, the tenth is due 400 us after the start, just when the send step's target
        // reaches 10.
        for (auto* e : senders) {
            auto due = start + static_cast<std::int64_t>(static_cast<double>(e->sent + e->skipped + 1) * 1e9 / ratePerDirection);
            next = std::min(next, due);
        }
        return next;
    };
    // Sleeps of a few microseconds, not the default 50 of slack.
    ::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);

    std::int64_t now = start;
    while (now < measureUntil) {
        // Server CPU, own CPU and the clock are read together as the window opens, so the warmup's
        // cost stays out of the per-datagram figures.
        if (!measuring && now >= measureFrom) {
            measuring = true;
            serverBefore = sampleProcess(o.serverPid);
            ownCpuBefore = ownCpuNs();
            windowStart = nowNs();
        }
        bool progress = false;
        std::uint64_t receivedNow = 0;

        // Receiving comes before sending, so places freed in the window can be filled again in the
        // same pass.
        for (std::size_t d = 0; d < directions; ++d) {
            endpoint& receiver = *receivers[d];
            for (;;) {
                int n = ::recvmmsg(receiver.fd, in.headers.data(), batchSize, MSG_DONTWAIT, nullptr);
                if (n <= 0) break;
                // One clock reading serves the whole batch, so the time a datagram waited in the
                // socket for this call is part of its latency.
                std::int64_t arrived = nowNs();
                for (int i = 0; i < n; ++i) {
                    auto& message = in.headers[static_cast<std::size_t>(i)];
                    // Too short to hold a send time. A leftover greeting, 16 or 17 bytes long, is
                    // dropped here and so never counts as received.
                    if (message.msg_len < headerSize) continue;
                    std::int64_t sentAt;
                    std::memcpy(&sentAt, in.datagram(static_cast<std::size_t>(i)) + 16, 8);
                    ++receiver.received;
                    ++receivedNow;
                    if (measuring) {
                        ++deliveredInWindow;
                        auto latency = arrived - sentAt;
                        // Nanoseconds in 32 bits reach about 4.29 s; longer delays are recorded as
                        // that maximum instead of wrapping to a small value.
                        latencies.push_back(static_cast<std::uint32_t>(std::clamp<std::int64_t>(latency, 0, UINT32_MAX)));
                    }
                }
                // Belongs to the endpoint that received; the stall check for this direction reads
                // it through receivers[d].
                receiver.lastProgress = arrived;
                progress = true;
                // A short batch means the queue was emptied, which saves a further call; a full
                // one may have left more behind.
                if (static_cast<std::size_t>(n) < batchSize) break;
            }
        }

        // Taken once for all directions and written into their datagrams as send time, so the wait
        // behind earlier directions' sends counts as latency.
        now = nowNs();
        for (std::size_t d = 0; d < directions; ++d) {
            endpoint& sender = *senders[d];
            endpoint& receiver = *receivers[d];
            std::uint64_t due;
            if (o.rate > 0) {
                auto target = static_cast<std::uint64_t>(ratePerDirection * static_cast<double>(now - start) / 1e9);
                // Comparing first keeps the unsigned subtraction from wrapping when a direction is
                // ahead of its schedule.
                due = target > sender.sent + sender.skipped ? target - sender.sent - sender.skipped : 0;
                // With 200 due, 136 are added to skipped and 64 remain to be sent. The skipped
                // ones count as dealt with, so they do not fall due again in the next pass.
                if (due > batchSize) {
                    // This process was held up: catching up in one burst would
                    // overflow the target's queue and measure that instead.
                    sender.skipped += due - batchSize;
                    due = batchSize;
                }
            } else {
                auto inFlight = static_cast<std::int64_t>(sender.sent - sender.abandoned) -
                                static_cast<std::int64_t>(receiver.received);
                // Example: 100 sent, 10 written off and 95 received gives -5, so five of those
                // written off did arrive. Abandoned drops to 5 and the balance is 0 again.
                if (inFlight < 0) {  // written off too early: they came after all
                    sender.abandoned -= std::min<std::uint64_t>(sender.abandoned, static_cast<std::uint64_t>(-inFlight));
                    inFlight = 0;
                }
                if (inFlight > 0 && now - receiver.lastProgress > stallNs) {
                    // Lost on the way: stop waiting for them.
                    sender.abandoned += static_cast<std::uint64_t>(inFlight);
                    inFlight = 0;
                    // Restarts the stall time; otherwise the datagrams sent next would be written
                    // off in the following pass, before they had a chance to arrive.
                    receiver.lastProgress = now;
                }
                // With a window of 32 the refill is 8: at 27 in flight the 5 free places wait, at
                // 24 the 8 are sent. With nothing in flight no arrival could free more, so
                // whatever is due goes out.
                due = inFlight < o.window ? static_cast<std::uint64_t>(o.window - inFlight) : 0;
                // Top up in batches, not one datagram per arrival.
                if (due < refill && inFlight > 0) due = 0;
            }
            if (due == 0) continue;
            int n;
            if (segmented) {
                auto count = static_cast<std::size_t>(std::min<std::uint64_t>(due, trainLength));
                for (std::size_t i = 0; i < count; ++i) stamp(train.data() + i * o.size, sender.nextSequence + i, now);
                // A segmented send succeeds or fails as one buffer, so success means all count
                // datagrams went.
                n = ::send(sender.fd, train.data(), count * o.size, MSG_DONTWAIT) < 0 ? -1 : static_cast<int>(count);
            } else {
                auto count = static_cast<unsigned>(std::min<std::uint64_t>(due, batchSize));
                for (unsigned i = 0; i < count; ++i) stamp(out.datagram(i), sender.nextSequence + i, now);
                // May accept fewer than count; the rest keep their sequence numbers and are
                // stamped again with a new time when they are next due.
                n = ::sendmmsg(sender.fd, out.headers.data(), count, MSG_DONTWAIT);
            }
            if (n < 0) {
                // The kernel's buffers are full. Nothing is counted as sent, so the next pass
                // works out afresh what is due.
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
                    ++sendBlocked;
                    continue;
                }
                if (errno == ECONNREFUSED) continue;  // a port-unreachable report: the target went away
                die(std::string{"send: "} + std::strerror(errno));
            }
            sender.sent += static_cast<std::uint64_t>(n);
            sender.nextSequence += static_cast<std::uint64_t>(n);
            progress = true;
        }

        now = nowNs();
        totalReceived += receivedNow;
        if (o.rate > 0) {
            // Sleeps only after a pass that moved nothing. The upper limit of 1 ms also keeps the
            // value valid as a timespec's nanoseconds.
            if (!progress) {
                // Until a datagram comes or the next send is due.
                auto wait = std::clamp<std::int64_t>(nextSendAt(now) - now, 0, 1'000'000);
                timespec timeout{0, static_cast<long>(wait)};
                ::ppoll(waits.data(), waits.size(), &timeout, nullptr);
            }
        } else if (receivedNow < refill) {
            // Each receive and send costs a system call whatever it carries:
            // let about a refill's worth of datagrams come back before the
            // next pass, so that the calls carry several.
            double perDatagram = totalReceived > 1000 ? static_cast<double>(now - start) / static_cast<double>(totalReceived)
                                                      : 5000.0;
            // Time for the missing datagrams to arrive at the average pace since the start: with a
            // refill of 8, 2 received and the initial guess of 5000 ns each, 6 x 5000 ns = 30 us.
            auto wait = static_cast<std::int64_t>(perDatagram * static_cast<double>(refill - receivedNow));
            // After an idle pass the wait ends with the first arrival, so a slow target is not
            // answered late. The 1 us minimum keeps the loop from spinning.
            if (!progress) {
                timespec timeout{0, static_cast<long>(std::clamp<std::int64_t>(wait, 1000, 1'000'000))};
                ::ppoll(waits.data(), waits.size(), &timeout, nullptr);
            } else if (wait >= 2000) {
                // Unlike ppoll, this sleep is not cut short by an arrival, so several datagrams
                // can gather for the next recvmmsg. Waits under 2 us are skipped altogether.
                timespec pause{0, static_cast<long>(std::min<std::int64_t>(wait, 500'000))};
                ::nanosleep(&pause, nullptr);
            }
        }
        now = nowNs();
    }
    // The closing samples come before the drain below, so neither its time nor its CPU use enters
    // the window's figures.
    windowEnd = nowNs();
    serverAfter = sampleProcess(o.serverPid);
    ownCpuAfter = ownCpuNs();

    // Let what is still in flight arrive before loss is counted.
    const std::int64_t drainUntil = nowNs() + 200'000'000;
    while (nowNs() < drainUntil) {
        bool any = false;
        for (auto* receiver : receivers) {
            int n = ::recvmmsg(receiver->fd, in.headers.data(), batchSize, MSG_DONTWAIT, nullptr);
            if (n > 0) {
                // Adds to the receive total alone: these datagrams improve the loss figure but
                // count for neither rate nor latency.
                receiver->received += static_cast<std::uint64_t>(n);
                any = true;
            }
        }
        if (!any) ::poll(waits.data(), waits.size(), 10);
    }

    std::uint64_t sent = 0, received = 0, skipped = 0;
    // These sums cover the whole run from the first pass, so loss includes the warmup, while the
    // rate and latency describe the window only.
    for (std::size_t d = 0; d < directions; ++d) {
        sent += senders[d]->sent;
        received += receivers[d]->received;
        skipped += senders[d]->skipped;
    }
    // Uses the measured length rather than --duration, since the loop ends only between passes and
    // may run slightly over.
    double seconds = static_cast<double>(windowEnd - windowStart) / 1e9;
    double perSecond = static_cast<double>(deliveredInWindow) / seconds;
    // For 100000 sent and 99990 received this gives 0.01 %. Taking the smaller count keeps the
    // unsigned difference from wrapping if more arrived than were sent.
    double loss = sent == 0 ? 0 : 100.0 * static_cast<double>(sent - std::min(sent, received)) / static_cast<double>(sent);
    double p50 = percentile(latencies, 0.50), p99 = percentile(latencies, 0.99), p999 = percentile(latencies, 0.999);
    double ownCpu = static_cast<double>(ownCpuAfter - ownCpuBefore) / static_cast<double>(windowEnd - windowStart);

    std::printf("target        %s on %s port %lld, %d pair(s), %zu-byte payloads, %s\n",
                o.bare ? "bare forwarder" : "relay", o.ipv6 ? "::1" : "127.0.0.1", static_cast<long long>(o.port),
                o.pairs, o.size,
                o.rate > 0 ? ("fixed rate " + std::to_string(static_cast<long long>(o.rate)) + "/s").c_str()
                           : ("closed loop, window " + std::to_string(o.window) + " per direction").c_str());
    std::printf("forwarded     %.0f datagrams/s over %.2f s (%llu datagrams)\n", perSecond, seconds,
                static_cast<unsigned long long>(deliveredInWindow));
    std::printf("loss          %.4f %% (%llu sent, %llu received)\n", loss, static_cast<unsigned long long>(sent),
                static_cast<unsigned long long>(received));
    std::printf("latency       p50 %.1f us, p99 %.1f us, p99.9 %.1f us (one way)\n", p50, p99, p999);
    std::printf("loadgen CPU   %.0f %% of one core, sending %s\n", 100 * ownCpu,
                segmented ? "segmented buffers" : "with sendmmsg");
    double serverNsPerDatagram = -1, serverCpu = -1;
    if (o.serverPid > 0) {
        auto cpuNs = static_cast<double>(serverAfter.cpuNs - serverBefore.cpuNs);
        // Example: 2 s of server CPU over 1,000,000 datagrams delivered in the window is 2000 ns
        // each. With none delivered, 0 stands in for the division.
        serverNsPerDatagram = deliveredInWindow == 0 ? 0 : cpuNs / static_cast<double>(deliveredInWindow);
        serverCpu = cpuNs / static_cast<double>(windowEnd - windowStart);
        std::printf("server CPU    %.0f ns per forwarded datagram, %.0f %% of one core\n", serverNsPerDatagram,
                    100 * serverCpu);
        std::printf("server RSS    %ld KiB before load, %ld KiB after, peak %ld KiB\n", serverIdle.rssKiB,
                    serverAfter.rssKiB, serverAfter.hwmKiB);
    }
    if (sendBlocked > 0) std::printf("send blocked  %llu times\n", static_cast<unsigned long long>(sendBlocked));
    if (skipped > 0)
        std::printf("behind rate   %llu sends given up after this process was held up\n",
                    static_cast<unsigned long long>(skipped));
    // Repeats the main figures as key=value pairs on one line; the server fields stay -1 when no
    // process was sampled.
    std::printf("RESULT dgps=%.0f loss_pct=%.4f p50_us=%.1f p99_us=%.1f p999_us=%.1f server_ns_per_dg=%.0f "
                "server_cpu=%.3f loadgen_cpu=%.3f rss_idle_kib=%ld rss_after_kib=%ld hwm_kib=%ld\n",
                perSecond, loss, p50, p99, p999, serverNsPerDatagram, serverCpu, ownCpu, serverIdle.rssKiB,
                serverAfter.rssKiB, serverAfter.hwmKiB);
    return 0;
}

}  // namespace
}  // namespace quon

int main(int argc, char** argv) {
    auto o = quon::parseOptions(argc, argv);
    if (o.pickPort) return quon::pickPort();
    return quon::run(o);
}
