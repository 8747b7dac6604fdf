#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quon/clockSource.h"
#include "quon/peerSession.h"
#include "quon/relayPool.h"
#include "quon/result.h"
#include "quon/udpSocket.h"

namespace quon::platform {
class waiter;
}

namespace quon::client {

using quon::udpSocket;
class poolPhase;
class portMapping;

// How a host chooses among a pool's instances.
struct poolOptions {
    std::string region;  // empty: the region that answers first, then the next nearest
    std::chrono::milliseconds hostLimit{20000};  // then hosting fails with poolFull or noInstanceAnswered
};

// What the last hosting in a pool did.
struct poolHostingStats {
    int tries = 0;    // host requests sent, one at a time
    int refused = 0;  // instances that answered MAXCN
    int silent = 0;   // instances that did not answer in time (or whose name did not resolve)
    std::optional<std::size_t> instance;  // the one that issued the code; none when the hosting failed
    std::string region;                   // ... and its region
};

// How a peer looks for direct paths beyond what the server sees.
struct peerOptions {
    // Asks the local router for a mapping of the peer's UDP port (NAT-PMP,
    // then UPnP-IGD) in a thread of its own, from the first host(), join()
    // or pump() on, so nothing waits for a router; the public address it gives is offered to the partner as one
    // more direct-path candidate, proved by punching like any other. The
    // mapping is removed when the session ends (close(), or the
    // destructor), waiting a second at most. Not asked for a server on
    // loopback (its partners are on this machine), and on a pool once the
    // instance is chosen. Nothing happens in a build without port mapping
    // (the Windows one); see portMappingBuilt().
    bool askRouterForMapping = true;
};

// What the local router mapped to the peer's socket.
struct routerMapping {
    peerAddress address;   // public address and port
    std::string protocol;  // "NAT-PMP" or "UPnP-IGD"
};

// A peer with its own socket and the system clock. The blocking calls are
// for simple programs; a program with an event loop of its own polls
// descriptor() for reading and calls pump() when it is readable or when
// nextDeadline() has come, then drains nextEvent().
class peer {
public:
    // serverEndpoint: "host:port", "[v6]:port" or "v6:port".
    static result<std::unique_ptr<peer>> open(std::string_view serverEndpoint, sessionTimings timings = {},
                                              peerOptions options = {});
    static result<std::unique_ptr<peer>> open(const peerAddress& server, sessionTimings timings = {},
                                              peerOptions options = {});
    // Many servers behind one share code. A pool of one is its HOST:PORT.
    static result<std::unique_ptr<peer>> open(const relayPool& pool, sessionTimings timings = {},
                                              poolOptions options = {}, peerOptions peering = {});
    // One session, one pair of sockets: a peer is neither copied nor moved.
    peer(const peer&) = delete;
    peer& operator=(const peer&) = delete;

    // Without a timeout these wait until the session's own limits end them.
    // When the timeout passes first they fail with errorKind::timeout and the
    // session goes on: host() again, or waitForPartner(), waits further.
    using optionalTimeout = std::optional<std::chrono::milliseconds>;
    result<std::string> host(optionalTimeout timeout = {});  // the share code, once the server issued its part
    // Host: until a guest answered. Guest (after join): until the host answered.
    std::optional<failure> waitForPartner(optionalTimeout timeout = {});
    std::optional<failure> join(std::string_view code, joinMode how = joinMode::relay, optionalTimeout timeout = {});
    // Says bye to the partner; the destructor does it too.
    void close();
    ~peer();

    // Ends the blocking call under way, or the next one, with
    // errorKind::interrupted; the session goes on. Safe in a signal handler,
    // so Ctrl-C can end a wait for a partner at once. A signal whose handler
    // runs during a wait ends it in the same way.
    void wake() noexcept;

    // A message on channel 0 (reliable ordered), or on a channel of
    // sessionTimings::channels; see peerSession::send for the refusals.
    std::optional<failure> send(std::string_view data);
    std::optional<failure> send(std::size_t channel, std::string_view data);
    // A message from the partner, on any channel; nullopt when none came within timeout.
    result<std::optional<std::string>> receive(std::chrono::milliseconds timeout);
    struct message {
        std::size_t channel = 0;
        std::string data;
    };
    result<std::optional<message>> receiveMessage(std::chrono::milliseconds timeout);
    // Until the partner acknowledged every reliable message sent so far:
    // nullopt then, errorKind::timeout when the timeout passed first.
    // Messages that arrive meanwhile wait for receive() or nextEvent().
    std::optional<failure> waitUntilAcknowledged(optionalTimeout timeout = {});
    transportStats statistics() const;
    // The session's table of channels (as sessionTimings::channels), before
    // host() or join(): badInput for a table checkChannels refuses, badState later.
    std::optional<failure> setChannels(std::vector<delivery> channels);
    // Now, and for the session a pool's instance gets later; 0: no cap.
    void setSendRateLimit(std::uint64_t bytesPerSecond);
    result<std::chrono::microseconds> ping(std::chrono::milliseconds timeout);

    // Turns peerOptions::askRouterForMapping on (asks now, if not asking
    // already and host(), join() or pump() was called) or off (stops
    // asking and removes a mapping made, waiting a second at most).
    void setPortMapping(bool askRouter);
    // Whether this build can ask a router at all (not on Windows).
    static bool portMappingBuilt();
    // The public address and port the router mapped to the peer's socket,
    // once it answered; none before, without a router that maps, or when
    // port mapping is off. A peer's own loop sees it offered at the next pump().
    std::optional<client::routerMapping> mappedByRouter() const;

    pathKind path() const { return sessionState->path(); }
    // The session itself, which cannot be copied (its keys and counters stay
    // in one place). In a pool, host() and join() replace it with one on the
    // chosen instance. A caller that drives it directly passes the time of
    // this peer's clock (steady_clock) and calls sendQueued() after.
    peerSession& session() { return *sessionState; }
    const peerSession& session() const { return *sessionState; }
    // In a pool: the instance of the session, once chosen.
    std::optional<std::size_t> instanceNumber() const;
    const poolHostingStats& lastHosting() const;
    // A pool's hosting under way has sent for a few seconds and heard
    // nothing at all from any instance: outgoing UDP may be blocked. For a
    // hint while the hosting goes on; its failure says the same.
    bool hostingHearsNothing() const;

    // Readable whenever either of the peer's two sockets is (the second
    // carries a host's relay path once it moved to the private code).
    // One thing to wait on, readable (POSIX: a descriptor for poll) or
    // signalled (Windows: an event HANDLE) while a datagram waits.
    nativeHandle waitHandle() const;
#ifndef _WIN32
    int descriptor() const { return static_cast<int>(waitHandle()); }
#endif
    std::optional<failure> pump();
    // Sends what the session (and a pool's hosting) queued; every call of
    // this class does so itself, and so does pump().
    void sendQueued();
    // A new second socket on a new port, watched like the old one, which it
    // replaces (closing a socket takes it out of the waiter). The old one
    // stays when no new one can be opened: a join from it is then refused,
    // as a lost datagram would be.
    void renewSecondSocket();
    // Waits, without pumping, until a datagram waits, `until` passes, or
    // wake() is called (or, on POSIX, a signal is handled): for a program's
    // own loop whose other threads wake it.
    void waitUntil(std::chrono::steady_clock::time_point until);
    std::optional<peerEvent> nextEvent();
    // When pump() is due next, as the last service said.
    std::chrono::steady_clock::time_point nextDeadline() const;

private:
    peer(udpSocket s, udpSocket second, std::unique_ptr<platform::waiter> w, const peerAddress& server,
         sessionTimings timings);
    // The interface addresses, and the router's mapping once it came.
    std::vector<peerAddress> offeredAddresses() const;
    // A mapping came, changed or went since the session last heard: offer again.
    void takeMappingNews();
    // Asks the router, when wanted and worth it (the server is known and not on this machine).
    void startMapping();
    template <class Done>
    std::optional<failure> runUntil(Done done, std::chrono::steady_clock::time_point giveUpAt);
    bool sessionOver() const;
    bool poolHostingUnderWay() const;
    const std::optional<failure>& poolFailure() const;
    // The pool's phase chose an instance: the session runs on it from now on.
    void takePoolOutcome();
    void useInstance(const peerAddress& server, const std::string& instanceCode);

    udpSocket socket;        // the server's requests, the share code's relay path, the direct path
    std::optional<udpSocket> secondSocket;  // a host's relay path on the private code, once moved
    std::unique_ptr<platform::waiter> waiting;  // both sockets, and wake()
    systemClock clock;
    sessionTimings timings;
    std::vector<peerAddress> ownAddresses;
    bool mappingWanted = false;
    bool mappingMayStart = false;  // host(), join() or pump() was called
    std::unique_ptr<portMapping> mapping;  // none when off, or not worth asking for
    std::uint64_t mappingNewsSeen = 0;
    std::unique_ptr<peerSession> sessionState;
    std::deque<peerEvent> pending;

    // A pool of more than one instance: the phase before the session has
    // one, and which it chose.
    std::unique_ptr<poolPhase> pooled;
};

}  // namespace quon::client
