#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "quon/result.h"

namespace quon::testing {

// The status of a child that could not become the program (setting up its
// streams, directory or rights, or the exec, failed).
inline constexpr int launchFailed = 126;

// The one fork and exec of the tests' child processes: the child runs prepare
// (its streams, directory and rights), then command, which is looked up on the
// PATH when it has no slash. Returns the child's pid, or -1 when fork failed.
pid_t spawn(const std::vector<std::string>& command, const std::function<bool()>& prepare);

// A program other than the server (the peer tool, ip) with pipes on its
// standard streams, for tests that write to its input and read its output as
// it comes. Every wait has a limit; the destructor kills and reaps a child
// that is still running. The server itself starts as a runningServer.
class childProcess {
public:
    static result<std::unique_ptr<childProcess>> start(const std::vector<std::string>& argv,
                                                       const std::string& workDir = "");
    ~childProcess();
    childProcess(const childProcess&) = delete;
    childProcess& operator=(const childProcess&) = delete;

    pid_t id() const { return pid; }
    bool write(std::string_view bytes);
    void closeInput();

    // Reads until text shows up on standard output or error; false at the limit.
    bool waitForOutput(std::string_view text, std::chrono::milliseconds limit);
    bool waitForError(std::string_view text, std::chrono::milliseconds limit);
    // Takes what the child wrote, waiting up to `limit` for the first bytes.
    void readFor(std::chrono::milliseconds limit);
    // Exit status (128 + signal when killed), nullopt at the limit.
    std::optional<int> waitExit(std::chrono::milliseconds limit);
    void signal(int number);

    const std::string& output() const { return out; }
    const std::string& errors() const { return err; }

private:
    childProcess() = default;
    bool waitFor(const std::string& stream, std::string_view text, std::chrono::milliseconds limit);
    void readAvailable(int timeoutMs);
    bool reap(int options);

    pid_t pid = -1;
    int inFd = -1, outFd = -1, errFd = -1;
    std::string out, err;
    std::optional<int> status;
};

}  // namespace quon::testing
