#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quon/result.h"
#include "quon/shareCode.h"

namespace quon::client {

enum class toolCommand { help, version, host, join, ping };

struct toolOptions {
    toolCommand command = toolCommand::help;
    std::string helpTopic;  // for help: "", "host", "join" or "ping"
    std::string server;     // HOST:PORT as typed; empty with a pool
    std::string pool;       // --pool: the pool map's file
    std::string region;     // --region: host in this region of the pool
    std::string code;       // as typed; all words after the server, joined; wiped with the options
    // join without a code in its arguments: the code is the first line of
    // standard input (readCodeLine), the rest of the input the session's lines.
    bool codeFromInput = false;
    std::vector<std::size_t> codeArguments;  // which of args held the code's words (wipeCodeArguments)
    bool direct = false;
    bool portMapping = true;  // --no-port-mapping: do not ask the local router for a mapping
    bool lossy = false;     // lost data frames do not make the exit status 1
    bool reliable = false;  // each line one reliable ordered message, all acknowledged before the bye
    std::chrono::milliseconds linger{2000};
    int count = 4;  // 1 for a pool: one request to each instance
    std::chrono::milliseconds interval{1000};
    std::chrono::milliseconds timeout{2000};

    ~toolOptions() { wipeText(code); }
};

// args excludes the program name. Every failure is bad use: the server's
// HOST:PORT and a join's match code are checked here, before any lookup.
// With --pool the code is checked against the map once it is read.
result<toolOptions> parseToolOptions(const std::vector<std::string_view>& args);

// Overwrites with zeros, in place, the arguments of main (argv, whose
// argv[i + 1] is args[i] of parseToolOptions) that held the share code:
// the process's command line (/proc/PID/cmdline, ps) shows it no more.
void wipeCodeArguments(const toolOptions& o, int argc, char** argv) noexcept;

// The share code of the first line of standard input, as read into `line`:
// its end (CR, LF, spaces, tabs) trimmed, then checked as an argument's is
// (without --pool). `ended`: the input ended before any byte of it.
std::optional<failure> takeCodeLine(std::string& line, bool ended, bool withPool);
std::string usageText(std::string_view topic);
std::string versionText();  // "quon-peer 1.0.0\n"

}  // namespace quon::client
