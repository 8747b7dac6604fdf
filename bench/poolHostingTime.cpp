// How long hosting takes, and how many host requests it sends, in a pool of
// real quon-relay processes on loopback that is 50%, 90% and 99% full.
//
//   quon-pool-hosting-time [--instances N] [--samples S] [--relay PATH]
//
// Each sample hosts through the library on the pool as it is, then puts
// the pool back as it was: the instance it landed on restarts on its port
// and takes its filler sessions again, so every sample sees the same fill.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quon/peer.h"
#include "quon/udpSocket.h"

using namespace std::chrono;
using namespace quon::client;

namespace {

// Runs the relays as child processes and measures hosting against them at three fill levels. For
// each level main draws how many sessions every relay holds, restarts each one and lets fill()
// host that many from sockets kept open in the relay. A sample then opens a new peer, times its
// hosting and rebuilds the relay it landed on from the same counts. A relay must be stopped before
// it is started again, since startRelay overwrites the pid and reuses the port.
constexpr int sessionsPerInstance = 8;

struct relay {
    std::uint16_t port = 0;
    pid_t pid = -1;
    std::string dir;
    std::vector<quon::udpSocket> fillers;  // each holds one session by hosting from its own port
};

std::uint16_t freePort() {
    auto s = quon::udpSocket::open(0, quon::socketMode::nonBlocking);
    if (!s.ok()) return 0;
    return static_cast<std::uint16_t>(s.value().boundPort());
}

// Sends word to the instance until it answers (bounded); the answer or "".
std::string ask(quon::udpSocket& s, std::uint16_t port, std::string_view word) {
    auto to = quon::peerAddress::fromIpText("127.0.0.1", port).value();
    std::array<char, 512> buffer;
    // The waits add up to at most about 2 seconds (100 times 20 ms). Resending matters because a
    // relay that was just forked may not be listening yet.
    for (int attempt = 0; attempt < 100; ++attempt) {
        (void)s.sendTo(word, to);
        pollfd fd{s.descriptor(), POLLIN, 0};
        if (::poll(&fd, 1, 20) <= 0) continue;
        auto got = s.tryReceive(buffer);
        if (got.ok() && got.value()) return std::string(buffer.data(), got.value()->size);
    }
    return "";
}

// Returns true only after the relay has answered a ping, so a caller can fill it right away.
bool startRelay(relay& r, const std::string& binary) {
    // The directory is made on the first start and kept for later restarts; mkdtemp replaces the X
    // characters in place.
    if (r.dir.empty()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "quon-pool-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return false;
        r.dir = pattern;
    }
    r.pid = ::fork();
    if (r.pid == 0) {
        if (::chdir(r.dir.c_str()) != 0) _exit(127);
        // Keeps the relay's output from mixing with the results table.
        int devNull = ::open("/dev/null", O_WRONLY);
        ::dup2(devNull, 1);
        ::dup2(devNull, 2);
        std::string port = std::to_string(r.port);
        ::execl(binary.c_str(), binary.c_str(), port.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit ends the child without flushing stdio buffers copied
        // from the parent, which would print their content twice.
        _exit(127);
    }
    auto probe = quon::udpSocket::open(0, quon::socketMode::nonBlocking);
    return probe.ok() && ask(probe.value(), r.port, "RPING up").starts_with("RPONG");
}

// Waiting after the kill ensures the process is gone before its port is used again. The pid of -1
// makes a second call do nothing.
void stopRelay(relay& r) {
    if (r.pid > 0) {
        ::kill(r.pid, SIGKILL);
        ::waitpid(r.pid, nullptr, 0);
    }
    r.pid = -1;
}

bool fill(relay& r, int sessions) {
    r.fillers.clear();
    for (int i = 0; i < sessions; ++i) {
        auto s = quon::udpSocket::open(0, quon::socketMode::nonBlocking);
        if (!s.ok()) return false;
        std::string reply = ask(s.value(), r.port, "host");
        // A reply of six characters counts as a session code; anything else, including the empty
        // string after a timeout, fails the fill.
        if (reply.size() != 6) return false;
        r.fillers.push_back(std::move(s.value()));
    }
    return true;
}

// Picks the nearest rank and needs at least one value. With 30 samples and p = 0.9 the index is
// 0.9 * 29 + 0.5 = 26.6, cut to 26, the 27th smallest.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
    int instances = 64, samples = 30;
    std::string binary = QUON_RELAY_BINARY;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--instances") instances = std::atoi(argv[i + 1]);
        else if (option == "--samples") samples = std::atoi(argv[i + 1]);
        else if (option == "--relay") binary = argv[i + 1];
        else {
            std::fprintf(stderr, "usage: %s [--instances N] [--samples S] [--relay PATH]\n", argv[0]);
            return 2;
        }
    }
    if (instances < 2 || samples < 1) return 2;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Filler sockets stay open in this process: with the defaults, 99% of 512 sessions is 506 of
    // them.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    std::vector<relay> relays(static_cast<std::size_t>(instances));
    std::string mapText;
    for (auto& r : relays) {
        r.port = freePort();
        if (!startRelay(r, binary)) {
            std::fprintf(stderr, "cannot start %s on port %u\n", binary.c_str(), r.port);
            return 1;
        }
        // Relays keep their ports across restarts, so the pool parsed from this text stays valid
        // for the whole run.
        mapText += "local 127.0.0.1 " + std::to_string(r.port) + "\n";
    }
    auto pool = relayPool::parse(mapText);
    if (!pool.ok()) return 1;

    // The fixed seed gives repeated runs of the same build the same fills.
    std::mt19937 random(12345);
    std::printf("%d instances, %d sessions, %d samples per level\n", instances, instances * sessionsPerInstance, samples);
    std::printf("%-6s %8s %10s %10s %10s %10s %10s\n", "full", "sessions", "median ms", "p90 ms", "max ms",
                "mean tries", "max tries");
    for (int level : {50, 90, 99}) {
        // Sessions spread over the instances as random hostings would leave them.
        int total = instances * sessionsPerInstance * level / 100;
        std::vector<int> counts(relays.size(), 0);
        for (int placed = 0; placed < total;) {
            auto i = std::uniform_int_distribution<std::size_t>(0, relays.size() - 1)(random);
            // A full instance is drawn again without counting. The loop ends because total stays
            // below the pool's capacity at every level.
            if (counts[i] < sessionsPerInstance) {
                ++counts[i];
                ++placed;
            }
        }
        for (std::size_t i = 0; i < relays.size(); ++i) {
            stopRelay(relays[i]);
            if (!startRelay(relays[i], binary) || !fill(relays[i], counts[i])) {
                std::fprintf(stderr, "cannot fill instance %zu\n", i);
                return 1;
            }
        }
        std::vector<double> times, tries;
        for (int s = 0; s < samples; ++s) {
            auto p = peer::open(pool.value());
            if (!p.ok()) return 1;
            // Opening the peer is left out of the measured time.
            auto started = steady_clock::now();
            auto code = p.value()->host(seconds(30));
            auto took = duration<double, std::milli>(steady_clock::now() - started).count();
            if (!code.ok()) {
                std::fprintf(stderr, "hosting failed: %s\n", code.error().text.c_str());
                return 1;
            }
            times.push_back(took);
            tries.push_back(p.value()->lastHosting().tries);
            // Read before the peer is destroyed. It serves as an index into relays, which works
            // because the map lists them in the same order.
            auto landed = *p.value()->instanceNumber();
            p.value().reset();
            stopRelay(relays[landed]);
            if (!startRelay(relays[landed], binary) || !fill(relays[landed], counts[landed])) return 1;
        }
        double meanTries = 0;
        for (double t : tries) meanTries += t / static_cast<double>(tries.size());
        std::printf("%-5d%% %8d %10.2f %10.2f %10.2f %10.2f %10.0f\n", level, total, percentile(times, 0.5),
                    percentile(times, 0.9), *std::max_element(times.begin(), times.end()), meanTries,
                    *std::max_element(tries.begin(), tries.end()));
    }
    for (auto& r : relays) {
        stopRelay(r);
        std::error_code ignored;
        std::filesystem::remove_all(r.dir, ignored);
    }
    return 0;
}
