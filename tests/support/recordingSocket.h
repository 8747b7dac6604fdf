/*
 * Stands in for a real socket: sendTo copies the datagram and its destination into a list for
 * tests to read, and sends nothing.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quon/datagramSocket.h"

namespace quon {

struct sentDatagram {
    std::string bytes;
    peerAddress to;
};

// Keeps every send; can fail the next one.
class recordingSocket final : public datagramSocket {
public:
    std::optional<failure> sendTo(std::string_view bytes, const peerAddress& to) override {
        // Recorded before the failure check, so a send that fails is listed too.
        sent.push_back({std::string{bytes}, to});
        if (nextFailure) {
            auto f = std::move(*nextFailure);
            nextFailure.reset();
            return f;
        }
        return std::nullopt;
    }
    // A second call before the next send replaces the first text; failures do not queue up.
    void failNext(std::string text) { nextFailure = failure{std::move(text)}; }

    std::vector<sentDatagram> sent;

private:
    std::optional<failure> nextFailure;
};

}  // namespace quon

namespace quon::client {
using quon::recordingSocket;
}  // namespace quon::client
