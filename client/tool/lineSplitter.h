#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "quon/peerSession.h"

namespace quon::client {

// Standard input becomes messages: each line with its line feed, or pieces
// of `piece` bytes of a longer one (maxDataSize for datagrams, the default;
// maxMessageSize for reliable messages); at the end of input the unfinished
// rest goes too.
class lineSplitter {
public:
    explicit lineSplitter(std::size_t largest = maxDataSize) : piece(largest) {}
    void add(std::string_view bytes) {
        // What was taken goes before the buffer grows: each byte moves about once.
        pending.erase(0, start);
        start = 0;
        pending.append(bytes);
    }
    std::optional<std::string> next(bool atEnd) {
        std::string_view rest{pending.data() + start, pending.size() - start};
        // Only the first `piece` bytes can hold the end of the next message.
        auto feed = rest.substr(0, piece).find('\n');
        std::size_t take = 0;
        if (feed != std::string_view::npos) {
            take = feed + 1;
        } else if (rest.size() >= piece) {
            take = piece;
        } else if (atEnd && !rest.empty()) {
            take = rest.size();
        } else {
            return std::nullopt;
        }
        std::string line{rest.substr(0, take)};
        start += take;
        return line;
    }
    // Bytes added and not yet taken.
    std::size_t waiting() const { return pending.size() - start; }

private:
    std::size_t piece;
    std::string pending;
    std::size_t start = 0;  // pending's bytes before it were taken
};

}  // namespace quon::client
