#pragma once

#include <fcntl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quon/result.h"

namespace quon {

// Where event-log lines go: the console and the log file.
class logSink {
public:
    virtual ~logSink() = default;
    // Write failures are ignored by design: the log must never stop serving.
    // Never blocks: a line the console cannot take at once is dropped from it.
    virtual void toConsole(std::string_view bytes) = 0;
    // Appends to the log file; the only failure reported is that it could not be opened.
    virtual std::optional<failure> appendToFile(std::string_view bytes) = 0;
    // Lines toConsole dropped so far, for the statistics.
    virtual std::uint64_t consoleLinesDropped() const { return 0; }
};

// Standard output and relay.log in the working directory (or in the
// directory open as `directory`), the file opened and closed for every line
// so each line is on disk when the call returns.
class consoleAndFileLog final : public logSink {
public:
    explicit consoleAndFileLog(int console = 1, std::string file = "relay.log", int directory = AT_FDCWD)
        : consoleFd(console), directoryFd(directory), path(std::move(file)) {}
    void toConsole(std::string_view bytes) override;
    std::optional<failure> appendToFile(std::string_view bytes) override;
    std::uint64_t consoleLinesDropped() const override { return dropped; }

private:
    int consoleFd;
    int directoryFd;
    std::string path;
    std::uint64_t dropped = 0;
};

}  // namespace quon
