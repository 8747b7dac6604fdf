#include "client/relayMove.h"

#include <algorithm>

#include "client/frame.h"
#include "common/wireWords.h"

namespace quon::client {

void relayMove::startGuest(timePoint now, outbox& out) {
    if (current != state::idle) return;
    current = state::asking;
    codes.clear();
    ++moves;
    // Sent once and again only when no answer can still be on its way: a
    // second host request would tear down the code of the first.
    request = rendezvous{timings};
    request.host(now, out);
}

bool relayMove::offered(std::string_view code) const {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

bool relayMove::codeIssued(const std::string& code, timePoint now, outbox& out) {
    if (current == state::idle || current == state::moved) return false;
    if (request.takeCodeReply()) {
        // A code that comes after we gave up waiting is still taken: the move
        // goes ahead, and the server's slot is not left to lapse unused.
        // Of several answers to resent requests the last is live.
        codes = {code};
        firstCodeAt = now;
    } else if (!codes.empty() && now - firstCodeAt < timings.requestRetry && !offered(code) &&
               codes.size() < maxMoveCodes) {
        // A second code for the one request: one of them is forged, and
        // which one only the host's joins can tell.
        codes.push_back(code);
    } else {
        return false;
    }
    sent = 0;
    offer(now, out);
    return true;
}

void relayMove::refusedByServer(std::string reply) {
    // Noted, not believed: it stands only if no code came by the end of the
    // request's wait, as for any MAXCN (anyone can forge one).
    if (current == state::asking) request.refused(std::move(reply));
}

void relayMove::offer(timePoint now, outbox& out) {
    current = state::offering;
    out.sealedRelay(encodeMove(codes));
    ++sent;
    nextAt = now + timings.requestRetry;
}

bool relayMove::movedArrived(std::string_view code) {
    if (!offered(code) || current == state::moved || current == state::asking) return false;
    privateCode = std::string{code};
    current = state::moved;
    nextAt = timePoint::max();
    return true;
}

void relayMove::moveFailed(timePoint now, outbox& out) {
    if (current != state::offering && current != state::gaveUp) return;
    if (moves >= movesTried) {
        current = state::gaveUp;
        return;
    }
    current = state::idle;
    startGuest(now, out);
}

void relayMove::moveAsked(std::string_view body, std::uint64_t counter, timePoint now, outbox& out) {
    // A late copy of a frame older than the one acted on names codes the
    // guest has since replaced.
    if (counter < newestFrame) return;
    newestFrame = counter;
    auto named = decodeMoveCodes(body);
    bool namesOurs = std::find(named.begin(), named.end(), privateCode) != named.end();
    if (current == state::moved && namesOurs) {
        // Our word that we joined was lost: say it again, from there.
        out.sealedPrivately(encodeMoved(privateCode));
        return;
    }
    if (current == state::joining && namesOurs) {
        // The same request's codes, perhaps one more: tried after the rest.
        for (const auto& c : named) {
            if (c != privateCode && std::find(codes.begin(), codes.end(), c) == codes.end()) codes.push_back(c);
        }
        return;
    }
    codes = std::move(named);
    tryNext(now, out);
}

void relayMove::tryNext(timePoint now, outbox& out) {
    if (codes.empty()) {
        // None carried the guest's frames: it asks the server again.
        current = state::gaveUp;
        nextAt = timePoint::max();
        out.sealedRelay(encodeMoveFailed());
        return;
    }
    privateCode = codes.front();
    codes.erase(codes.begin());
    sent = 0;
    // From a fresh socket: the one before may be the live guest of a code
    // tried earlier, which the server would hold against this join.
    join(now, out, true);
}

void relayMove::join(timePoint now, outbox& out, bool fresh) {
    current = state::joining;
    // An rjoin when the pair wants a direct path: the server's notices name
    // each to the other again (the first may have been lost); the one to the
    // guest names our second socket, whose public address is our first's
    // where the NAT keeps ports.
    out.toServerPrivately(std::string{rjoin ? rjoinWord : joinWord} + " " + privateCode, fresh);
    // The server ignores a repeated join from its live guest, so a lost START
    // cannot be asked for again; a sealed frame that reaches the guest from
    // here, and its answer, prove the join as well.
    if (sent > 0) out.sealedPrivately(encodeMoved(privateCode));
    ++sent;
    nextAt = now + timings.requestRetry;
}

bool relayMove::joinProved(timePoint, outbox& out) {
    // Late, after the codes ran out, it still completes the move: the guest's
    // frames reach the socket that joined the code last.
    if (privateCode.empty() || (current != state::joining && current != state::gaveUp)) return false;
    current = state::moved;
    codes.clear();
    nextAt = timePoint::max();
    out.sealedPrivately(encodeMoved(privateCode));
    return true;
}

void relayMove::codeUnknown() {
    // Forgeable, like any NOKEY: the joins go on until their attempts run
    // out, and a real NOKEY answers each of them.
}

relayMove::timePoint relayMove::service(timePoint now, outbox& out) {
    switch (current) {
        case state::asking:
            if (auto due = request.retry(now, out)) return *due;
            current = request.refusal() ? state::refused : state::gaveUp;
            return timePoint::max();
        case state::offering:
            if (now < nextAt) return nextAt;
            if (sent >= timings.requestAttempts) {
                // The first path stays; a late proof still completes the move.
                current = state::gaveUp;
                return timePoint::max();
            }
            offer(now, out);
            return nextAt;
        case state::joining:
            if (now < nextAt) return nextAt;
            if (sent >= joinsPerCode) {
                tryNext(now, out);
            } else {
                join(now, out, false);
            }
            return nextAt;
        case state::idle:
        case state::moved:
        case state::refused:
        case state::gaveUp:
            break;
    }
    return timePoint::max();
}

}  // namespace quon::client
