#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "quon/result.h"

namespace quon::client {

enum class toolCommand { help, host, join, ping };

struct toolOptions {
    toolCommand command = toolCommand::help;
    std::string helpTopic;  // for help: "", "host", "join" or "ping"
    std::string server;     // HOST:PORT as typed
    std::string code;       // as typed; all words after the server, joined
    bool direct = false;
    std::chrono::milliseconds linger{2000};
    int count = 4;
    std::chrono::milliseconds interval{1000};
    std::chrono::milliseconds timeout{2000};
};

// args excludes the program name.
result<toolOptions> parseToolOptions(const std::vector<std::string_view>& args);
std::string usageText(std::string_view topic);

}  // namespace quon::client
