#include "relay/logSink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quon {

void consoleAndFileLog::toConsole(std::string_view bytes) {
    [[maybe_unused]] auto ignored = ::write(consoleFd, bytes.data(), bytes.size());
}

std::optional<failure> consoleAndFileLog::appendToFile(std::string_view bytes) {
    // Non-blocking, so that a FIFO without a reader fails to open instead of
    // stopping the server.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) return failure{"open " + path + ": " + std::strerror(errno)};
    [[maybe_unused]] auto ignored = ::write(fd, bytes.data(), bytes.size());
    ::close(fd);
    return std::nullopt;
}

}  // namespace quon
