#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "quon/peerAddress.h"
#include "quon/peerSession.h"

namespace quon::client {

// What a part of the session asks for: datagrams to send and events to
// report, in order. The parts hold no socket and no key; the session seals,
// sends and queues, so each part is tested by reading its outbox.
enum class route {
    server,        // a request or probe, as written
    relay,         // a key exchange message, in the clear, through the relay
    sealedRelay,   // a frame, sealed, through the relay
    sealedDirect,  // a frame, sealed, to the partner's direct address
    sealedTo,      // a frame, sealed, to `to` (punches and their answers)
    // The host's second socket, from which it joins the guest's private code:
    privateServer,  // the join, as written
    sealedPrivate,  // a frame, sealed, through the relay
    // The host's first socket, whatever socket its relay path uses now:
    // keeps the share code's session, which the guest joins again from a
    // new address, alive.
    sealedFirst,
};

struct outgoing {
    route via;
    std::string bytes;
    peerAddress to{};
    bool freshSocket = false;
};

struct outbox {
    std::vector<outgoing> sends;
    std::vector<peerEvent> events;

    void toServer(std::string text) { sends.push_back({route::server, std::move(text)}); }
    void relay(std::string clear) { sends.push_back({route::relay, std::move(clear)}); }
    void sealedRelay(std::string frame) { sends.push_back({route::sealedRelay, std::move(frame)}); }
    void sealedDirect(std::string frame) { sends.push_back({route::sealedDirect, std::move(frame)}); }
    void toServerPrivately(std::string text, bool freshSocket = false) {
        sends.push_back({route::privateServer, std::move(text), {}, freshSocket});
    }
    void sealedPrivately(std::string frame) { sends.push_back({route::sealedPrivate, std::move(frame)}); }
    void sealedFromFirst(std::string frame) { sends.push_back({route::sealedFirst, std::move(frame)}); }
    void sealedTo(std::string frame, const peerAddress& to) {
        sends.push_back({route::sealedTo, std::move(frame), to});
    }
    // Built in place from the event itself: g++ 12 at -O3 warns falsely
    // about moving a whole peerEvent whose alternative it cannot see.
    template <class Event>
    void report(Event&& e) {
        events.emplace_back(std::in_place_type<std::decay_t<Event>>, std::forward<Event>(e));
    }
};

}  // namespace quon::client
