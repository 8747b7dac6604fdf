// The C interface: a thin layer over quon::client::peer. Every entry point
// either catches everything or cannot throw, so no exception crosses into a
// C caller, and checks every pointer it is given.
#include "quon/quon_peer.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "client/exhaustive.h"
#include "client/frame.h"
#include "quon/peer.h"
#include "quon/pinger.h"

static_assert(QUON_PEER_VERSION_MAJOR == QUON_PROJECT_VERSION_MAJOR &&
                  QUON_PEER_VERSION_MINOR == QUON_PROJECT_VERSION_MINOR &&
                  QUON_PEER_VERSION_PATCH == QUON_PROJECT_VERSION_PATCH,
              "quon_peer.h's version macros must follow the project's version");
static_assert(QUON_PEER_MAX_DATAGRAM == quon::client::maxDataSize,
              "QUON_PEER_MAX_DATAGRAM must be the library's own limit");

using quon::errorKind;
using quon::failure;
using namespace quon::client;

struct quon_peer {
    std::unique_ptr<peer> p;
    std::optional<failure> openFailure;
    bool pooled = false;  // a pool of more than one: no server until host or join chose it
    std::string message;
    const char* fixedMessage = "";  // used when message could not be stored
    // Events taken from the peer but not delivered, because the caller's
    // buffer was too small: they go out first, in order.
    std::deque<peerEvent> held;
    std::string hostingRegion;  // what the last report's region points to

    // The map of quon_peer_open_pool, and what the strings of the last
    // quon_peer_ping_pool point into.
    std::optional<relayPool> map;
    std::vector<std::string> pingTexts;
};

namespace {

constexpr const char* nullHandleText = "no peer: the handle is NULL";

int pathOf(pathKind path) {
    switch (path) {
        case pathKind::relay: return QUON_PEER_RELAY;
        case pathKind::direct: return QUON_PEER_DIRECT;
    }
    return QUON_PEER_RELAY;
}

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
        case errorKind::queueFull: return QUON_PEER_OTHER;
    }
    return QUON_PEER_OTHER;
}

void setMessage(quon_peer* h, std::string_view text) noexcept {
    try {
        h->message.assign(text);
        h->fixedMessage = nullptr;
    } catch (...) {
        h->fixedMessage = "out of memory";
    }
}

int fail(quon_peer* h, int status, std::string_view text) noexcept {
    setMessage(h, text);
    return status;
}

int fail(quon_peer* h, const failure& f) noexcept { return fail(h, statusOf(f.kind), f.text); }

int succeed(quon_peer* h) noexcept {
    setMessage(h, "");
    return QUON_PEER_OK;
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

// Negative: no limit of the call's own.
std::optional<std::chrono::milliseconds> timeoutOf(int ms) {
    if (ms < 0) return std::nullopt;
    return std::chrono::milliseconds(ms);
}

// receive and ping always take a timeout; "no limit" is the longest one.
std::chrono::milliseconds boundedTimeoutOf(int ms) {
    return ms < 0 ? std::chrono::milliseconds::max() : std::chrono::milliseconds(ms);
}

// The share code holds the secret: our copy is wiped whichever way we
// return. The caller's buffer is the caller's to wipe.
struct wipedOnReturn {
    std::string& text;
    ~wipedOnReturn() { wipeText(text); }
};

// Copies text and a terminating NUL when both fit; *needed (if given) is
// the size with the NUL.
int copyText(quon_peer* h, std::string_view text, char* out, std::size_t outSize, std::size_t* needed) {
    std::size_t want = text.size() + 1;
    if (needed != nullptr) *needed = want;
    if (out == nullptr && outSize > 0) return fail(h, QUON_PEER_BAD_INPUT, "the buffer is NULL");
    if (outSize < want) {
        return fail(h, QUON_PEER_BUFFER_TOO_SMALL,
                    "the buffer holds " + std::to_string(outSize) + " bytes; " + std::to_string(want) + " are needed");
    }
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return succeed(h);
}

}  // namespace

extern "C" {

const char* quon_peer_version(void) { return QUON_PEER_VERSION_STRING; }

const char* quon_peer_status_text(int status) {
    switch (status) {
        case QUON_PEER_OK: return "ok";
        case QUON_PEER_TIMEOUT: return "timed out";
        case QUON_PEER_SERVER_FULL: return "server full";
        case QUON_PEER_UNKNOWN_CODE: return "unknown code";
        case QUON_PEER_NO_SERVER_ANSWER: return "no answer from the server";
        case QUON_PEER_NOBODY_JOINED: return "nobody joined";
        case QUON_PEER_PARTNER_SILENT: return "partner silent";
        case QUON_PEER_PARTNER_LEFT: return "partner left";
        case QUON_PEER_AUTHENTICATION_FAILED: return "authentication failed";
        case QUON_PEER_BAD_INPUT: return "bad input";
        case QUON_PEER_BAD_STATE: return "bad state";
        case QUON_PEER_NAME_RESOLUTION: return "name resolution failed";
        case QUON_PEER_SOCKET_ERROR: return "socket error";
        case QUON_PEER_BUFFER_TOO_SMALL: return "buffer too small";
        case QUON_PEER_NO_MEMORY: return "out of memory";
        case QUON_PEER_OTHER: return "other failure";
        case QUON_PEER_INTERRUPTED: return "interrupted by a signal";
        case QUON_PEER_GUESSING_SUSPECTED: return "guessing suspected";
        case QUON_PEER_POOL_FULL: return "pool full";
        case QUON_PEER_NO_INSTANCE_ANSWERED: return "no instance of the pool answered";
        case QUON_PEER_BAD_POOL_MAP: return "bad pool map";
        default: return "unknown status";
    }
}

}  // extern "C"

namespace {

// Both opens: *out gets a handle that says why even when opening fails.
template <class Open>
int openHandle(quon_peer** out, Open open) noexcept {
    if (out == nullptr) return QUON_PEER_BAD_INPUT;
    *out = nullptr;
    quon_peer* h = new (std::nothrow) quon_peer;
    if (h == nullptr) return QUON_PEER_NO_MEMORY;
    *out = h;
    try {
        quon::result<std::unique_ptr<peer>> opened = open(*h);
        if (!opened.ok()) {
            h->openFailure = opened.error();
            return fail(h, opened.error());
        }
        h->p = std::move(opened.value());
        return succeed(h);
    } catch (const std::bad_alloc&) {
        return fail(h, QUON_PEER_NO_MEMORY, "out of memory");
    } catch (...) {
        return fail(h, QUON_PEER_OTHER, "unexpected failure");
    }
}

}  // namespace

extern "C" {

int quon_peer_open(const char* server, quon_peer** out) {
    return openHandle(out, [&](quon_peer&) -> quon::result<std::unique_ptr<peer>> {
        if (server == nullptr) return failure{"the server address is NULL", errorKind::badInput};
        return peer::open(server);
    });
}

namespace {

// Maps parsed before, by their text: the handles of one map share what its
// pool learnt, so a later hosting skips an instance that went silent for
// an earlier one, as C++ peers opened on one relayPool do.
quon::result<relayPool> sharedPool(const char* mapText) {
    static std::mutex lock;
    static std::map<std::string, relayPool> parsed;
    constexpr std::size_t mapsKept = 16;
    std::lock_guard guard(lock);
    if (auto it = parsed.find(mapText); it != parsed.end()) return it->second;
    auto pool = relayPool::parse(mapText);
    if (!pool.ok()) return pool;
    if (parsed.size() >= mapsKept) parsed.erase(parsed.begin());
    parsed.emplace(mapText, pool.value());
    return pool;
}

}  // namespace

int quon_peer_open_pool(const char* mapText, const char* region, quon_peer** out) {
    return openHandle(out, [&](quon_peer& h) -> quon::result<std::unique_ptr<peer>> {
        if (mapText == nullptr) return failure{"the pool map is NULL", errorKind::badInput};
        auto pool = sharedPool(mapText);
        if (!pool.ok()) return pool.error();
        poolOptions options;
        if (region != nullptr) options.region = region;
        h.pooled = pool.value().size() > 1;
        h.map = pool.value();
        return peer::open(pool.value(), {}, std::move(options));
    });
}

// A destructor is noexcept: an exception thrown in one ends the program
// before any catch here could see it, so quon_peer_close has no try. What
// keeps C callers safe is that no member's destructor may throw at all.
static_assert(std::is_nothrow_destructible_v<quon_peer>, "closing a handle must not throw");

void quon_peer_close(quon_peer* h) { delete h; }

const char* quon_peer_last_error(const quon_peer* h) {
    if (h == nullptr) return nullHandleText;
    return h->fixedMessage != nullptr ? h->fixedMessage : h->message.c_str();
}

int quon_peer_host(quon_peer* h, int timeoutMs, char* code, size_t codeSize, size_t* needed) {
    return guarded(h, [&](peer& p) {
        if (code == nullptr && codeSize > 0) return fail(h, QUON_PEER_BAD_INPUT, "the buffer is NULL");
        auto hosted = p.host(timeoutOf(timeoutMs));
        if (!hosted.ok()) return fail(h, hosted.error());
        wipedOnReturn wiped{hosted.value()};
        return copyText(h, hosted.value(), code, codeSize, needed);
    });
}

int quon_peer_share_code(quon_peer* h, char* code, size_t codeSize, size_t* needed) {
    return guarded(h, [&](peer& p) {
        std::string current = p.session().shareText();
        wipedOnReturn wiped{current};
        if (current.empty()) return fail(h, QUON_PEER_BAD_STATE, "no code: host or join first (the code is forgotten once the exchange is over)");
        return copyText(h, current, code, codeSize, needed);
    });
}

int quon_peer_wait_for_partner(quon_peer* h, int timeoutMs) {
    return guarded(h, [&](peer& p) {
        if (auto error = p.waitForPartner(timeoutOf(timeoutMs))) return fail(h, *error);
        return succeed(h);
    });
}

int quon_peer_join(quon_peer* h, const char* code, int mode, int timeoutMs) {
    return guarded(h, [&](peer& p) {
        if (code == nullptr) return fail(h, QUON_PEER_BAD_INPUT, "the code is NULL");
        if (mode != QUON_PEER_RELAY && mode != QUON_PEER_DIRECT) {
            return fail(h, QUON_PEER_BAD_INPUT, "mode must be QUON_PEER_RELAY or QUON_PEER_DIRECT");
        }
        auto how = mode == QUON_PEER_DIRECT ? joinMode::direct : joinMode::relay;
        if (auto error = p.join(code, how, timeoutOf(timeoutMs))) return fail(h, *error);
        return succeed(h);
    });
}

int quon_peer_send(quon_peer* h, const void* data, size_t size) {
    return guarded(h, [&](peer& p) {
        if (data == nullptr && size > 0) return fail(h, QUON_PEER_BAD_INPUT, "the data is NULL");
        std::string_view bytes = size == 0 ? std::string_view{} : std::string_view(static_cast<const char*>(data), size);
        if (auto error = p.send(bytes)) return fail(h, *error);
        return succeed(h);
    });
}

int quon_peer_receive(quon_peer* h, void* buffer, size_t bufferSize, size_t* size, int timeoutMs) {
    return guarded(h, [&](peer& p) {
        if (size == nullptr) return fail(h, QUON_PEER_BAD_INPUT, "size is NULL");
        if (buffer == nullptr && bufferSize > 0) return fail(h, QUON_PEER_BAD_INPUT, "the buffer is NULL");
        std::string data;
        auto heldData = std::find_if(h->held.begin(), h->held.end(),
                                     [](const peerEvent& e) { return std::holds_alternative<dataEvent>(e); });
        if (heldData != h->held.end()) {
            data = std::move(std::get<dataEvent>(*heldData).data);
            h->held.erase(heldData);
        } else {
            auto got = p.receive(boundedTimeoutOf(timeoutMs));
            if (!got.ok()) return fail(h, got.error());
            if (!got.value()) return fail(h, QUON_PEER_TIMEOUT, "nothing arrived in time");
            data = std::move(*got.value());
        }
        *size = data.size();
        if (bufferSize < data.size()) {
            std::string why = "the buffer holds " + std::to_string(bufferSize) + " bytes; the datagram has " +
                              std::to_string(data.size());
            // Kept whole for the next call, ahead of any later datagram.
            h->held.push_front(dataEvent{std::move(data)});
            return fail(h, QUON_PEER_BUFFER_TOO_SMALL, why);
        }
        if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
        return succeed(h);
    });
}

int quon_peer_ping(quon_peer* h, int timeoutMs, int64_t* roundTripUs) {
    return guarded(h, [&](peer& p) {
        if (roundTripUs == nullptr) return fail(h, QUON_PEER_BAD_INPUT, "round_trip_us is NULL");
        auto rtt = p.ping(boundedTimeoutOf(timeoutMs));
        if (!rtt.ok()) return fail(h, rtt.error());
        *roundTripUs = static_cast<int64_t>(rtt.value().count());
        return succeed(h);
    });
}

int quon_peer_ping_pool(quon_peer* h, int count, int intervalMs, int timeoutMs, quon_peer_instance_ping* results,
                        size_t resultsSize, size_t* instances) {
    return guarded(h, [&](peer&) {
        if (!h->map) return fail(h, QUON_PEER_BAD_STATE, "no pool map: open the peer with quon_peer_open_pool");
        const relayPool& pool = *h->map;
        if (instances != nullptr) *instances = pool.size();
        if (count < 1 || intervalMs < 0 || timeoutMs < 0) {
            return fail(h, QUON_PEER_BAD_INPUT, "count must be at least 1, interval_ms and timeout_ms at least 0");
        }
        if (results == nullptr && resultsSize > 0) return fail(h, QUON_PEER_BAD_INPUT, "results is NULL");
        if (resultsSize < pool.size()) {
            return fail(h, QUON_PEER_BUFFER_TOO_SMALL, "results hold " + std::to_string(resultsSize) +
                                                          " instances; the map has " + std::to_string(pool.size()));
        }
        poolPingOptions options;
        options.count = count;
        options.interval = std::chrono::milliseconds(intervalMs);
        options.timeout = std::chrono::milliseconds(timeoutMs);
        auto pinged = pingPool(pool, options);
        if (!pinged.ok()) return fail(h, pinged.error());
        // Two strings of each instance, endpoint and error, kept where the
        // results can point.
        h->pingTexts.clear();
        h->pingTexts.reserve(2 * pool.size());
        for (std::size_t i = 0; i < pool.size(); ++i) {
            const auto& r = pinged.value()[i];
            h->pingTexts.push_back(pool[i].endpoint());
            h->pingTexts.push_back(r.unreachable ? r.unreachable->text : "");
            quon_peer_instance_ping& out = results[i];
            out.status = r.unreachable ? statusOf(r.unreachable->kind)
                                       : r.answered() ? QUON_PEER_OK : QUON_PEER_NO_SERVER_ANSWER;
            out.sent = r.summary.sent;
            out.received = r.summary.received;
            out.asked_again = r.askedAgain;
            out.min_ms = r.summary.minMs;
            out.avg_ms = r.summary.avgMs;
            out.max_ms = r.summary.maxMs;
            out.mdev_ms = r.summary.mdevMs;
            out.region = pool[i].region.c_str();
            out.endpoint = h->pingTexts[2 * i].c_str();
            out.error = h->pingTexts[2 * i + 1].c_str();
        }
        return succeed(h);
    });
}

int quon_peer_server(quon_peer* h, char* address, size_t addressSize, size_t* needed) {
    return guarded(h, [&](peer& p) {
        if (h->pooled && !p.instanceNumber()) {
            return fail(h, QUON_PEER_BAD_STATE, "no server yet: host or join chooses the pool's instance");
        }
        return copyText(h, p.session().server().text(), address, addressSize, needed);
    });
}

int quon_peer_last_hosting(quon_peer* h, quon_peer_hosting_report* report) {
    // The first version's fields; a caller built against it passes this size.
    constexpr size_t firstReportSize = offsetof(quon_peer_hosting_report, silent) + sizeof(int);
    return guarded(h, [&](peer& p) {
        if (report == nullptr) return fail(h, QUON_PEER_BAD_INPUT, "report is NULL");
        if (report->size < firstReportSize) {
            return fail(h, QUON_PEER_BAD_INPUT, "report->size is " + std::to_string(report->size) +
                                                    ": set it to sizeof(quon_peer_hosting_report)");
        }
        const auto& last = p.lastHosting();
        h->hostingRegion = last.region;
        quon_peer_hosting_report filled{};
        filled.size = std::min(report->size, sizeof filled);
        filled.instance = last.instance ? static_cast<int>(*last.instance) : -1;  // below 17,576
        filled.region = h->hostingRegion.c_str();
        filled.tries = last.tries;
        filled.refused = last.refused;
        filled.silent = last.silent;
        std::memcpy(report, &filled, filled.size);
        return succeed(h);
    });
}

int quon_peer_path(quon_peer* h, int* path) {
    return guarded(h, [&](peer& p) {
        if (path == nullptr) return fail(h, QUON_PEER_BAD_INPUT, "path is NULL");
        *path = pathOf(p.path());
        return succeed(h);
    });
}

// Nothing here may allocate or lock: it runs in signal handlers.
void quon_peer_wake(quon_peer* h) {
    if (h != nullptr && h->p) h->p->wake();
}

int quon_peer_fd(quon_peer* h, int* fd) {
    return guarded(h, [&](peer& p) {
        if (fd == nullptr) return fail(h, QUON_PEER_BAD_INPUT, "fd is NULL");
#ifdef _WIN32
        (void)p;
        return fail(h, QUON_PEER_BAD_STATE, "no descriptor on Windows: use quon_peer_wait_handle");
#else
        *fd = p.descriptor();
        return succeed(h);
#endif
    });
}

int quon_peer_wait_handle(quon_peer* h, intptr_t* handle) {
    return guarded(h, [&](peer& p) {
        if (handle == nullptr) return fail(h, QUON_PEER_BAD_INPUT, "handle is NULL");
        *handle = p.waitHandle();
        return succeed(h);
    });
}

int quon_peer_next_deadline_ms(quon_peer* h, int* ms) {
    return guarded(h, [&](peer& p) {
        using namespace std::chrono;
        if (ms == nullptr) return fail(h, QUON_PEER_BAD_INPUT, "ms is NULL");
        auto next = p.nextDeadline();
        if (next == steady_clock::time_point::max()) {
            *ms = -1;
            return succeed(h);
        }
        auto now = steady_clock::now();
        if (next <= now) {
            *ms = 0;
            return succeed(h);
        }
        // Rounded up, so a poll that waits this long finds the deadline passed.
        auto wait = duration_cast<milliseconds>(next - now);
        if (now + wait < next) wait += milliseconds(1);
        *ms = static_cast<int>(std::min<milliseconds::rep>(wait.count(), INT_MAX));
        return succeed(h);
    });
}

int quon_peer_pump(quon_peer* h) {
    return guarded(h, [&](peer& p) {
        if (auto error = p.pump()) return fail(h, *error);
        return succeed(h);
    });
}

int quon_peer_next_event(quon_peer* h, quon_peer_event* event, char* text, size_t textSize) {
    return guarded(h, [&](peer& p) {
        if (event == nullptr) return fail(h, QUON_PEER_BAD_INPUT, "event is NULL");
        if (text == nullptr && textSize > 0) return fail(h, QUON_PEER_BAD_INPUT, "the text buffer is NULL");
        *event = quon_peer_event{QUON_PEER_EVENT_NONE, QUON_PEER_OK, QUON_PEER_RELAY, 0, 0};
        std::optional<peerEvent> next;
        if (!h->held.empty()) {
            next = std::move(h->held.front());
            h->held.pop_front();
        } else {
            next = p.nextEvent();
        }
        if (!next) return succeed(h);

        std::string via;
        std::string_view words = std::visit(
            exhaustive{
                [&](const hostedEvent& e) {
                    event->type = QUON_PEER_EVENT_HOSTED;
                    return std::string_view(e.code);
                },
                [&](const connectedEvent&) {
                    event->type = QUON_PEER_EVENT_CONNECTED;
                    return std::string_view{};
                },
                [&](const pathEvent& e) {
                    event->type = QUON_PEER_EVENT_PATH;
                    event->path = pathOf(e.path);
                    via = e.via.text();
                    return std::string_view(via);
                },
                [&](const punchGaveUpEvent&) {
                    event->type = QUON_PEER_EVENT_PUNCH_GAVE_UP;
                    return std::string_view{};
                },
                [&](const dataEvent& e) {
                    event->type = QUON_PEER_EVENT_DATA;
                    return std::string_view(e.data);
                },
                [&](const pongEvent& e) {
                    event->type = QUON_PEER_EVENT_PONG;
                    event->round_trip_us = static_cast<int64_t>(e.roundTrip.count());
                    return std::string_view{};
                },
                [&](const partnerLeftEvent&) {
                    // The session is over as after a failure, with the partner's bye as the reason.
                    event->type = QUON_PEER_EVENT_FAILED;
                    event->status = QUON_PEER_PARTNER_LEFT;
                    return std::string_view("the partner left");
                },
                [&](const failedEvent& e) {
                    event->type = QUON_PEER_EVENT_FAILED;
                    event->status = statusOf(e.why.kind);
                    return std::string_view(e.why.text);
                },
                [&](const writableEvent&) {
                    event->type = QUON_PEER_EVENT_NONE;
                    return std::string_view{};
                },
            },
            *next);

        // A text needs its NUL too; events without one need no buffer.
        std::size_t want = words.empty() ? 0 : words.size() + 1;
        if (textSize < want) {
            event->size = want;
            std::string why = "the text buffer holds " + std::to_string(textSize) + " bytes; " +
                              std::to_string(want) + " are needed";
            h->held.push_front(std::move(*next));
            return fail(h, QUON_PEER_BUFFER_TOO_SMALL, why);
        }
        if (!words.empty()) std::memcpy(text, words.data(), words.size());
        if (textSize > 0) text[words.size()] = '\0';
        event->size = words.size();
        return succeed(h);
    });
}

}  // extern "C"
