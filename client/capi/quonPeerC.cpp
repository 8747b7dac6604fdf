// The C interface: a thin layer over quon::client::peer. Every entry point
// either catches everything or cannot throw, so no exception crosses into a
// C caller, and checks every pointer it is given. This file opens and
// closes handles and runs sessions and the caller's event loop; messages,
// pools and pings, and statistics have files of their own (peerHandle.h
// says which).
#include "quon/quon_peer.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "client/capi/peerHandle.h"
#include "quon/peer.h"

// The C header states these numbers as macros of its own, so a release that changes one side
// without the other stops the build here.
static_assert(QUON_PEER_VERSION_MAJOR == QUON_PROJECT_VERSION_MAJOR &&
                  QUON_PEER_VERSION_MINOR == QUON_PROJECT_VERSION_MINOR &&
                  QUON_PEER_VERSION_PATCH == QUON_PROJECT_VERSION_PATCH,
              "quon_peer.h's version macros must follow the project's version");
// This limit and the two below exist twice, as a macro for C callers and as a constant of the
// library. Callers may size buffers by the macros, so a mismatch must not compile.
static_assert(QUON_PEER_MAX_DATAGRAM == quon::client::maxDataSize,
              "QUON_PEER_MAX_DATAGRAM must be the library's own limit");
static_assert(QUON_PEER_MAX_MESSAGE == quon::client::maxMessageSize,
              "QUON_PEER_MAX_MESSAGE must be the library's own limit");
static_assert(QUON_PEER_MAX_CHANNELS == quon::client::maxChannels,
              "QUON_PEER_MAX_CHANNELS must be the library's own limit");

using quon::errorKind;
using quon::failure;
using namespace quon::client;
using namespace quon::capi;

namespace {

// The share code holds the secret: our copy is wiped whichever way we
// return. The caller's buffer is the caller's to wipe.
struct wipedOnReturn {
    // A reference, because the wipe must reach the very string that holds the code. Declare the
    // guard after that string: locals are destroyed in reverse order, so the string is still alive
    // when the wipe runs.
    std::string& text;
    ~wipedOnReturn() { wipeText(text); }
};

}  // namespace

extern "C" {

const char* quon_peer_version(void) { return QUON_PEER_VERSION_STRING; }

// These are literals: they need no handle, must not be freed and stay valid, unlike the text of
// quon_peer_last_error, which lives in the handle and changes with later calls.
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
        case QUON_PEER_QUEUE_FULL: return "queue full";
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
    // With nothrow, a failed allocation comes back as null. The status alone reports it, since
    // there is no handle to hold a message, and *out stays NULL.
    quon_peer* h = new (std::nothrow) quon_peer;
    if (h == nullptr) return QUON_PEER_NO_MEMORY;
    *out = h;
    // From here on the caller owns h, whatever the outcome: each return below leaves *out set, so
    // the reason can be read, and quon_peer_close is still needed to free the handle.
    try {
        quon::result<std::unique_ptr<peer>> opened = open(*h);
        if (!opened.ok()) {
            // Kept apart from the message, which the next call replaces: guarded quotes
            // openFailure each time a handle that did not open is used. After an exception it
            // stays empty, and guarded says "unknown reason" instead.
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
    std::string endpoint = server != nullptr ? server : "";
    return openHandle(out, [endpoint, given = server != nullptr](quon_peer&)
                               -> quon::result<std::unique_ptr<peer>> {
        // The NULL check waits until openHandle has made the handle, so the caller gets one that
        // explains the refusal. The flag is needed because endpoint is empty both for NULL and for
        // an empty string.
        if (!given) return failure{"the server address is NULL", errorKind::badInput};
        return peer::open(endpoint);
    });
}

namespace {

// Maps parsed before, by their text: the handles of one map share what its
// pool learnt, so a later hosting skips an instance that went silent for
// an earlier one, as C++ peers opened on one relayPool do.
quon::result<relayPool> sharedPool(const char* mapText) {
    // Guards parsed, which the whole process shares. The lock is held across the parse too, so two
    // threads opening the same new map at once end up with one pool and not two.
    static std::mutex lock;
    static std::map<std::string, relayPool> parsed;
    constexpr std::size_t mapsKept = 16;
    std::lock_guard guard(lock);
    // The key is the text exactly as given: two maps that differ by a single space are separate
    // entries and share nothing.
    if (auto it = parsed.find(mapText); it != parsed.end()) return it->second;
    auto pool = relayPool::parse(mapText);
    // A map that does not parse is not stored, so bad text cannot push a good entry out.
    if (!pool.ok()) return pool;
    // begin() is the entry whose text sorts first, not the oldest: with 16 kept, the 17th distinct
    // map drops that one. Handles already opened on it keep their own relayPool in h->map; a later
    // open with that text parses it anew and does not share with them.
    if (parsed.size() >= mapsKept) parsed.erase(parsed.begin());
    parsed.emplace(mapText, pool.value());
    return pool;
}

}  // namespace

int quon_peer_open_pool(const char* mapText, const char* region, quon_peer** out) {
    std::optional<std::string> map, chosen;
    // NULL and the empty string are kept apart: a NULL region leaves the default of poolOptions in
    // place, while an empty one is passed on as given.
    if (mapText != nullptr) map = mapText;
    if (region != nullptr) chosen = region;
    return openHandle(out, [map, chosen](quon_peer& h)
                               -> quon::result<std::unique_ptr<peer>> {
        if (!map) return failure{"the pool map is NULL", errorKind::badInput};
        auto pool = sharedPool(map->c_str());
        if (!pool.ok()) return pool.error();
        poolOptions options;
        if (chosen) options.region = *chosen;
        // A map with a single instance does not count as pooled, since there is nothing to choose;
        // quon_peer_server then answers without waiting for host or join.
        h.pooled = pool.value().size() > 1;
        h.map = pool.value();
        return peer::open(pool.value(), {}, std::move(options));
    });
}

// A destructor is noexcept: an exception thrown in one ends the program
// before any catch here could see it, so quon_peer_close has no try. What
// keeps C callers safe is that no member's destructor may throw at all.
static_assert(std::is_nothrow_destructible_v<quon_peer>, "closing a handle must not throw");

// Deleting NULL does nothing, so a NULL handle may be closed. Texts obtained from
// quon_peer_last_error point into the handle and end with it.
void quon_peer_close(quon_peer* h) { delete h; }

// Does not go through guarded, which on a handle that did not open would replace the very message
// being asked for. The pointer may dangle once another call on h stores a new message, so a caller
// who needs the text longer must copy it.
const char* quon_peer_last_error(const quon_peer* h) {
    if (h == nullptr) return nullHandleText;
    return h->fixedMessage != nullptr ? h->fixedMessage : h->message.c_str();
}

int quon_peer_set_channels(quon_peer* h, const int* kinds, size_t count) {
    return guarded(h, [&](peer& p) {
        if (kinds == nullptr) return fail(h, QUON_PEER_BAD_INPUT, "kinds is NULL");
        // Read no further than a table can reach; checkChannels says the rest.
        if (count > maxChannels) {
            return fail(h, QUON_PEER_BAD_INPUT, "a session has at most " + std::to_string(maxChannels) +
                                                    " channels, not " + std::to_string(count));
        }
        // The whole table is converted before the peer sees any of it, so one bad entry leaves the
        // peer's channels as they were. Indexes in the message count from 0: a bad third entry is
        // reported as channel 2.
        std::vector<delivery> channels;
        for (std::size_t i = 0; i < count; ++i) {
            auto kind = deliveryOf(kinds[i]);
            if (!kind) {
                return fail(h, QUON_PEER_BAD_INPUT, "channel " + std::to_string(i) + ": " + std::to_string(kinds[i]) +
                                                        " is no kind of delivery (QUON_PEER_RELIABLE_ORDERED, ...)");
            }
            channels.push_back(*kind);
        }
        if (auto refused = p.setChannels(std::move(channels))) return fail(h, *refused);
        return succeed(h);
    });
}

int quon_peer_set_rate_limit(quon_peer* h, uint64_t bytesPerSecond) {
    return guarded(h, [&](peer& p) {
        p.setSendRateLimit(bytesPerSecond);
        return succeed(h);
    });
}

int quon_peer_set_port_mapping(quon_peer* h, int askRouter) {
    return guarded(h, [&](peer& p) {
        // Any non-zero value counts as yes, negative ones included.
        p.setPortMapping(askRouter != 0);
        return succeed(h);
    });
}

int quon_peer_host(quon_peer* h, int timeoutMs, char* code, size_t codeSize, size_t* needed) {
    return guarded(h, [&](peer& p) {
        // copyText makes the same check, but only after host has run; made here, it refuses the
        // call before a session is started.
        if (code == nullptr && codeSize > 0) return fail(h, QUON_PEER_BAD_INPUT, "the buffer is NULL");
        auto hosted = p.host(timeoutOf(timeoutMs));
        if (!hosted.ok()) return fail(h, hosted.error());
        // The return value is computed before locals are destroyed, so the code has been copied
        // out by the time the wipe runs.
        wipedOnReturn wiped{hosted.value()};
        // A buffer that is too small fails here although hosting has already succeeded. The caller
        // should then fetch the code with quon_peer_share_code, using *needed as the size, and not
        // host again.
        return copyText(h, hosted.value(), code, codeSize, needed);
    });
}

int quon_peer_share_code(quon_peer* h, char* code, size_t codeSize, size_t* needed) {
    return guarded(h, [&](peer& p) {
        std::string current = p.session().shareText();
        wipedOnReturn wiped{current};
        // This check keeps an empty text from being copied out as a successful, empty code.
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
        // Refused here because the choice below treats everything but QUON_PEER_DIRECT as relay;
        // without this check a wrong number such as 7 would quietly join by relay.
        if (mode != QUON_PEER_RELAY && mode != QUON_PEER_DIRECT) {
            return fail(h, QUON_PEER_BAD_INPUT, "mode must be QUON_PEER_RELAY or QUON_PEER_DIRECT");
        }
        auto how = mode == QUON_PEER_DIRECT ? joinMode::direct : joinMode::relay;
        if (auto error = p.join(code, how, timeoutOf(timeoutMs))) return fail(h, *error);
        return succeed(h);
    });
}

int quon_peer_server(quon_peer* h, char* address, size_t addressSize, size_t* needed) {
    return guarded(h, [&](peer& p) {
        // In a pool of several, instanceNumber is empty until one is chosen, and an address given
        // out before that would not be the session's server.
        if (h->pooled && !p.instanceNumber()) {
            return fail(h, QUON_PEER_BAD_STATE, "no server yet: host or join chooses the pool's instance");
        }
        return copyText(h, p.session().server().text(), address, addressSize, needed);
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
    // Avoids guarded on purpose, since that may store a message and so allocate. A NULL handle, or
    // one that did not open, is ignored, as there is no status to return.
    if (h != nullptr && h->p) h->p->wake();
}

int quon_peer_fd(quon_peer* h, int* fd) {
    return guarded(h, [&](peer& p) {
        if (fd == nullptr) return fail(h, QUON_PEER_BAD_INPUT, "fd is NULL");
#ifdef _WIN32
        (void)p;
        // The function exists on Windows too, so callers link everywhere and learn of the
        // difference from the status; *fd is left unset.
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
        // time_point::max() means there is no deadline. It is reported as -1, which poll takes as
        // waiting without limit, and is sorted out before any arithmetic on it.
        if (next == steady_clock::time_point::max()) {
            *ms = -1;
            return succeed(h);
        }
        // The clock is read once, so the test for a passed deadline and the rounding below use the
        // same instant, and next - now is positive past the next check.
        auto now = steady_clock::now();
        if (next <= now) {
            *ms = 0;
            return succeed(h);
        }
        // Rounded up, so a poll that waits this long finds the deadline passed.
        auto wait = duration_cast<milliseconds>(next - now);
        // duration_cast cuts fractions off: with 2.3 ms left, wait is 2, now + 2 ms is still
        // before next, and it becomes 3; exactly 2 ms stays 2. The cap at INT_MAX, about 24.8
        // days, makes a farther deadline end the wait early, after which the caller simply asks
        // again.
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

}  // extern "C"
