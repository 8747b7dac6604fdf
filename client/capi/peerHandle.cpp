/*
 * Translates between the C++ library's enums and the integer constants of the C interface, and
 * records each call's outcome in the handle. Both fail overloads and succeed go through
 * setMessage, so the status a call returns and the text quon_peer_last_error reads are set
 * together. The timeout helpers read a negative int as no limit, and copyText hands a string out
 * in full or not at all, reporting the size it needs either way.
 */
#include "client/capi/peerHandle.h"

#include <cstring>

namespace quon::capi {

using namespace quon::client;

int statusOf(errorKind kind) {
    switch (kind) {
        case errorKind::other: return QUON_PEER_OTHER;
        case errorKind::badInput: return QUON_PEER_BAD_INPUT;
        case errorKind::badState: return QUON_PEER_BAD_STATE;
        case errorKind::nameResolution: return QUON_PEER_NAME_RESOLUTION;
        case errorKind::socketError: return QUON_PEER_SOCKET_ERROR;
        case errorKind::noServerAnswer: return QUON_PEER_NO_SERVER_ANSWER;
        case errorKind::serverFull: return QUON_PEER_SERVER_FULL;
        case errorKind::unknownCode: return QUON_PEER_UNKNOWN_CODE;
        case errorKind::nobodyJoined: return QUON_PEER_NOBODY_JOINED;
        case errorKind::partnerSilent: return QUON_PEER_PARTNER_SILENT;
        case errorKind::partnerLeft: return QUON_PEER_PARTNER_LEFT;
        case errorKind::authenticationFailed: return QUON_PEER_AUTHENTICATION_FAILED;
        case errorKind::timeout: return QUON_PEER_TIMEOUT;
        case errorKind::interrupted: return QUON_PEER_INTERRUPTED;
        case errorKind::guessingSuspected: return QUON_PEER_GUESSING_SUSPECTED;
        case errorKind::poolFull: return QUON_PEER_POOL_FULL;
        case errorKind::noInstanceAnswered: return QUON_PEER_NO_INSTANCE_ANSWERED;
        case errorKind::badPoolMap: return QUON_PEER_BAD_POOL_MAP;
        case errorKind::queueFull: return QUON_PEER_QUEUE_FULL;
    }
    return QUON_PEER_OTHER;
}

int pathOf(pathKind path) {
    switch (path) {
        case pathKind::relay: return QUON_PEER_RELAY;
        case pathKind::direct: return QUON_PEER_DIRECT;
    }
    return QUON_PEER_RELAY;
}

int kindOf(delivery kind) {
    switch (kind) {
        case delivery::reliableOrdered: return QUON_PEER_RELIABLE_ORDERED;
        case delivery::reliableUnordered: return QUON_PEER_RELIABLE_UNORDERED;
        case delivery::unreliableSequenced: return QUON_PEER_UNRELIABLE_SEQUENCED;
        case delivery::unreliable: return QUON_PEER_UNRELIABLE;
    }
    return QUON_PEER_RELIABLE_ORDERED;
}

// The reverse of kindOf, but its number comes from a C caller and can be anything, so an unknown
// one gives nullopt for the caller to refuse instead of a default.
std::optional<delivery> deliveryOf(int kind) {
    switch (kind) {
        case QUON_PEER_RELIABLE_ORDERED: return delivery::reliableOrdered;
        case QUON_PEER_RELIABLE_UNORDERED: return delivery::reliableUnordered;
        case QUON_PEER_UNRELIABLE_SEQUENCED: return delivery::unreliableSequenced;
        case QUON_PEER_UNRELIABLE: return delivery::unreliable;
        default: return std::nullopt;
    }
}

namespace {

// assign may have to allocate, and fail also runs inside the catch blocks of guarded, so nothing
// may escape from here. When storing fails, a literal that needs no memory takes over;
// quon_peer_last_error prefers a non-null fixedMessage, which is why a stored text must reset it.
void setMessage(quon_peer* h, std::string_view text) noexcept {
    try {
        h->message.assign(text);
        h->fixedMessage = nullptr;
    } catch (...) {
        h->fixedMessage = "out of memory";
    }
}

}  // namespace

int fail(quon_peer* h, int status, std::string_view text) noexcept {
    setMessage(h, text);
    return status;
}

int fail(quon_peer* h, const failure& f) noexcept { return fail(h, statusOf(f.kind), f.text); }

int succeed(quon_peer* h) noexcept {
    setMessage(h, "");
    return QUON_PEER_OK;
}

// Zero stays a limit of zero milliseconds; it does not mean "no limit".
std::optional<std::chrono::milliseconds> timeoutOf(int ms) {
    if (ms < 0) return std::nullopt;
    return std::chrono::milliseconds(ms);
}

std::chrono::milliseconds boundedTimeoutOf(int ms) {
    return ms < 0 ? std::chrono::milliseconds::max() : std::chrono::milliseconds(ms);
}

int copyText(quon_peer* h, std::string_view text, char* out, std::size_t outSize, std::size_t* needed) {
    std::size_t want = text.size() + 1;
    if (needed != nullptr) *needed = want;
    // NULL with size 0 is allowed as a size query: want is at least 1, so the next check returns
    // before memcpy could see the NULL. For "abc", *needed is 4 and a buffer of 3 is refused
    // untouched.
    if (out == nullptr && outSize > 0) return fail(h, QUON_PEER_BAD_INPUT, "the buffer is NULL");
    if (outSize < want) {
        return fail(h, QUON_PEER_BUFFER_TOO_SMALL,
                    "the buffer holds " + std::to_string(outSize) + " bytes; " + std::to_string(want) + " are needed");
    }
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return succeed(h);
}

}  // namespace quon::capi
