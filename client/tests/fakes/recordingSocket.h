/*
 * Stands in for a network socket: sendTo copies the bytes and the address into sends, in call
 * order, and reports success without sending anything.
 */
#pragma once

#include <string>
#include <vector>

#include "quon/datagramSocket.h"

namespace quon::client {

// Keeps every send.
class recordingSocket final : public datagramSocket {
public:
    struct sent {
        std::string bytes;
        peerAddress to;
    };
    std::optional<failure> sendTo(std::string_view bytes, const peerAddress& to) override {
        sends.push_back({std::string{bytes}, to});
        return std::nullopt;
    }
    std::vector<sent> sends;
};

}  // namespace quon::client
