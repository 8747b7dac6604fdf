#pragma once

#include <chrono>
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
std::string usageText(std::string_view topic);
std::string versionText();  // "quon-peer 1.0.0\n"

}  // namespace quon::client
