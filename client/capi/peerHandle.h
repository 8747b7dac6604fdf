#pragma once

// The handle of the C interface and what every entry point shares: the
// conversion of failures to statuses, the last error, the guard that turns
// exceptions into statuses, and the copying of texts out. The entry points
// live by concern in quonPeerC.cpp (opening, sessions, the event loop),
// quonPeerMessages.cpp, quonPeerPools.cpp and quonPeerStatistics.cpp.

#include <chrono>
#include <cstring>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quon/peer.h"
#include "quon/quon_peer.h"

struct quon_peer {
    std::unique_ptr<quon::client::peer> p;
    std::optional<quon::failure> openFailure;
    bool pooled = false;  // a pool of more than one: no server until host or join chose it
    std::string message;
    const char* fixedMessage = "";  // used when message could not be stored
    // Events taken from the peer but not delivered, because the caller's
    // buffer was too small: they go out first, in order.
    std::deque<quon::client::peerEvent> held;
    std::string hostingRegion;  // what the last report's region points to

    // The map of quon_peer_open_pool, and what the strings of the last
    // quon_peer_ping_pool point into.
    std::optional<quon::client::relayPool> map;
    std::vector<std::string> pingTexts;
};

namespace quon::capi {

inline constexpr const char* nullHandleText = "no peer: the handle is NULL";

int statusOf(errorKind kind);
int pathOf(client::pathKind path);
int kindOf(client::delivery kind);
std::optional<client::delivery> deliveryOf(int kind);

int fail(quon_peer* h, int status, std::string_view text) noexcept;
int fail(quon_peer* h, const failure& f) noexcept;
int succeed(quon_peer* h) noexcept;

// Negative: no limit of the call's own.
std::optional<std::chrono::milliseconds> timeoutOf(int ms);
// receive and ping always take a timeout; "no limit" is the longest one.
std::chrono::milliseconds boundedTimeoutOf(int ms);

// Copies text and a terminating NUL when both fit; *needed (if given) is
// the size with the NUL.
int copyText(quon_peer* h, std::string_view text, char* out, std::size_t outSize, std::size_t* needed);

// A struct the caller sized (quon_peer_hosting_report, ...): refused below
// firstSize, the size of its first version; else filled copies the fields
// that fit in its size, size itself set to what was written.
template <class Sized>
int fillSized(quon_peer* h, Sized* out, std::size_t firstSize, const char* name, const char* type, Sized filled) {
    if (out == nullptr) return fail(h, QUON_PEER_BAD_INPUT, std::string(name) + " is NULL");
    if (out->size < firstSize) {
        return fail(h, QUON_PEER_BAD_INPUT, std::string(name) + "->size is " + std::to_string(out->size) +
                                                ": set it to sizeof(" + type + ")");
    }
    filled.size = out->size < sizeof filled ? out->size : sizeof filled;
    std::memcpy(static_cast<void*>(out), &filled, filled.size);
    return succeed(h);
}

// Runs body for a handle that opened; turns every exception into a status.
template <class Body>
int guarded(quon_peer* h, Body body) noexcept {
    if (h == nullptr) return QUON_PEER_BAD_INPUT;
    try {
        if (!h->p) {
            std::string why = h->openFailure ? h->openFailure->text : "unknown reason";
            return fail(h, QUON_PEER_BAD_STATE, "the peer did not open: " + why);
        }
        return body(*h->p);
    } catch (const std::bad_alloc&) {
        return fail(h, QUON_PEER_NO_MEMORY, "out of memory");
    } catch (const std::exception& e) {
        return fail(h, QUON_PEER_OTHER, e.what());
    } catch (...) {
        return fail(h, QUON_PEER_OTHER, "unexpected failure");
    }
}

}  // namespace quon::capi
