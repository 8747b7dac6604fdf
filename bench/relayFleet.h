#pragma once

// Many quon-relay processes on loopback ports for the load tools: each one
// in its own scratch directory, started, checked with RPING, and stopped and
// cleaned up when the fleet goes away. Also what the tools read of a
// process in /proc.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/measuring.h"
#include "common/wireWords.h"

namespace quon::bench {

// Thrown, not exited on, so that a fleet on the way stops its servers; main
// prints it.
struct benchFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] inline void die(const std::string& why) { throw benchFailure{why}; }

// main of a tool: the failure's text and exit status 2.
template <class Run>
int reportFailures(Run run) {
    try {
        return run();
    } catch (const benchFailure& failed) {
        std::fprintf(stderr, "%s\n", failed.what());
        return 2;
    }
}

struct processSample {
    std::int64_t cpuNs = 0;      // user and system time, in clock ticks (10 ms here)
    std::int64_t runtimeNs = 0;  // the scheduler's count of time on a CPU, to the nanosecond
    long rssKiB = 0, hwmKiB = 0;
    long pssKiB = 0;  // resident, with shared pages (the C++ library) split among the processes that map them
};

inline processSample sampleProcess(pid_t pid) {
    processSample sample;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return sample;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // Fields after the command name start at 3 (state); utime and stime are 14 and 15.
    for (int index = 3; index <= 15 && (fields >> field); ++index) {
        if (index == 14) utime = std::atoll(field.c_str());
        if (index == 15) stime = std::atoll(field.c_str());
    }
    sample.cpuNs = (utime + stime) * (nsPerSecond / sysconf(_SC_CLK_TCK));
    // Many processes each busy a few milliseconds a second lose up to a
    // tick each to utime and stime's rounding; schedstat does not round.
    // Every thread's: quon-relay-ports serves on threads other than its first.
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        std::ifstream schedstat(task.path() / "schedstat");
        std::int64_t runtime = 0;
        schedstat >> runtime;
        sample.runtimeNs += runtime;
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) sample.rssKiB = std::atol(line.c_str() + 6);
        if (line.rfind("VmHWM:", 0) == 0) sample.hwmKiB = std::atol(line.c_str() + 6);
    }
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    while (std::getline(rollup, line))
        if (line.rfind("Pss:", 0) == 0) sample.pssKiB = std::atol(line.c_str() + 4);
    return sample;
}

// A UDP socket on an ephemeral port, connected to 127.0.0.1:port.
inline int connectedSocket(int port, int bufferBytes = 0) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) die(std::string{"socket: "} + std::strerror(errno));
    if (bufferBytes > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) die(std::string{"connect: "} + std::strerror(errno));
    return fd;
}

// Sends `request` up to three times and returns the first answer, or "".
inline std::string ask(int fd, std::string_view request, int waitMs = 500) {
    char buffer[2048];
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (::send(fd, request.data(), request.size(), 0) < 0) continue;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0) continue;
        auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n >= 0) return std::string(buffer, static_cast<std::size_t>(n));
    }
    return {};
}

// A dual-stack UDP socket bound to port (0: any), as the servers bind; -1
// with errno set when the port is taken.
inline int boundDualStack(int port) {
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    any.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0) return fd;
    int error = errno;
    ::close(fd);
    errno = error;
    return -1;
}

// A UDP port free on both families right now, for a server about to start.
inline int freePort() {
    int fd = boundDualStack(0);
    if (fd < 0) die(std::string{"bind: "} + std::strerror(errno));
    sockaddr_in6 any{};
    socklen_t length = sizeof any;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &length);
    ::close(fd);
    return ntohs(any.sin6_port);
}

struct relayInstance {
    pid_t pid = -1;
    int port = 0;
    std::filesystem::path dir;
};

class relayFleet {
public:
    // Starts `count` servers, each on a free port of its own, in a scratch
    // directory under the temporary directory (TMPDIR). With logToNull, relay.log is a link to
    // /dev/null: a flood would otherwise fill the disk, and a real file only
    // slows the server down.
    relayFleet(const std::string& binary, int count, bool logToNull) {
        std::string pattern = (std::filesystem::temp_directory_path() / "quonFleet.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) die(std::string{"mkdtemp: "} + std::strerror(errno));
        scratch = pattern;
        // Each server runs in its own directory: the program by its absolute path.
        auto program = std::filesystem::absolute(binary).string();
        try {
            for (int i = 0; i < count; ++i) {
                bool started = false;
                for (int attempt = 0; attempt < 5 && !started; ++attempt) started = startOne(program, logToNull);
                if (!started) die("could not start " + binary + " on a free port in 5 attempts");
            }
        } catch (...) {
            stopAll();  // no destructor runs for a fleet not made
            throw;
        }
    }
    relayFleet(const relayFleet&) = delete;
    relayFleet& operator=(const relayFleet&) = delete;
    ~relayFleet() { stopAll(); }

    std::vector<relayInstance> instances;

private:
    bool startOne(const std::string& binary, bool logToNull) {
        int port = freePort();
        auto dir = scratch / std::to_string(port);
        std::filesystem::create_directories(dir);
        if (logToNull) std::filesystem::create_symlink("/dev/null", dir / "relay.log");
        pid_t pid = ::fork();
        if (pid < 0) die(std::string{"fork: "} + std::strerror(errno));
        if (pid == 0) {
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            if (::chdir(dir.c_str()) != 0) ::_exit(127);
            auto text = std::to_string(port);
            ::execl(binary.c_str(), binary.c_str(), text.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Serving once it answers RPING: at most 5 s.
        int fd = connectedSocket(port);
        std::string expected = std::string{pongPrefix} + "up";
        bool up = false;
        for (int tries = 0; tries < 50 && !up; ++tries) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) break;  // the port was taken after all
            up = ask(fd, std::string{pingWord} + " up", 100) == expected;
            // Refused at once while nothing listens yet: give it time to start.
            if (!up) ::usleep(100'000);
        }
        ::close(fd);
        if (!up) {
            ::kill(pid, SIGKILL);
            reap(pid);
            std::filesystem::remove_all(dir);
            return false;
        }
        instances.push_back({pid, port, dir});
        return true;
    }

    void stopAll() {
        for (auto& relay : instances) ::kill(relay.pid, SIGTERM);
        for (auto& relay : instances) reap(relay.pid);
        instances.clear();
        std::error_code ignored;
        std::filesystem::remove_all(scratch, ignored);
    }

    // Waits up to 2 s for the process to end, then kills it.
    static void reap(pid_t pid) {
        for (int tries = 0; tries < 200; ++tries) {
            if (::waitpid(pid, nullptr, WNOHANG) != 0) return;
            ::usleep(10'000);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

    std::filesystem::path scratch;
};

// One process that serves `count` consecutive free loopback ports, given to
// it as FIRST-LAST (quon-relay-ports, the multi-port forwarder), in a scratch
// directory; serving once its standard output says "Listening on ports".
class rangeServer {
public:
    rangeServer(const std::string& binary, int count, const std::vector<std::string>& options) {
        std::string pattern = (std::filesystem::temp_directory_path() / "quonRange.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) die(std::string{"mkdtemp: "} + std::strerror(errno));
        scratch = pattern;
        auto program = std::filesystem::absolute(binary).string();
        for (int attempt = 0; attempt < 20 && pid < 0; ++attempt) {
            int first = freePort();
            if (first + count - 1 > 65535 || !rangeFree(first, count)) continue;
            startOne(program, first, count, options);
        }
        if (pid < 0) {
            std::filesystem::remove_all(scratch);
            die("could not start " + binary + " on " + std::to_string(count) + " free ports");
        }
    }
    rangeServer(const rangeServer&) = delete;
    rangeServer& operator=(const rangeServer&) = delete;
    ~rangeServer() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(scratch, ignored);
    }

    std::vector<int> ports;
    pid_t pid = -1;
    std::string startLine;  // what it said it serves with

private:
    static bool rangeFree(int first, int count) {
        std::vector<int> held;
        bool free = true;
        for (int port = first; port < first + count && free; ++port) {
            int fd = boundDualStack(port);
            free = fd >= 0;
            if (free) held.push_back(fd);
        }
        for (int fd : held) ::close(fd);
        return free;
    }

    void startOne(const std::string& program, int first, int count, const std::vector<std::string>& options) {
        auto out = scratch / "stdout.txt";
        std::vector<std::string> arguments{program, std::to_string(first) + "-" + std::to_string(first + count - 1)};
        arguments.insert(arguments.end(), options.begin(), options.end());
        pid_t child = ::fork();
        if (child < 0) die(std::string{"fork: "} + std::strerror(errno));
        if (child == 0) {
            int null = ::open("/dev/null", O_RDWR);
            int console = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(null, STDIN_FILENO);
            ::dup2(console, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            if (::chdir(scratch.c_str()) != 0) ::_exit(127);
            std::vector<char*> argv;
            for (auto& argument : arguments) argv.push_back(argument.data());
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        // At most 10 s: a thousand ports make a thousand directories first.
        for (int tries = 0; tries < 1000; ++tries) {
            if (::waitpid(child, nullptr, WNOHANG) == child) return;  // a port was taken after all
            std::ifstream console{out};
            std::string line;
            while (std::getline(console, line)) {
                if (line.find("Listening on ports") == std::string::npos) continue;
                startLine = line;
                pid = child;
                for (int port = first; port < first + count; ++port) ports.push_back(port);
                return;
            }
            ::usleep(10'000);
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }

    std::filesystem::path scratch;
};

}  // namespace quon::bench
