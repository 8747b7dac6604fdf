#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quon/clockSource.h"
#include "quon/datagramSocket.h"
#include "quon/peerSession.h"

namespace quon::client {

// A peerSession driven as the peer's driver drives it, for the tests: every
// call passes the clock's time, and what the session queued goes out at
// once through the socket it names. The session's own getters stay as they are.
class drivenSession : public peerSession {
public:
    drivenSession(datagramSocket& first, const clockSource& c, peerAddress server, sessionTimings t = {})
        : peerSession(server, t), firstSocket(first), clock(c) {}

    void useSecondSocket(datagramSocket& second) {
        secondSocket = &second;
        peerSession::useSecondSocket();
    }
    // Makes the new second socket that a datagram asks for (a new address
    // on the fake network); without one the old socket sends it.
    std::function<datagramSocket*()> renewSecondSocket;

    void host() {
        peerSession::host(clock.monotonicNow());
        sendQueued();
    }
    void hostIssued(std::string relayCode) {
        peerSession::hostIssued(std::move(relayCode), clock.monotonicNow());
        sendQueued();
    }
    std::optional<failure> join(std::string_view typedCode, joinMode how) {
        auto error = peerSession::join(typedCode, how, clock.monotonicNow());
        sendQueued();
        return error;
    }
    void handleDatagram(std::string_view bytes, const peerAddress& from, socketSide on = socketSide::first) {
        peerSession::handleDatagram(bytes, from, clock.monotonicNow(), on);
        sendQueued();
    }
    timePoint service() {
        auto next = peerSession::service(clock.monotonicNow());
        sendQueued();
        return next;
    }
    std::optional<failure> send(std::string_view data) { return send(0, data); }
    std::optional<failure> send(std::size_t channel, std::string_view data) {
        auto error = peerSession::send(channel, data, clock.monotonicNow());
        sendQueued();
        return error;
    }
    void ping() {
        peerSession::ping(clock.monotonicNow());
        sendQueued();
    }
    void close() {
        peerSession::close(clock.monotonicNow());
        sendQueued();
    }

private:
    void sendQueued() {
        for (const auto& d : takeOutgoing()) {
            if (d.freshSocket && d.from == socketSide::second && renewSecondSocket) {
                if (auto* fresh = renewSecondSocket()) secondSocket = fresh;
            }
            datagramSocket* from = d.from == socketSide::second ? secondSocket : &firstSocket;
            if (from != nullptr) (void)from->sendTo(d.bytes, d.to);
        }
    }

    datagramSocket& firstSocket;
    datagramSocket* secondSocket = nullptr;
    const clockSource& clock;
};

}  // namespace quon::client
