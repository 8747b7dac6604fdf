#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/outbox.h"
#include "client/rendezvous.h"
#include "quon/peerSession.h"

namespace quon::client {

// Moves a connected pair's relay path off the share code's six characters,
// which the server, its operator and whoever was shown the code know, to a
// code that only the two peers know. The server makes the newest joiner of a
// code its guest, so a third party's join of the share code would otherwise
// take the relay path; nobody can join a code they never saw.
//
// The guest hosts the private code from its own socket (a guest of one code
// may host another; its guest entries stay) and sends it to the host sealed.
// The host joins it from a second socket: its first is the share code's host,
// whose datagrams the server sends to that code's guest first, and a live
// guest may not join. Until the private code has a guest, the guest's
// datagrams still reach the host the old way, so nothing stops during the
// move; once it has one, each side's relayed datagrams go to the other's
// socket under the private code, and the share code lapses.
// Forged server replies cannot steer the move: the server's replies are
// hints, and only the partner's sealed frames arriving through a path make
// it count. A guest that gets two different codes for its one request (one
// of them forged) offers both; the host tries each from a fresh second
// socket and keeps the one through which the guest's frames arrive. When
// none does, the host says so and the guest asks the server again.
class relayMove {
public:
    using timePoint = std::chrono::steady_clock::time_point;
    // Whole moves a guest tries before it stays on the first path.
    static constexpr int movesTried = 3;
    // Joins of one code the host sends before it tries the next one.
    static constexpr int joinsPerCode = 3;

    explicit relayMove(const sessionTimings& t) : timings(t), request(t) {}

    // Guest, connected: hosts the private code.
    void startGuest(timePoint now, outbox& out);
    // Guest: the server issued a code; false when no request of ours is
    // outstanding (a stray answer: not ours to take). A second, different
    // code within a request's wait of the first is taken as well: one of
    // the two is forged, and the host finds out which.
    bool codeIssued(const std::string& code, timePoint now, outbox& out);
    // Guest: MAXCN while our request is outstanding: the server may have no
    // room; believed once the request's wait is over without a code.
    void refusedByServer(std::string reply);
    void pong(const std::string& token, timePoint now, outbox& out) { request.pong(token, now, out); }
    // Guest: the host joined one of our codes and said so from there; true
    // the first time, when the private path is ours.
    bool movedArrived(std::string_view code);
    // Guest: the host's word that none of our codes carried our frames:
    // ask the server again, up to movesTried moves in all.
    void moveFailed(timePoint now, outbox& out);

    // Host: the guest's sealed frame names the codes to try; `counter` is
    // the frame's sealed counter, so a late copy of an older frame changes nothing.
    void moveAsked(std::string_view codes, std::uint64_t counter, timePoint now, outbox& out);
    // Host: the guest's sealed frames arrived on the second socket, which
    // proves the join of the code being tried; true when this completes the move.
    bool joinProved(timePoint now, outbox& out);
    // Host: NOKEY on the second socket (the code is gone, or a forgery):
    // the code's joins go on until their attempts run out.
    void codeUnknown();
    // Host: join with rjoin, for a pair that wants a direct path: the
    // server's notices then introduce the two again, in case the first
    // introduction was lost.
    void introduceWithJoin(bool yes) { rjoin = yes; }

    // Resends what is due; when it is due next, or max.
    timePoint service(timePoint now, outbox& out);

    // The relayed datagrams now go under the private code.
    bool moved() const { return current == state::moved; }
    // The code the host joined (or is trying), or the guest's proven one.
    const std::string& code() const { return privateCode; }
    // Asked for a private code and neither moved nor given up yet.
    bool underWay() const { return current == state::asking || current == state::offering || current == state::joining; }
    // The move cannot happen: the first path stays, with its recovery.
    bool abandoned() const { return current == state::refused || current == state::gaveUp; }

private:
    enum class state { idle, asking, offering, joining, moved, refused, gaveUp };
    void offer(timePoint now, outbox& out);
    void tryNext(timePoint now, outbox& out);
    void join(timePoint now, outbox& out, bool fresh);
    bool offered(std::string_view code) const;

    sessionTimings timings;
    rendezvous request;  // the guest's host request, resent only as a host's is
    state current = state::idle;
    std::string privateCode;
    std::vector<std::string> codes;   // guest: issued to the current request; host: still to try
    timePoint firstCodeAt{};          // guest: when the current request's first code came
    int moves = 0;                    // guest: host requests made for a private code
    std::uint64_t newestFrame = 0;    // host: the counter of the move frame acted on
    int sent = 0;                     // move frames, or joins of the code tried
    timePoint nextAt = timePoint::max();
    bool rjoin = false;
};

}  // namespace quon::client
