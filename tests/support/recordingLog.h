#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/logSink.h"

namespace quon {

// Collects what would go to the console and to relay.log.
class recordingLog final : public logSink {
public:
    void toConsole(std::string_view bytes) override { console.emplace_back(bytes); }
    std::optional<failure> appendToFile(std::string_view bytes) override {
        if (openFailure) return failure{*openFailure};
        file.emplace_back(bytes);
        return std::nullopt;
    }

    // The messages of the file's lines, without time stamp and line feed.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& line : file) {
            auto at = line.find(": ");
            out.push_back(line.substr(at + 2, line.size() - at - 3));
        }
        return out;
    }

    std::vector<std::string> console, file;
    std::optional<std::string> openFailure;
};

}  // namespace quon
