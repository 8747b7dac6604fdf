#include "client/relayMove.h"

#include <algorithm>

#include "client/frame.h"
#include "common/wireWords.h"

namespace quon::client {

void relayMove::startGuest(timePoint now, outbox& out) {
    if (current != state::idle) return;
    current = state::asking;
    // Sent once and again only when no answer can still be on its way: a
    // second host request would tear down the code of the first.
    request.host(now, out);
}

bool relayMove::codeIssued(const std::string& code, timePoint now, outbox& out) {
    // A code that comes after we gave up waiting is still taken: the move
    // goes ahead, and the server's slot is not left to lapse unused.
    if (current == state::idle || !request.takeCodeReply()) return false;
    // Of several answers the last is live, as for the host's own request.
    privateCode = code;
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
    out.sealedRelay(encodeMove(privateCode));
    ++sent;
    nextAt = now + timings.requestRetry;
}

bool relayMove::movedArrived(std::string_view code) {
    if (privateCode.empty() || code != privateCode || current == state::moved || current == state::asking) {
        return false;
    }
    current = state::moved;
    nextAt = timePoint::max();
    return true;
}

void relayMove::moveAsked(std::string_view code, std::uint64_t counter, timePoint now, outbox& out) {
    if (code == privateCode) {
        newestFrame = std::max(newestFrame, counter);
        if (current == state::moved) {
            // Our word that we joined was lost: say it again, from there.
            out.sealedPrivately(encodeMoved(privateCode));
        } else if (current == state::gaveUp) {
            sent = 0;
            join(now, out);
        }
        return;
    }
    // A late copy of a frame older than the one acted on names a code the
    // guest has since replaced.
    if (counter < newestFrame) return;
    newestFrame = counter;
    privateCode = std::string{code};
    sent = 0;
    join(now, out);
}

void relayMove::join(timePoint now, outbox& out) {
    current = state::joining;
    // A plain join: an rjoin would tell the server's notice of our second
    // socket to the guest, which needs no second direct path.
    out.toServerPrivately(std::string{joinWord} + " " + privateCode);
    // The server ignores a repeated join from its live guest, so a lost START
    // cannot be asked for again; a sealed frame that reaches the guest from
    // here, and its answer, prove the join as well.
    if (sent > 0) out.sealedPrivately(encodeMoved(privateCode));
    ++sent;
    nextAt = now + timings.requestRetry;
}

bool relayMove::joinProved(timePoint, outbox& out) {
    if (privateCode.empty() || (current != state::joining && current != state::gaveUp)) return false;
    current = state::moved;
    joinedOnce = true;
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
        case state::joining:
            if (now < nextAt) return nextAt;
            if (sent >= timings.requestAttempts) {
                // The first path stays; a late proof still completes the move.
                current = state::gaveUp;
                return timePoint::max();
            }
            if (current == state::offering) {
                offer(now, out);
            } else {
                join(now, out);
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
