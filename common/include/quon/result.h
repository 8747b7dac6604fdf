#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace quon {

// What went wrong, for programs that act on it rather than on the text.
enum class errorKind {
    other,                 // none of the kinds below
    badInput,              // a malformed argument: address, code, oversized datagram
    badState,              // the call does not fit the session's state
    nameResolution,        // the server's name did not resolve
    socketError,           // the system refused a socket operation
    noServerAnswer,        // requests to the server went unanswered
    serverFull,            // MAXCN
    unknownCode,           // NOKEY
    nobodyJoined,          // the match code lapsed without a guest
    partnerSilent,         // nothing from the partner within the silence limit
    partnerLeft,           // the partner ended the session
    authenticationFailed,  // the partner could not prove the shared secret
    timeout,               // a blocking call's own timeout passed
    interrupted,           // a signal handler ran during a blocking call; the session goes on
    guessingSuspected,     // the host answered as many failed exchanges as a code allows
    poolFull,              // every instance of a pool that answered refused with MAXCN
    noInstanceAnswered,    // no instance of a pool answered a host request
    badPoolMap,            // a pool map that does not parse
    queueFull,             // a send would pass the session's bound on queued data; wait for writableEvent
};

struct failure {
    std::string text;
    errorKind kind = errorKind::other;
};

template <class T>
class result {
public:
    result(T v) : state(std::move(v)) {}
    result(failure f) : state(std::move(f)) {}
    bool ok() const { return state.index() == 0; }
    const T& value() const { assert(ok()); return *std::get_if<0>(&state); }
    T& value() { assert(ok()); return *std::get_if<0>(&state); }
    const failure& error() const { assert(!ok()); return *std::get_if<1>(&state); }

private:
    std::variant<T, failure> state;
};

}  // namespace quon
