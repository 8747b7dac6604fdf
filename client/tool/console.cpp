#include "client/tool/console.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <unistd.h>
#endif

#include "quon/peer.h"

namespace quon::client::console {
namespace {

std::atomic<int> stopWith{0};
std::atomic<bool> statisticsWanted{false};
std::atomic<peer*> toWake{nullptr};

std::mutex inputMutex;
std::condition_variable inputTaken;
std::string inputWaiting;
bool inputEnded = false;
// The reader waits while this much is read and not taken: a sender whose
// queue is full takes no input, and a large file stays in the file.
constexpr std::size_t inputLimit = std::size_t{4} << 20;

void noteStop(int signal) {
    stopWith = signal;
    // Async-signal-safe: a write to the waiter's event.
    if (peer* p = toWake.load()) p->wake();
}

#ifdef _WIN32

BOOL WINAPI onConsoleEvent(DWORD event) {
    // Runs on a thread of its own; returning TRUE keeps the process alive
    // until the loop has said bye (a closed window allows a few seconds).
    noteStop(event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? SIGINT : SIGTERM);
    return TRUE;
}

// Up to `size` bytes of standard input: the count, 0 at its end, -1 on an error.
long readInput(char* buffer, unsigned size) { return _read(0, buffer, size); }

#else

void onSignal(int signal) { noteStop(signal); }

void onStatisticsSignal(int) {
    statisticsWanted = true;
    if (peer* p = toWake.load()) p->wake();
}

long readInput(char* buffer, unsigned size) {
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buffer, size);
        if (n >= 0 || errno != EINTR) return static_cast<long>(n);
    }
}

#endif

}  // namespace

void catchStop(peer& woken) {
    toWake = &woken;
#ifdef _WIN32
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a wait returns at once
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
#endif
}

int stopSignal() { return stopWith.load(); }

bool inputIsTerminal() {
#ifdef _WIN32
    return _isatty(0) != 0;
#else
    return ::isatty(STDIN_FILENO) == 1;
#endif
}

lineRead readFirstLine(std::string& line, std::size_t limit) {
    line.clear();
    line.reserve(limit);
    for (;;) {
        char ch = 0;
        long n = readInput(&ch, 1);
        if (n < 0) return lineRead::failed;
        if (n == 0) return line.empty() ? lineRead::ended : lineRead::read;
        if (ch == '\n') return lineRead::read;
        if (line.size() == limit) return lineRead::tooLong;
        line.push_back(ch);
    }
}

void catchStatisticsRequest(peer& woken) {
    toWake = &woken;
#ifndef _WIN32
    struct sigaction action {};
    action.sa_handler = onStatisticsSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(SIGUSR1, &action, nullptr);
    // Ctrl-\ is never typed in a chat; piped input leaves SIGQUIT as it was.
    if (::isatty(STDIN_FILENO) == 1) ::sigaction(SIGQUIT, &action, nullptr);
#else
    (void)woken;
#endif
}

bool statisticsRequested() { return statisticsWanted.exchange(false); }

void prepareStreams() {
#ifdef _WIN32
    (void)_setmode(_fileno(stdout), _O_BINARY);
#else
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

void startReadingInput(peer& woken) {
    // Detached: a read that blocks forever must not keep the process from
    // exiting, and the process ends it when main returns.
    std::thread([&woken] {
        char buffer[4096];
        for (;;) {
            {
                std::unique_lock lock{inputMutex};
                inputTaken.wait(lock, [] { return inputWaiting.size() < inputLimit; });
            }
            long n = readInput(buffer, sizeof buffer);
            {
                std::lock_guard lock{inputMutex};
                if (n > 0) {
                    inputWaiting.append(buffer, static_cast<std::size_t>(n));
                } else {
                    inputEnded = true;
                }
            }
            woken.wake();
            if (n <= 0) return;
        }
    }).detach();
}

std::string takeInput(bool& ended) {
    std::string taken;
    {
        std::lock_guard lock{inputMutex};
        taken.swap(inputWaiting);
        ended = inputEnded;
    }
    inputTaken.notify_one();
    return taken;
}

bool writeOut(std::string_view bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) return false;
    return std::fflush(stdout) == 0;
}

void say(std::string_view line) {
    // Two writes to an unbuffered stream, no joined copy: a line may hold the share code.
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
    (void)std::fputc('\n', stderr);
    (void)std::fflush(stderr);
}

}  // namespace quon::client::console
