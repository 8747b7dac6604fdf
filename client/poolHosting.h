#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quon/peerAddress.h"
#include "quon/peerSession.h"
#include "quon/relayPool.h"
#include "quon/result.h"

namespace quon::client {

// Finds an instance of a pool that issues a code, without any I/O of its
// own: the driver passes the time to every call, feeds it the first
// socket's datagrams, calls service() when due and sends from that socket
// what takeOutgoing() hands back. It pings a
// few instances of every region at once, each with a random token; the
// region that answers first is the nearest and is tried first, its
// instances in random order. No code within a few round trips moves on
// (counted refused if the instance answered MAXCN, else silent).
//
// Each region gets a share of the time that remains when it begins: with k
// regions not begun yet (itself included), 1/k of it; the last one all of
// it. A try waits at least 250 ms, so a full region of thousands would
// otherwise eat the whole limit and the next region, with room, would never
// be asked. A request goes out only while the share lasts, and its wait is
// always waited out. Once every region had its share, the instances left
// untried are asked, nearest region first, until the limit.
//
// Replies carry no proof of origin, so none ends a wait early: a forged
// MAXCN would otherwise move us on while the real code is on its way.
// A code cannot be given back (a second host request opens another
// session), so every code but the one taken holds a slot of its server
// for 120 s unused, whichever is taken: what bounds that waste is when
// host requests go out. The next goes out only when the wait for the one
// before is over, MAXCN or not, so two requests are never in their waits
// at once, and two codes come only when a server answered after its whole
// wait (four round trips, at least 250 ms): a slow server, exactly as in a
// hosting that nobody forged anything into. Forged replies add no session.
// A late code is taken if none was yet, which only ends the hosting sooner.
class poolHosting {
public:
    using timePoint = std::chrono::steady_clock::time_point;
    // A failure of kind badPoolMap ends the hosting with it; any other
    // counts the instance as silent, its reason named in the final error.
    using resolver = std::function<result<peerAddress>(std::size_t instance)>;

    static constexpr std::size_t probesPerRegion = 3;
    static constexpr std::chrono::milliseconds measureLimit{1000};  // no pong by then: map order
    static constexpr std::chrono::milliseconds attemptFloor{250};
    static constexpr std::chrono::milliseconds attemptCeiling{3000};
    static constexpr std::chrono::milliseconds unmeasuredAttempt{1000};  // a region that never answered a ping
    static constexpr std::chrono::milliseconds silenceMemory{60000};   // a silent instance is tried last this long
    static constexpr std::chrono::milliseconds blockedHintAfter{3000};  // nothing heard this long: say so
    static constexpr std::string_view blockedHint =
        "no instance of the pool answered anything: outgoing UDP to the pool's ports may be blocked";

    struct issued {
        std::size_t instance;
        peerAddress server;
        std::string code;  // the server's six characters
    };

    // region: empty for the nearest; else only that region's instances.
    poolHosting(const relayPool& pool, resolver resolve, std::string region, std::chrono::milliseconds totalLimit,
                std::uint64_t seed);

    void start(timePoint now);
    void handleDatagram(std::string_view bytes, const peerAddress& from, timePoint now);
    timePoint service(timePoint now);
    timePoint dueAt() const { return dueNext; }
    // The pings and host requests since the last take, in order; all from
    // the first socket.
    std::vector<outgoingDatagram> takeOutgoing();

    bool finished() const { return outcome.has_value() || failed.has_value(); }
    const std::optional<issued>& found() const { return outcome; }
    const std::optional<quon::failure>& error() const { return failed; }

    // Instances whose wait ended with no code: after MAXCN, or without any
    // answer (or they did not resolve). One whose code came late after all
    // is in neither.
    int refused() const { return refusals; }
    int silent() const { return silences; }
    int tries() const { return attempts; }     // host requests sent
    // Datagrams went out, none came back from any instance for
    // blockedHintAfter: worth a hint while the hosting goes on.
    bool hearsNothing(timePoint now) const {
        return sentAny && !heardAny && now - startedAt >= blockedHintAfter;
    }

private:
    struct regionState {
        std::string name;
        std::vector<std::size_t> instances;
        std::optional<std::chrono::microseconds> roundTrip;  // the fastest pong
        bool begun = false;
        std::vector<std::size_t> queue;  // still to try, next at the back
        timePoint shareEnd{};            // no request goes out after it
    };

    const result<peerAddress>& addressOf(std::size_t instance);
    regionState& regionOf(std::size_t instance);
    regionState* nextRegion();
    void beginRegion(regionState& r, timePoint now);
    void tryNext(timePoint now);
    void giveUp(timePoint now);
    void failWith(const quon::failure& why, timePoint now);
    std::chrono::milliseconds attemptWait(const regionState& r) const;

    const relayPool& pool;
    resolver resolve;
    std::string onlyRegion;
    std::chrono::milliseconds totalLimit;
    std::mt19937_64 random;

    std::vector<regionState> regions;  // never resized after construction: pointers into it stay
    std::vector<regionState*> begunOrder;
    bool anyDraining = false;
    std::unordered_map<std::size_t, result<peerAddress>> resolved;
    std::vector<std::string> unresolved;  // distinct reasons, for the final error
    std::unordered_map<std::string, std::size_t> byAddress;  // instances we spoke to, by address text
    struct probe {
        std::size_t instance;
        timePoint at;
    };
    std::unordered_map<std::string, probe> probesInFlight;  // by RPING token
    bool measuring = true;
    timePoint startedAt{};
    regionState* current = nullptr;
    std::optional<std::size_t> asking;  // the instance whose answer we wait for
    bool askingRefused = false;         // ... and it (or a forger) said MAXCN
    timePoint askingUntil{};
    std::unordered_map<std::size_t, bool> passed;  // asked, waited for in vain: refused?
    int refusals = 0;
    int silences = 0;
    int attempts = 0;
    bool sentAny = false;
    bool heardAny = false;  // any datagram from an instance's address
    timePoint dueNext = timePoint::max();
    std::optional<issued> outcome;
    std::optional<quon::failure> failed;
    std::vector<outgoingDatagram> outgoing;
};

}  // namespace quon::client
