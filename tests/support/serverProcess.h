#pragma once

// The tests' one way to start the built quon-relay: as a child process in a
// fresh temporary directory on a free port (runningServer), spoken to over
// loopback with udpPeer. The same tests run against one port of a
// quon-relay-ports process, whose instance keeps its log in PORT/ there. Other programs that need their standard input and
// live output (the peer tool, ip) run as a childProcess. Every wait is bounded.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quon/result.h"
#include "tests/support/childProcess.h"
#include "tests/support/freePort.h"

namespace quon::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string readFile(const fs::path& path) {
    std::ifstream in{path, std::ios::binary};
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Resident memory of a process in KiB; -1 when it cannot be read.
inline long residentKiB(pid_t pid) {
    std::ifstream status{"/proc/" + std::to_string(pid) + "/status"};
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// A fresh directory under the system's temporary directory, removed with
// everything in it when the test is done.
class scratchDir {
public:
    scratchDir() {
        std::string pattern = (fs::temp_directory_path() / "quon-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
    }
    scratchDir(const scratchDir&) = delete;
    ~scratchDir() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    const fs::path& path() const { return dir; }

private:
    fs::path dir;
};

struct processOutcome {
    int status = -1;  // exit status, or -1 when it did not exit in time
    std::string out, err;
};

// How the child's standard output is set up.
// pipeUnread: a pipe whose reader stays open but never reads, so it fills up.
enum class consoleMode { file, closed, devFull, pipeWithoutReader, pipeUnread };

inline std::string defaultRelayBinary() {
#ifdef QUON_RELAY_BINARY
    return QUON_RELAY_BINARY;
#else
    return "quon-relay";
#endif
}

inline std::string defaultPortsBinary() {
#ifdef QUON_RELAY_PORTS_BINARY
    return QUON_RELAY_PORTS_BINARY;
#else
    return "quon-relay-ports";
#endif
}

// Which program serves the port under test: quon-relay, or the middle one of
// three ports of a quon-relay-ports process with two threads, with io_uring
// where it works or with epoll.
enum class serverKind { relay, ports, portsEpoll };

inline std::string kindName(serverKind kind) {
    switch (kind) {
        case serverKind::relay: return "relay";
        case serverKind::ports: return "ports";
        case serverKind::portsEpoll: return "portsEpoll";
    }
    return "unknown";
}

#ifdef QUON_PEER_BINARY
inline std::string peerBinary() { return QUON_PEER_BINARY; }
#endif

struct launchOptions {
    consoleMode console = consoleMode::file;
    bool unprivileged = false;  // run as nobody, for whom file modes count
    std::string binary = defaultRelayBinary();  // absolute: the child changes directory first
    // Runs the binary through another program, e.g. {"ip", "netns", "exec", NAME},
    // which is looked up on the PATH.
    std::vector<std::string> prefix = {};
    serverKind kind = serverKind::relay;  // with the default binary: the program of that kind
    // Runs on the instance's log directory before the server starts.
    std::function<void(const fs::path&)> prepare = {};
};

class serverProcess {
public:
    serverProcess(std::vector<std::string> arguments, fs::path directory, const launchOptions& options = {})
        : dir(std::move(directory)) {
        int pipeEnds[2] = {-1, -1};
        bool piped = options.console == consoleMode::pipeWithoutReader || options.console == consoleMode::pipeUnread;
        if (piped && ::pipe(pipeEnds) != 0)
            throw std::runtime_error("pipe failed");
        std::vector<std::string> command = options.prefix;
        command.push_back(options.binary);
        command.insert(command.end(), arguments.begin(), arguments.end());
        pid = spawn(command, [&] {
            if (::chdir(dir.c_str()) != 0) return false;
            int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(err, 2);
            switch (options.console) {
                case consoleMode::file: ::dup2(out, 1); break;
                case consoleMode::closed: ::close(1); break;
                case consoleMode::devFull: ::dup2(::open("/dev/full", O_WRONLY), 1); break;
                case consoleMode::pipeWithoutReader:
                case consoleMode::pipeUnread:
                    ::dup2(pipeEnds[1], 1);
                    ::close(pipeEnds[0]);
                    ::close(pipeEnds[1]);
                    break;
            }
            ::close(out);
            ::close(err);
            if (!options.unprivileged) return true;
            passwd* nobody = ::getpwnam("nobody");
            return nobody != nullptr && ::setgroups(0, nullptr) == 0 && ::setgid(nobody->pw_gid) == 0 &&
                   ::setuid(nobody->pw_uid) == 0;
        });
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pipeEnds[0] >= 0) {
            ::close(pipeEnds[1]);
            // The reader goes away before the server writes a byte, or stays and never reads.
            if (options.console == consoleMode::pipeUnread) {
                unreadConsole = pipeEnds[0];
            } else {
                ::close(pipeEnds[0]);
            }
        }
    }
    serverProcess(const serverProcess&) = delete;
    ~serverProcess() {
        kill();
        if (unreadConsole >= 0) ::close(unreadConsole);
    }

    // Waits for the process to exit on its own.
    processOutcome wait(std::chrono::milliseconds limit = 5s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        processOutcome outcome;
        while (running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        outcome.status = exitStatus;
        outcome.out = stdoutText();
        outcome.err = stderrText();
        return outcome;
    }

    // True once standard output holds `text`.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds limit = 5s) const {
        return waitFor([&] { return stdoutText().find(text) != std::string::npos; }, limit);
    }
    bool waitForLog(const std::string& text, std::chrono::milliseconds limit = 5s) const {
        return waitFor([&] { return logText().find(text) != std::string::npos; }, limit);
    }

    // Asks the process to end (SIGTERM) and kills it when it has not within the limit.
    void stop(std::chrono::milliseconds limit = 5s) {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        wait(limit);
        kill();
    }

    void kill() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    // Reaps the child once it has ended and keeps its exit status.
    bool running() {
        if (pid <= 0) return false;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid) return true;
        exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid = -1;
        return false;
    }

    // What the instance under test wrote on standard output: of a
    // quon-relay-ports process, without the process's own start line and
    // the other instances' lines (which only listen: tests speak to one port).
    std::string stdoutText() const {
        auto all = readFile(dir / "stdout.txt");
        if (otherPorts.empty()) return all;
        std::string mine;
        for (std::size_t at = 0; at < all.size();) {
            auto end = all.find('\n', at);
            end = end == std::string::npos ? all.size() : end + 1;
            std::string_view line{all.data() + at, end - at};
            bool theirs = line.find(": Listening on ports ") != std::string_view::npos;
            for (int other : otherPorts)
                theirs = theirs || line.ends_with(": Listening on " + std::to_string(other) + "\n");
            if (!theirs) mine += line;
            at = end;
        }
        return mine;
    }
    std::string rawStdoutText() const { return readFile(dir / "stdout.txt"); }
    std::string stderrText() const { return readFile(dir / "stderr.txt"); }
    std::string logText() const { return readFile(logDir() / "relay.log"); }
    bool logExists() const { return fs::exists(logDir() / "relay.log"); }
    fs::path logDir() const { return instanceDir.empty() ? dir : instanceDir; }

    fs::path dir;
    fs::path instanceDir;         // of a quon-relay-ports instance: dir/PORT
    std::vector<int> otherPorts;  // the other ports of its process
    pid_t pid = -1;
    int exitStatus = -1;
    int unreadConsole = -1;  // the read end of a pipeUnread console

private:
    template <class Test>
    static bool waitFor(Test test, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (test()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return test();
    }
};

// A UDP peer on loopback with a receive timeout.
class udpPeer {
public:
    explicit udpPeer(int addressFamily = AF_INET) : family(addressFamily) {
        fd = ::socket(family, SOCK_DGRAM, 0);
        if (family == AF_INET) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        } else {
            sockaddr_in6 local{};
            local.sin6_family = AF_INET6;
            local.sin6_addr = in6addr_loopback;
            ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        }
    }
    udpPeer(const udpPeer&) = delete;
    ~udpPeer() { close(); }

    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    int localPort() const {
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        return family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port)
                                  : ntohs(reinterpret_cast<sockaddr_in6&>(local).sin6_port);
    }

    void send(const std::string& bytes, int port) {
        if (family == AF_INET) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(static_cast<std::uint16_t>(port));
            ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        } else {
            sockaddr_in6 to{};
            to.sin6_family = AF_INET6;
            to.sin6_addr = in6addr_loopback;
            to.sin6_port = htons(static_cast<std::uint16_t>(port));
            ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
    }

    std::optional<std::string> receive(std::chrono::milliseconds limit = 2s) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
        std::string buffer(70000, '\0');
        auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }

    int fd = -1;
    int family;
};


// A server on a free port that answers RPING, the one sign of serving that
// every console and log set-up leaves; "Listening on" is written by then.
// A server run through a prefix may sit where this process's loopback cannot
// reach it (another network namespace): it is ready once "Listening on" shows.
struct runningServer {
    explicit runningServer(const launchOptions& options = {}) : runningServer(fs::path{}, options) {}
    explicit runningServer(fs::path directory, const launchOptions& options = {}) {
        if (directory.empty()) directory = scratch.emplace().path();
        bool ports = options.kind != serverKind::relay;
        launchOptions launch = options;
        if (ports && launch.binary == defaultRelayBinary()) launch.binary = defaultPortsBinary();
        fs::path prepared;  // once per directory, though a start may be tried again
        // Another process may take the port between probing and binding: try a few.
        for (int attempt = 0; attempt < 5; ++attempt) {
            auto free = ports ? freeUdpPortRange(3) : freeUdpPort();
            if (!free.ok()) throw std::runtime_error(free.error().text);
            std::vector<std::string> arguments;
            fs::path logDir = directory;
            if (ports) {
                port = free.value() + 1;
                arguments = {std::to_string(port - 1) + "-" + std::to_string(port + 1), "--threads", "2"};
                if (options.kind == serverKind::portsEpoll) arguments.push_back("--epoll");
                logDir = directory / std::to_string(port);
                fs::create_directories(logDir);
                // The neighbours start whoever the server runs as.
                for (int other : {port - 1, port + 1}) {
                    fs::create_directories(directory / std::to_string(other));
                    fs::permissions(directory / std::to_string(other), fs::perms::all);
                }
            } else {
                port = free.value();
                arguments = {std::to_string(port)};
            }
            if (options.prepare && logDir != prepared) options.prepare(logDir);
            prepared = logDir;
            process.emplace(arguments, directory, launch);
            if (ports) {
                process->instanceDir = logDir;
                process->otherPorts = {port - 1, port + 1};
            }
            if (options.prefix.empty() ? answersPing() : saysListening()) return;
            process->kill();
        }
        throw std::runtime_error("server did not start: " + process->stderrText());
    }
    // For tests that assert on the start rather than let the exception end them.
    static result<std::unique_ptr<runningServer>> start(const launchOptions& options = {}) {
        try {
            return std::make_unique<runningServer>(options);
        } catch (const std::exception& e) {
            return failure{e.what()};
        }
    }
    serverProcess& operator*() { return *process; }
    serverProcess* operator->() { return &*process; }
    void stop() { process->stop(); }

    int port = 0;
    std::optional<scratchDir> scratch;  // declared before the process: removed after it is gone
    std::optional<serverProcess> process;

private:
    bool answersPing() {
        udpPeer probe;
        for (int i = 0; i < 100 && process->running(); ++i) {
            probe.send("RPING ready", port);
            if (probe.receive(50ms) == "RPONG ready") return true;
        }
        return false;
    }
    bool saysListening() {
        for (int i = 0; i < 200 && process->running(); ++i)
            if (process->waitForOutput("Listening on", 50ms)) return true;
        return false;
    }
};

}  // namespace quon::testing
