// The C interface's messages: sending on a channel, receiving with the
// channel, waiting for acknowledgements, and the events of the caller's
// own loop.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "client/capi/peerHandle.h"
#include "client/exhaustive.h"

using namespace quon::client;
using namespace quon::capi;

namespace {

// With size 0 the pointer is not looked at, so it may be NULL. The view borrows the caller's bytes
// and is good only while they are.
std::string_view bytesOf(const void* data, std::size_t size) {
    return size == 0 ? std::string_view{} : std::string_view(static_cast<const char*>(data), size);
}

// One message, from the events held back first, else from the peer.
int receiveInto(quon_peer* h, peer& p, void* buffer, std::size_t bufferSize, std::size_t* size, int* channel,
                int timeoutMs) {
    // Both pointer checks come before anything is taken, so a refused call does not lose a
    // message.
    if (size == nullptr) return fail(h, QUON_PEER_BAD_INPUT, "size is NULL");
    if (buffer == nullptr && bufferSize > 0) return fail(h, QUON_PEER_BAD_INPUT, "the buffer is NULL");
    dataEvent message;
    // Only data events are taken, even from behind others: with a hosted event and then a data
    // event held, the data goes out and the hosted event stays for takeEvent.
    auto heldData = std::find_if(h->held.begin(), h->held.end(),
                                 [](const peerEvent& e) { return std::holds_alternative<dataEvent>(e); });
    if (heldData != h->held.end()) {
        message = std::move(std::get<dataEvent>(*heldData));
        h->held.erase(heldData);
    } else {
        // Reached only when no message is held, so a held one is returned at once, whatever the
        // timeout. A negative timeout becomes the longest duration.
        auto got = p.receiveMessage(boundedTimeoutOf(timeoutMs));
        if (!got.ok()) return fail(h, got.error());
        // A successful result without a message means the time ran out; errors of the peer were
        // returned above.
        if (!got.value()) return fail(h, QUON_PEER_TIMEOUT, "nothing arrived in time");
        message.data = std::move(got.value()->data);
        message.channel = got.value()->channel;
    }
    *size = message.data.size();
    // Size and channel are written before the buffer is checked, so a caller whose buffer is too
    // small learns what to allocate for the next call.
    if (channel != nullptr) *channel = static_cast<int>(message.channel);
    if (bufferSize < message.data.size()) {
        // Built before push_front, which moves the data away and with it the size quoted here.
        std::string why = "the buffer holds " + std::to_string(bufferSize) + " bytes; the message has " +
                          std::to_string(message.data.size());
        // Kept whole for the next call, ahead of any later message.
        h->held.push_front(std::move(message));
        return fail(h, QUON_PEER_BUFFER_TOO_SMALL, why);
    }
    // An empty message may arrive with a NULL buffer of size 0, and memcpy must not be given NULL
    // even for zero bytes.
    if (!message.data.empty()) std::memcpy(buffer, message.data.data(), message.data.size());
    return succeed(h);
}

// The fields of quon_peer_event_ex's first version, size included.
constexpr std::size_t firstEventSize = offsetof(quon_peer_event_ex, text_size) + sizeof(std::size_t);

// The next event into e (whose size is sizeof e); the text as the header says.
int takeEvent(quon_peer* h, peer& p, quon_peer_event_ex& event, char* text, std::size_t textSize) {
    if (text == nullptr && textSize > 0) return fail(h, QUON_PEER_BAD_INPUT, "the text buffer is NULL");
    // Filled in before looking for an event, so when none is waiting the caller reads
    // QUON_PEER_EVENT_NONE together with a status of QUON_PEER_OK: having no event is not a
    // failure.
    event = quon_peer_event_ex{sizeof event, QUON_PEER_EVENT_NONE, QUON_PEER_OK, QUON_PEER_RELAY, 0, 0, 0};
    std::optional<peerEvent> next;
    // Held events go out before the peer is asked for more, or a later event would overtake one
    // the caller has yet to receive.
    if (!h->held.empty()) {
        next = std::move(h->held.front());
        h->held.pop_front();
    } else {
        next = p.nextEvent();
    }
    if (!next) return succeed(h);

    // The address text is made on the spot, so it needs an owner that outlives the visit; words is
    // just a view. The other non-empty texts are literals or lie inside *next.
    std::string via;
    // std::visit needs the same return type from every branch, hence the explicit empty
    // string_view where an event has no text.
    std::string_view words = std::visit(
        exhaustive{
            [&](const hostedEvent& e) {
                event.type = QUON_PEER_EVENT_HOSTED;
                return std::string_view(e.code);
            },
            [&](const connectedEvent&) {
                event.type = QUON_PEER_EVENT_CONNECTED;
                return std::string_view{};
            },
            [&](const pathEvent& e) {
                event.type = QUON_PEER_EVENT_PATH;
                event.path = pathOf(e.path);
                via = e.via.text();
                return std::string_view(via);
            },
            [&](const punchGaveUpEvent&) {
                event.type = QUON_PEER_EVENT_PUNCH_GAVE_UP;
                return std::string_view{};
            },
            [&](const dataEvent& e) {
                event.type = QUON_PEER_EVENT_DATA;
                event.channel = static_cast<int>(e.channel);
                return std::string_view(e.data);
            },
            [&](const pongEvent& e) {
                event.type = QUON_PEER_EVENT_PONG;
                event.round_trip_us = static_cast<int64_t>(e.roundTrip.count());
                return std::string_view{};
            },
            [&](const partnerLeftEvent&) {
                // The session is over as after a failure, with the partner's bye as the reason.
                event.type = QUON_PEER_EVENT_FAILED;
                // The reason goes into event.status, while the call itself still returns
                // QUON_PEER_OK, because taking the event worked. The failedEvent branch does the
                // same, so callers must look at both.
                event.status = QUON_PEER_PARTNER_LEFT;
                return std::string_view("the partner left");
            },
            [&](const failedEvent& e) {
                event.type = QUON_PEER_EVENT_FAILED;
                event.status = statusOf(e.why.kind);
                return std::string_view(e.why.text);
            },
            [&](const writableEvent&) {
                event.type = QUON_PEER_EVENT_WRITABLE;
                return std::string_view{};
            },
        },
        *next);

    // A text needs its NUL too; events without one need no buffer.
    std::size_t want = words.empty() ? 0 : words.size() + 1;
    // The text "abc" wants 4 bytes. With room for 3 the call is refused and text_size is 4, the
    // NUL included; with room for 4 it succeeds and text_size is 3, without the NUL.
    if (textSize < want) {
        event.text_size = want;
        std::string why = "the text buffer holds " + std::to_string(textSize) + " bytes; " + std::to_string(want) +
                          " are needed";
        // Must come after want and why are computed, since words may point into *next and the move
        // can leave it dangling. Going to the front keeps the event first in line for the next
        // call.
        h->held.push_front(std::move(*next));
        return fail(h, QUON_PEER_BUFFER_TOO_SMALL, why);
    }
    if (!words.empty()) std::memcpy(text, words.data(), words.size());
    // A textSize above 0 means text is not NULL, as checked at the top. An event without words
    // thus leaves an empty string and not the text of an earlier event.
    if (textSize > 0) text[words.size()] = '\0';
    event.text_size = words.size();
    return succeed(h);
}

}  // namespace

extern "C" {

int quon_peer_send(quon_peer* h, const void* data, size_t size) { return quon_peer_send_message(h, 0, data, size); }

int quon_peer_send_message(quon_peer* h, int channel, const void* data, size_t size) {
    return guarded(h, [&](peer& p) {
        if (data == nullptr && size > 0) return fail(h, QUON_PEER_BAD_INPUT, "the data is NULL");
        // Must precede the cast to size_t, which would turn -1 into a huge channel number and make
        // any later error name the wrong channel.
        if (channel < 0) return fail(h, QUON_PEER_BAD_INPUT, "channel " + std::to_string(channel) + " is negative");
        if (auto error = p.send(static_cast<std::size_t>(channel), bytesOf(data, size))) return fail(h, *error);
        return succeed(h);
    });
}

int quon_peer_receive(quon_peer* h, void* buffer, size_t bufferSize, size_t* size, int timeoutMs) {
    // Passing no channel pointer does not filter: messages of every channel arrive here, just
    // without saying which one they came on.
    return guarded(h, [&](peer& p) { return receiveInto(h, p, buffer, bufferSize, size, nullptr, timeoutMs); });
}

int quon_peer_receive_message(quon_peer* h, void* buffer, size_t bufferSize, size_t* size, int* channel,
                              int timeoutMs) {
    return guarded(h, [&](peer& p) { return receiveInto(h, p, buffer, bufferSize, size, channel, timeoutMs); });
}

int quon_peer_wait_until_acknowledged(quon_peer* h, int timeoutMs) {
    return guarded(h, [&](peer& p) {
        if (auto error = p.waitUntilAcknowledged(timeoutOf(timeoutMs))) return fail(h, *error);
        return succeed(h);
    });
}

int quon_peer_next_event(quon_peer* h, quon_peer_event* event, char* text, size_t textSize) {
    return guarded(h, [&](peer& p) {
        if (event == nullptr) return fail(h, QUON_PEER_BAD_INPUT, "event is NULL");
        quon_peer_event_ex taken{};
        // The result is copied out whatever the status, so text_size reaches the caller when the
        // text buffer was too small. quon_peer_event is filled without the channel;
        // quon_peer_next_event_ex reports it.
        int status = takeEvent(h, p, taken, text, textSize);
        *event = quon_peer_event{taken.type, taken.status, taken.path, taken.round_trip_us, taken.text_size};
        return status;
    });
}

int quon_peer_next_event_ex(quon_peer* h, quon_peer_event_ex* event, char* text, size_t textSize) {
    return guarded(h, [&](peer& p) {
        if (event == nullptr) return fail(h, QUON_PEER_BAD_INPUT, "event is NULL");
        // size is read from the caller's struct, so it must be set before the call. Anything below
        // the first version could not hold the fields written back.
        if (event->size < firstEventSize) {
            return fail(h, QUON_PEER_BAD_INPUT, "event->size is " + std::to_string(event->size) +
                                                    ": set it to sizeof(quon_peer_event_ex)");
        }
        quon_peer_event_ex taken{};
        int status = takeEvent(h, p, taken, text, textSize);
        // The smaller of the two sizes keeps memcpy inside both structs: a caller with a shorter
        // struct gets the fields it has room for, and one with a longer struct keeps its tail
        // untouched and sees from size how much was filled. As this overwrites size, a loop should
        // set it again before each call.
        taken.size = std::min(event->size, sizeof taken);
        std::memcpy(static_cast<void*>(event), &taken, taken.size);
        return status;
    });
}

}  // extern "C"
