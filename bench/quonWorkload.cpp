/*
 * Sets up a relay child process, an emulated link in front of it and two peers that meet through
 * them, then hands both peers to runPair and gathers the figures. The guest's traffic enters the
 * link and the host's goes straight to the relay, so the relay has to answer before the link and
 * the peers are made. An endpoint wraps one peer and serves it either with its own poll loop or
 * with the blocking receive. Failures travel as text, an empty string meaning success, and the
 * first one met during set-up ends the run.
 */
#include "bench/quonWorkload.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "quon/peer.h"
#include "quon/udpSocket.h"

namespace quon::bench {

namespace {

using namespace std::chrono;
using quon::client::peer;

// A quon-relay child on a free loopback port, killed when this goes.
class relayChild {
public:
    // Succeeds only once the child has answered a probe, so the port can be used as soon as this
    // returns true. On failure `why` holds the reason.
    bool start(const std::string& binary, std::string& why) {
        // mkdtemp replaces the six X's in place, so the string has to be writable and holds the
        // real path afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "quon-vs-enet-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            why = "mkdtemp failed";
            return false;
        }
        dir = pattern;
        // Another process may take the port between probing and binding: a few tries.
        for (int attempt = 0; attempt < 5; ++attempt) {
            {
                auto picked = quon::udpSocket::open(0, quon::socketMode::nonBlocking);
                if (!picked.ok()) {
                    why = picked.error().text;
                    return false;
                }
                port = static_cast<std::uint16_t>(picked.value().boundPort());
            }  // closed: the relay binds it
            auto probe = quon::udpSocket::open(0, quon::socketMode::nonBlocking);
            if (!probe.ok()) {
                why = probe.error().text;
                return false;
            }
            pid = ::fork();
            // The child leaves through _exit on failure, so it runs none of the parent's
            // destructors or exit handlers, which it got as copies in the fork.
            if (pid == 0) {
                if (::chdir(dir.c_str()) != 0) _exit(127);
                int devNull = ::open("/dev/null", O_WRONLY);
                ::dup2(devNull, 1);
                ::dup2(devNull, 2);
                std::string portText = std::to_string(port);
                ::execl(binary.c_str(), binary.c_str(), portText.c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
            if (answers(probe.value())) return true;
            // No answer, perhaps because the port was taken: the child is killed and reaped before
            // the next attempt picks another port and overwrites pid.
            stop();
        }
        why = "cannot start " + binary;
        return false;
    }
    // Can be called repeatedly: pid goes back to -1, and the guard matters because kill with -1
    // would signal every process this user may signal. waitpid reaps the child so that no zombie
    // stays.
    void stop() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    ~relayChild() {
        // The child goes first, since the directory about to be removed is its working directory.
        stop();
        std::error_code ignored;
        if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }

    std::uint16_t port = 0;

private:
    // The probe is sent again in each round, because one sent before the child has bound its port
    // is gone. With 100 rounds of 20 ms, a silent child is given up after about 2 seconds.
    bool answers(quon::udpSocket& s) {
        auto to = quon::peerAddress::fromIpText("127.0.0.1", port).value();
        std::array<char, 512> buffer;
        for (int attempt = 0; attempt < 100; ++attempt) {
            (void)s.sendTo("RPING up", to);
            pollfd fd{s.descriptor(), POLLIN, 0};
            if (::poll(&fd, 1, 20) <= 0) continue;
            auto got = s.tryReceive(buffer);
            if (got.ok() && got.value() && std::string_view(buffer.data(), got.value()->size).starts_with("RPONG"))
                return true;
        }
        return false;
    }

    pid_t pid = -1;
    std::string dir;
};

// Puts a steady_clock time on the scale of nowNs(), so that wait() can compare a peer's deadline
// with `until`. This needs steady_clock to read CLOCK_MONOTONIC, as it does on Linux.
std::int64_t ns(steady_clock::time_point t) {
    return duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

// One endpoint: its peer, served in the way the driver says.
struct quonEndpoint {
    // Not owned: runQuon holds the peer and has to outlive the endpoint's use of it.
    peer* p = nullptr;
    quonDriver driver = quonDriver::loop;

    // The workload stays far below sendBufferLimit: a refusal is a failure.
    bool trace = false;
    std::string traced;  // the bulk's course, while trace
    // 0 until the bulk is sent, which send() takes as nothing to trace yet.
    std::int64_t bulkSentAt = 0;
    bool bulkAcknowledged = false;

    // An empty queue on channel 1 is taken as the bulk having been acknowledged. That is
    // remembered, so later small messages add no lines and skip the statistics.
    void traceLine() {
        auto s = p->statistics();
        if (s.channels.size() > 1 && s.channels[1].queuedMessages == 0) {
            bulkAcknowledged = true;
            return;
        }
        char line[200];
        std::snprintf(line, sizeof line,
                      "\n  trace %6.1f ms: window %7llu B, in flight %7zu B, pacer %8.0f B/s, srtt %5.1f ms, "
                      "retransmissions %llu",
                      static_cast<double>(nowNs() - bulkSentAt) / 1e6,
                      static_cast<unsigned long long>(s.congestionWindow), s.bytesInFlight, s.sendRate,
                      static_cast<double>(s.smoothedRoundTrip.count()) / 1000,
                      static_cast<unsigned long long>(s.retransmissions));
        traced += line;
    }

    std::string send(std::size_t channel, std::string_view bytes) {
        // Stamped before the bulk is handed over, so the trace's times include the send call
        // itself.
        if (trace && channel == 1) bulkSentAt = nowNs();
        if (trace && channel == 0 && bulkSentAt > 0 && !bulkAcknowledged) traceLine();
        if (auto error = p->send(channel, bytes)) return "send on channel " + std::to_string(channel) + ": " + error->text;
        return {};
    }

    // Waits until about `until` at the latest and passes each message that came to `deliver`. It
    // may return early with nothing delivered, so the caller has to check the time and call again.
    template <class onMessage>
    std::string wait(std::int64_t until, onMessage deliver) {
        if (driver == quonDriver::blocking) {
            std::int64_t left = until - nowNs();
            // Rounded up to whole milliseconds: 1,500,000 ns left gives 2 ms. Rounding down would
            // turn the last fraction of a millisecond into a timeout of 0 and make the caller
            // spin.
            auto timeout = milliseconds(left > 0 ? (left + 999'999) / 1'000'000 : 0);
            for (int round = 0; round < 1000; ++round) {
                // Only the first round may block; the others take what is already there, up to
                // 1000 messages in a call.
                auto got = p->receiveMessage(round == 0 ? timeout : milliseconds(0));
                if (!got.ok()) return got.error().text;
                if (!got.value()) break;
                deliver(got.value()->channel, got.value()->data);
            }
            return {};
        }
        // The peer's own deadline can come before `until`, and sleeping past it would hold up its
        // timed work, which pump() below gets to do.
        std::int64_t wake = std::min(until, ns(p->nextDeadline()));
        // A deadline already past becomes 0, since ppoll refuses a negative time.
        std::int64_t left = std::max<std::int64_t>(0, wake - nowNs());
        pollfd fd{p->descriptor(), POLLIN, 0};
        timespec span{static_cast<time_t>(left / nsPerSecond), static_cast<long>(left % nsPerSecond)};
        (void)::ppoll(&fd, 1, &span, nullptr);
        // Runs whether ppoll saw a datagram or timed out, as a timeout may mean that the peer's
        // deadline has come.
        if (auto error = p->pump()) return "pump: " + error->text;
        // The bound gives control back to the caller even if events keep coming. Kinds of event
        // not named below are dropped.
        for (int round = 0; round < 100000; ++round) {
            auto event = p->nextEvent();
            if (!event) break;
            if (auto* data = std::get_if<quon::client::dataEvent>(&*event)) {
                deliver(data->channel, data->data);
            } else if (auto* failed = std::get_if<quon::client::failedEvent>(&*event)) {
                return "session failed: " + failed->why.text;
            } else if (std::holds_alternative<quon::client::partnerLeftEvent>(*event)) {
                return "partner left";
            }
        }
        return {};
    }
};

std::string transportFigures(const char* name, const quon::client::transportStats& s, quon::client::pathKind path) {
    char line[512];
    std::snprintf(line, sizeof line,
                  "%s (%s path): srtt %.1f ms (variation %.1f), min %.1f ms, loss %.3f, packets sent %llu, "
                  "received %llu, lost %llu, retransmissions %llu, cwnd %llu B, pacer %.0f B/s, in flight %zu B",
                  name, path == quon::client::pathKind::relay ? "relay" : "DIRECT",
                  static_cast<double>(s.smoothedRoundTrip.count()) / 1000,
                  static_cast<double>(s.roundTripVariation.count()) / 1000,
                  static_cast<double>(s.minRoundTrip.count()) / 1000, s.lossRate,
                  static_cast<unsigned long long>(s.packetsSent), static_cast<unsigned long long>(s.packetsReceived),
                  static_cast<unsigned long long>(s.packetsLost), static_cast<unsigned long long>(s.retransmissions),
                  static_cast<unsigned long long>(s.congestionWindow), s.sendRate, s.bytesInFlight);
    std::string text = line;
    // `line` is reused for each channel, which works because its text has already been copied.
    // Only channels 0 and 1 are reported.
    for (std::size_t c = 0; c < s.channels.size() && c < 2; ++c) {
        std::snprintf(line, sizeof line, "; channel %zu: %llu sent, %llu received, %llu retransmitted", c,
                      static_cast<unsigned long long>(s.channels[c].messagesSent),
                      static_cast<unsigned long long>(s.channels[c].messagesReceived),
                      static_cast<unsigned long long>(s.channels[c].retransmissions));
        text += line;
    }
    return text;
}

}  // namespace

// Locals go in reverse order, so the peers are destroyed before the link they use, and the relay
// child goes last.
workloadResult runQuon(const linkShape& shape, const workloadPlan& plan, const std::string& relayBinary,
                       const quonOptions& options) {
    workloadResult result;
    relayChild relay;
    std::string why;
    if (!relay.start(relayBinary, why)) {
        result.failure = why;
        return result;
    }
    auto link = linkEmulator::start(relay.port, shape, why);
    if (!link) {
        result.failure = "link: " + why;
        return result;
    }
    quon::client::sessionTimings timings;
    // Set before either peer is opened and passed to both, so the two ends agree on how channel 1
    // delivers.
    if (options.orderedBulk) timings.channels[1] = quon::client::delivery::reliableOrdered;
    auto host = peer::open("127.0.0.1:" + std::to_string(relay.port), timings);
    auto guest = peer::open("127.0.0.1:" + std::to_string(link->port()), timings);
    if (!host.ok() || !guest.ok()) {
        result.failure = "peer::open: " + (host.ok() ? guest.error().text : host.error().text);
        return result;
    }
    auto code = host.value()->host(10s);
    if (!code.ok()) {
        result.failure = "host: " + code.error().text;
        return result;
    }
    // Written by the waiting thread and read here only after waiting.join(), so it needs no lock;
    // hostDone is polled while that thread runs and is therefore atomic.
    std::optional<failure> hostWait;
    std::atomic<bool> hostDone{false};
    // Host and guest each block until they have met, so the host waits on a thread of its own
    // while the guest joins on this one.
    std::thread waiting([&] {
        hostWait = host.value()->waitForPartner(15s);
        hostDone = true;
    });
    auto joined = guest.value()->join(code.value(), quon::client::joinMode::relay, 15s);
    // The guest goes on serving its session (it resends its confirmation
    // until the host says it arrived) until the host is there too.
    for (auto giveUp = steady_clock::now() + 16s; !joined && !hostDone && steady_clock::now() < giveUp;) {
        // The short wait lets the loop notice hostDone within about 2 ms. A failing pump() is
        // stored in `joined`, which ends the loop and is reported as the guest's failure.
        guest.value()->waitUntil(steady_clock::now() + 2ms);
        if (auto error = guest.value()->pump()) joined = error;
    }
    // Comes before every return below, as destroying a thread that is still joinable ends the
    // process.
    waiting.join();
    if (joined || hostWait) {
        result.failure = "meeting: " + (joined ? "guest: " + joined->text : "") + (joined && hostWait ? "; " : "") +
                         (hostWait ? "host: " + hostWait->text : "") + " (guest's phase " +
                         std::to_string(static_cast<int>(guest.value()->session().phase())) + ", host's " +
                         std::to_string(static_cast<int>(host.value()->session().phase())) + ")";
        return result;
    }

    quonEndpoint a, b;
    a.p = guest.value().get();
    b.p = host.value().get();
    a.driver = b.driver = options.driver;
    a.trace = options.trace;
    runPair(a, b, plan, result);
    // Taken before the peers are closed, and also when runPair has recorded a failure, so a failed
    // run still shows what the link and both transports did.
    result.details = describe(link->stats()) + "\n" +
                     transportFigures("ours A (guest)", a.p->statistics(), a.p->path()) + "\n" +
                     transportFigures("ours B (host)", b.p->statistics(), b.p->path());
    if (!a.traced.empty()) result.details += "\n  A's transport at each small message from the bulk's send until it is acknowledged:" + a.traced;
    guest.value()->close();
    host.value()->close();
    return result;
}

}  // namespace quon::bench
