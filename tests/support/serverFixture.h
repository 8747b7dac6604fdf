#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/relayServer.h"
#include "relay/sessionKeys.h"
#include "tests/support/manualClock.h"
#include "tests/support/recordingLog.h"
#include "tests/support/recordingSocket.h"
#include "tests/support/scriptedRandom.h"
#include "tests/support/testHashKey.h"

namespace quon {

// A server wired to fakes: datagrams go in through step, sends and log lines are recorded.
struct serverFixture : ::testing::Test {
    manualClock clock;
    memoryStore store{clock, testHashKey};
    scriptedRandom random;
    recordingLog log;
    recordingSocket socket;
    relayServer server{9000, store, defaultMaxActiveSessions, clock, random, log};

    static peerAddress v4(std::uint8_t last, std::int64_t port = 5000) {
        return peerAddress::fromIPv4({192, 0, 2, last}, port);
    }
    static peerAddress v6(std::uint16_t last, std::int64_t port = 5000) {
        peerAddress address;
        address.ip = {0x20, 0x01, 0x0d, 0xb8};
        address.ip[14] = static_cast<std::uint8_t>(last >> 8);
        address.ip[15] = static_cast<std::uint8_t>(last);
        address.port = port;
        return address;
    }
    static std::string keyOf(const peerAddress& address) { return std::string{relayServer::packAddr(address).view()}; }

    void receive(const peerAddress& from, std::string_view datagram) { server.step(socket, datagram, from); }

    // Sends `host` and returns the code it was answered with.
    std::string host(const peerAddress& from) {
        receive(from, "host");
        return socket.sent.empty() ? "" : socket.sent.back().bytes;
    }

    // Hosts with `from` and joins with `guest`; returns the code.
    std::string joined(const peerAddress& from, const peerAddress& guest) {
        auto code = host(from);
        receive(guest, "join " + code);
        return code;
    }

    // What was sent since the last call, and to whom.
    std::vector<sentDatagram> takeSent() { return std::exchange(socket.sent, {}); }
    std::vector<std::string> takeMessages() {
        auto messages = log.messages();
        log.file.clear();
        log.console.clear();
        return messages;
    }
};

}  // namespace quon
