#include "relay/logSink.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quon {

// Standard output may be a pipe or terminal that nobody reads, and its file
// description is shared with other processes, so it is not switched to
// non-blocking: the line is written only when the console can take it now,
// and otherwise dropped (relay.log still gets it). A line is far shorter than
// PIPE_BUF, and a pipe that polls writable takes that much without blocking.
void consoleAndFileLog::toConsole(std::string_view bytes) {
    pollfd console{consoleFd, POLLOUT, 0};
    if (::poll(&console, 1, 0) != 1 || (console.revents & POLLOUT) == 0) {
        ++dropped;
        return;
    }
    [[maybe_unused]] auto ignored = ::write(consoleFd, bytes.data(), bytes.size());
}

std::optional<failure> consoleAndFileLog::appendToFile(std::string_view bytes) {
    // Non-blocking, so that a FIFO without a reader fails to open instead of
    // stopping the server. Not through a symbolic link: whoever can write the
    // directory could point one at any file the server may append to, and
    // the lines carry text that peers chose.
    int fd = ::openat(directoryFd, path.c_str(),
                      O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) return failure{"open " + path + ": " + std::strerror(errno)};
    [[maybe_unused]] auto ignored = ::write(fd, bytes.data(), bytes.size());
    ::close(fd);
    return std::nullopt;
}

}  // namespace quon
