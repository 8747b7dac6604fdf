/*
 * Runs a program with pipes on its standard streams and collects what it prints in two strings.
 * The start step makes the pipes and forks; the waits then alternate between reading the pipes and
 * polling for the child's end, whose status is stored once. No background thread reads, so output
 * moves from pipe to string only during a wait or a timed read.
 */
#include "tests/support/childProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quon::testing {

pid_t spawn(const std::vector<std::string>& command, const std::function<bool()>& prepare) {
    // Built before the fork: the child only sets up and execs.
    std::vector<char*> argv;
    for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    // execvp returns only on failure, so a false prepare and a failed exec both reach _exit, which
    // skips the exit handlers and stdio buffers copied from the parent.
    if (prepare()) ::execvp(argv[0], argv.data());
    ::_exit(launchFailed);
}

result<std::unique_ptr<childProcess>> childProcess::start(const std::vector<std::string>& argv,
                                                          const std::string& workDir) {
    int in[2], out[2], err[2];
    // Close-on-exec drops the original ends in the new program, while the dup2 copies stay open.
    // Otherwise the child would hold a write end of its own input and never see end of file.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        return failure{std::string{"pipe: "} + std::strerror(errno)};
    }
    pid_t pid = spawn(argv, [&] {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // The exec follows this chdir, so a relative program path containing a slash is resolved
        // from workDir.
        return workDir.empty() || ::chdir(workDir.c_str()) == 0;
    });
    if (pid < 0) return failure{std::string{"fork: "} + std::strerror(errno)};
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    std::unique_ptr<childProcess> child{new childProcess};
    child->pid = pid;
    child->inFd = in[1];
    child->outFd = out[0];
    child->errFd = err[0];
    ::fcntl(child->outFd, F_SETFL, O_NONBLOCK);
    ::fcntl(child->errFd, F_SETFL, O_NONBLOCK);
    return child;
}

childProcess::~childProcess() {
    // Once status is set the pid has been reaped and the system may reuse it, so it must not be
    // signalled.
    if (!status && pid > 0) {
        ::kill(pid, SIGKILL);
        reap(0);
    }
    for (int fd : {inFd, outFd, errFd}) {
        if (fd >= 0) ::close(fd);
    }
}

bool childProcess::write(std::string_view bytes) {
    if (inFd < 0) return false;
    // A child that died must not take the test down with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    while (!bytes.empty()) {
        // The input pipe is left blocking, so this waits when the pipe is full and the child is
        // not reading.
        ssize_t n = ::write(inFd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void childProcess::closeInput() {
    if (inFd >= 0) ::close(inFd);
    inFd = -1;
}

void childProcess::readAvailable(int timeoutMs) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    if (::poll(fds, 2, timeoutMs) <= 0) return;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
        // A hangup can leave unread bytes in the pipe, so it is read like ordinary input.
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        // Bounded: at most 64 KiB per stream per call.
        for (int chunk = 0; chunk < 16; ++chunk) {
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            // Zero is end of file; a negative result is usually an empty non-blocking pipe.
            if (n <= 0) break;
            (i == 0 ? out : err).append(buffer, static_cast<std::size_t>(n));
        }
    }
}

bool childProcess::waitFor(const std::string& stream, std::string_view text, std::chrono::milliseconds limit) {
    auto giveUpAt = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (stream.find(text) != std::string::npos) return true;
        // Tested after the search, so text already collected is found even with a zero limit.
        if (std::chrono::steady_clock::now() >= giveUpAt) return false;
        readAvailable(50);
        if (status || reap(WNOHANG)) {
            // Picks up what the child wrote between the last read and its exit.
            readAvailable(0);
            return stream.find(text) != std::string::npos;
        }
    }
}

void childProcess::readFor(std::chrono::milliseconds limit) {
    readAvailable(static_cast<int>(limit.count()));
    (void)reap(WNOHANG);
}

bool childProcess::waitForOutput(std::string_view text, std::chrono::milliseconds limit) {
    return waitFor(out, text, limit);
}

bool childProcess::waitForError(std::string_view text, std::chrono::milliseconds limit) {
    return waitFor(err, text, limit);
}

bool childProcess::reap(int options) {
    if (status) return true;
    int raw = 0;
    pid_t got = ::waitpid(pid, &raw, options);
    // With WNOHANG, waitpid returns 0 while the child still runs.
    if (got != pid) return false;
    // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 137.
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return true;
}

std::optional<int> childProcess::waitExit(std::chrono::milliseconds limit) {
    auto giveUpAt = std::chrono::steady_clock::now() + limit;
    while (!reap(WNOHANG)) {
        if (std::chrono::steady_clock::now() >= giveUpAt) return std::nullopt;
        // Reading while waiting keeps a child with much output from blocking on a full pipe and
        // never exiting.
        readAvailable(20);
    }
    // Drain what was written before the end (bounded by readAvailable).
    for (int i = 0; i < 4; ++i) readAvailable(0);
    return status;
}

void childProcess::signal(int number) {
    if (!status && pid > 0) ::kill(pid, number);
}

}  // namespace quon::testing
