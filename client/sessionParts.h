#pragma once

#include <optional>
#include <string>

#include "client/frame.h"
#include "client/handshake.h"
#include "client/outbox.h"
#include "client/pathSelector.h"
#include "client/relayMove.h"
#include "client/rendezvous.h"
#include "client/sealedChannel.h"
#include "client/transport.h"
#include "client/wayBack.h"
#include "quon/peerSession.h"

namespace quon::client {

// The parts a session coordinates, shared by the two files of peerSession:
// the way to a connected session (sessionOpening.cpp) and the session
// itself (peerSession.cpp).
struct peerSession::parts {
    parts(const peerAddress& server, const sessionTimings& t)
        : requests(t), exchange(t), paths(server, t), move(t), back(t), messages(t.channels) {
        messages.setRateLimit(t.sendRateLimit);
    }

    rendezvous requests;    // the talk with the server
    handshake exchange;     // the key exchange
    pathSelector paths;     // relay or direct
    relayMove move;         // the relay path onto the private code
    wayBack back;           // the guest's way back after a change of address
    transport messages;     // channels, acknowledgements, pacing
    std::optional<sealedChannel> channel;  // from the handshake, once the partner proved the key
    outbox out;                            // what the parts asked for since the last flush

    // The direct path's delivery: packets acknowledged and lost on it,
    // counted from the start of the window before the current one.
    struct deliveryWindow {
        std::uint64_t judgedSwitch = 0;
        std::chrono::steady_clock::time_point startedAt{};
        std::uint64_t acked = 0, lost = 0, previousAcked = 0, previousLost = 0;
    } directWindow;
};

inline std::string seconds(std::chrono::milliseconds d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

inline bool isPeerTag(char first) {
    return first == static_cast<char>(wireTag::offer) || first == static_cast<char>(wireTag::answer) ||
           first == static_cast<char>(wireTag::confirm) || first == static_cast<char>(wireTag::sealed);
}

}  // namespace quon::client
