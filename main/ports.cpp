// quon-relay-ports FIRST-LAST [--threads N] [--epoll]: one quon-relay per
// port of the range in one process. Each instance is what quon-relay PORT
// is (its own store and hash key, random source, session limit, relay.log
// and relay.stats, in the directory PORT under the working directory); the
// process saves a wake-up and most system calls per datagram by serving all
// of a thread's ports from one wait.

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "main/portInstance.h"
#include "main/portLoops.h"
#include "main/processSetup.h"
#include "quon/clockSource.h"
#include "relay/logSink.h"
#include "relay/protocol.h"
#include "relay/randomSource.h"

namespace quon {
namespace {

// More than this in one process puts too many sessions behind one failure;
// a larger range is split over several processes.
constexpr std::int64_t mostPorts = 4096;
constexpr std::int64_t mostThreads = 1024;

constexpr std::string_view usageText = "usage: quon-relay-ports FIRST-LAST [--threads N] [--epoll]\n";

struct settings {
    std::int64_t first = 0, last = 0;
    std::int64_t threads = 0;  // 0: one per core
    bool epollOnly = false;
};

// Digits only: a sign would make "7000-7999" ambiguous.
std::optional<std::int64_t> digits(std::string_view text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    return parseDecimal(text);
}

result<settings> parseArguments(int argc, char** argv) {
    if (argc < 2) return failure{std::string{usageText}};
    settings parsed;
    std::string_view range = argv[1];
    auto dash = range.find('-');
    auto first = digits(range.substr(0, dash));
    auto last = dash == std::string_view::npos ? first : digits(range.substr(dash + 1));
    if (!first || !last) return failure{"invalid port range: FIRST-LAST, for example 7000-7999\n"};
    if (*first < 1 || *first > 65535 || *last < 1 || *last > 65535)
        return failure{"invalid port range: ports are 1 to 65535\n"};
    if (*last < *first) return failure{"invalid port range: " + std::string{range} + " is backwards\n"};
    if (*last - *first + 1 > mostPorts)
        return failure{"invalid port range: " + std::to_string(*last - *first + 1) + " ports, at most " +
                       std::to_string(mostPorts) + " in one process\n"};
    parsed.first = *first;
    parsed.last = *last;
    for (int i = 2; i < argc; ++i) {
        std::string_view option = argv[i];
        if (option == "--epoll") {
            parsed.epollOnly = true;
        } else if (option == "--threads") {
            auto count = i + 1 < argc ? digits(argv[++i]) : std::nullopt;
            if (!count || *count < 1 || *count > mostThreads)
                return failure{"invalid thread count: 1 to " + std::to_string(mostThreads) + "\n"};
            parsed.threads = *count;
        } else {
            return failure{std::string{usageText}};
        }
    }
    return parsed;
}

std::int64_t cores() {
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) return std::max(1, CPU_COUNT(&allowed));
    return std::max(1u, std::thread::hardware_concurrency());
}

// A socket, the directory and the statistics file's lock per port.
std::optional<failure> raiseFileLimit(std::int64_t ports) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    auto needed = static_cast<rlim_t>(3 * ports + 64);
    if (files.rlim_cur < needed && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = std::min(files.rlim_max, std::max(needed, files.rlim_cur));
        ::setrlimit(RLIMIT_NOFILE, &files);
        ::getrlimit(RLIMIT_NOFILE, &files);
    }
    if (files.rlim_cur >= needed) return std::nullopt;
    return failure{std::to_string(ports) + " ports need " + std::to_string(needed) +
                   " file descriptors and the limit is " + std::to_string(files.rlim_cur) + " (LimitNOFILE=)"};
}

// The instance's directory, made when missing, never through a link: a link
// would send its log and statistics wherever it points.
result<int> openDirectory(const std::string& name) {
    if (::mkdir(name.c_str(), 0755) != 0 && errno != EEXIST) return failure{"mkdir " + name + ": " + std::strerror(errno)};
    int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    int error = errno;
    struct stat link;
    if (::lstat(name.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
        return failure{name + " is a symbolic link, which is never followed"};
    return failure{"open " + name + "/: " + std::strerror(error)};
}

struct threadStart {
    bool uring = false;
    std::string why;  // why not io_uring
    std::optional<failure> failed;
};

int run(int argc, char** argv) {
    systemClock clock{systemClock::grain::coarse};
    auto parsed = parseArguments(argc, argv);
    if (!parsed.ok()) {
        writeError(parsed.error().text);
        return 1;
    }
    const auto& wanted = parsed.value();
    if (!systemRandom::available()) {
        writeError("relay failed: the kernel gives no random bytes (getrandom), and codes must not be guessable\n");
        return 1;
    }
    std::int64_t ports = wanted.last - wanted.first + 1;
    if (auto failed = raiseFileLimit(ports)) {
        writeError("relay failed: " + failed->text + "\n");
        return 1;
    }

    // Every port bound before any is served, so a start fails whole.
    std::vector<udpSocket> sockets;
    sockets.reserve(static_cast<std::size_t>(ports));
    for (auto port = wanted.first; port <= wanted.last; ++port) {
        auto opened = udpSocket::open(port);
        if (!opened.ok()) {
            writeError("relay failed: " + opened.error().text + "\n");
            return 1;
        }
        sockets.push_back(std::move(opened.value()));
    }
    std::vector<std::unique_ptr<portInstance>> instances;
    auto startNs = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wallNow().time_since_epoch()).count();
    for (auto port = wanted.first; port <= wanted.last; ++port) {
        auto name = std::to_string(port);
        auto directory = openDirectory(name);
        if (!directory.ok()) {
            writeError("relay failed: " + directory.error().text + "\n");
            return 1;
        }
        auto& socket = sockets[static_cast<std::size_t>(port - wanted.first)];
        instances.push_back(std::make_unique<portInstance>(port, std::move(socket), directory.value(), name, clock,
                                                           drawHashKey(static_cast<std::int64_t>(startNs) + port)));
    }
    for (auto& instance : instances) instance->announce();

    // Port i goes to thread i mod N, so that a busy stretch of the range is shared.
    auto threadCount = std::min(wanted.threads > 0 ? wanted.threads : cores(), ports);
    std::vector<std::vector<portInstance*>> shares(static_cast<std::size_t>(threadCount));
    for (std::size_t i = 0; i < instances.size(); ++i)
        shares[i % shares.size()].push_back(instances[i].get());

    std::optional<failure> uringRefused;
    if (wanted.epollOnly) {
        uringRefused = failure{"--epoll"};
    } else {
        uringRefused = uringUsable();
    }
    std::vector<std::promise<threadStart>> started(shares.size());
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < shares.size(); ++t) {
        threads.emplace_back([&share = shares[t], &ready = started[t], &uringRefused] {
            threadStart outcome;
            std::unique_ptr<portLoop> loop;
            if (!uringRefused) {
                auto opened = openUringLoop(share);
                if (opened.ok()) {
                    loop = std::move(opened.value());
                    outcome.uring = true;
                } else {
                    outcome.why = opened.error().text;
                }
            } else {
                outcome.why = uringRefused->text;
            }
            if (!loop) {
                auto opened = openEpollLoop(share);
                if (!opened.ok()) {
                    outcome.failed = opened.error();
                    ready.set_value(outcome);
                    return;
                }
                loop = std::move(opened.value());
            }
            ready.set_value(outcome);
            loop->serve();
        });
    }
    int withUring = 0;
    std::string why;
    for (auto& promise : started) {
        auto outcome = promise.get_future().get();
        if (outcome.failed) {
            writeError("relay failed: " + outcome.failed->text + "\n");
            std::_Exit(1);
        }
        if (outcome.uring) ++withUring;
        if (!outcome.uring && why.empty()) why = outcome.why;
    }
    std::string range = std::to_string(wanted.first) + "-" + std::to_string(wanted.last);
    std::string threadsText = std::to_string(threadCount) + (threadCount == 1 ? " thread" : " threads");
    std::string how;
    if (withUring == threadCount) {
        how = "io_uring, " + threadsText;
    } else if (wanted.epollOnly) {
        how = "epoll, " + threadsText + " (--epoll)";
    } else if (withUring == 0) {
        how = "epoll, " + threadsText + " (io_uring: " + why + ")";
    } else {
        how = "io_uring on " + std::to_string(withUring) + " and epoll on " + std::to_string(threadCount - withUring) +
              " of " + threadsText + " (io_uring: " + why + ")";
    }
    // Never blocks, as no console line of the instances does.
    consoleAndFileLog{}.toConsole(timeStamp(clock.wallNow()) + ": Listening on ports " + range + " with " + how +
                                  "\n");
    for (auto& thread : threads) thread.join();
    return 0;
}

}  // namespace
}  // namespace quon

int main(int argc, char** argv) {
    // A console reader that went away must not end the server: write failures are ignored.
    std::signal(SIGPIPE, SIG_IGN);
    quon::keepStandardStreamsOpen();
    return quon::run(argc, argv);
}
