#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/frame.h"

namespace quon::client {

// Standard input becomes datagrams: each line with its line feed, or pieces
// of maxDataSize bytes of a longer one; at the end of input the unfinished
// rest goes too.
class lineSplitter {
public:
    void add(std::string_view bytes) { pending.append(bytes); }
    std::optional<std::string> next(bool atEnd) {
        auto feed = pending.find('\n');
        std::size_t take = 0;
        if (feed != std::string::npos && feed < maxDataSize) {
            take = feed + 1;
        } else if (pending.size() >= maxDataSize) {
            take = maxDataSize;
        } else if (atEnd && !pending.empty()) {
            take = pending.size();
        } else {
            return std::nullopt;
        }
        std::string line = pending.substr(0, take);
        pending.erase(0, take);
        return line;
    }

private:
    std::string pending;
};

}  // namespace quon::client
