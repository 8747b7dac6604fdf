/*
 * quon_peer.h: the C interface of the quon-relay peer library (libquonpeer).
 *
 * Plain C99, callable from any language that can call C. One opaque handle
 * per peer; every call returns a status (QUON_PEER_OK or the kind of
 * failure) and leaves the reason in words in quon_peer_last_error(). No
 * call throws, keeps a caller's pointer after it returns, or writes past a
 * size it was given.
 *
 * Two ways to use it:
 *   - blocking calls with a timeout in milliseconds (a negative timeout
 *     waits until the session's own limits end the call; 0 does not wait):
 *     quon_peer_host, quon_peer_join, quon_peer_wait_for_partner,
 *     quon_peer_receive, quon_peer_receive_message, quon_peer_ping,
 *     quon_peer_wait_until_acknowledged;
 *   - an event loop of the caller's own: poll quon_peer_fd() for reading
 *     with the timeout from quon_peer_next_deadline_ms(), call
 *     quon_peer_pump() after every wake-up, then drain quon_peer_next_event().
 *     Start hosting or joining with a timeout of 0 (QUON_PEER_TIMEOUT then
 *     means "under way").
 *
 * A signal whose handler runs while a blocking call waits (Ctrl-C, say),
 * or quon_peer_wake, ends the call with QUON_PEER_INTERRUPTED and the
 * session goes on: the program can call quon_peer_close, which says bye to
 * the partner, or call again to wait further.
 *
 * A handle may be used by one thread at a time; different handles are
 * independent.
 *
 * Every string, given or returned, is UTF-8 and NUL-terminated (a pool
 * map, a region, a server name, a share code, a message); only the data
 * of messages is bytes with a size. On Windows too: convert from UTF-16 first.
 *
 * Messages go on channels (QUON_PEER_MAX_CHANNELS at most), each with a
 * kind of delivery: reliable ordered, reliable unordered, unreliable
 * sequenced, unreliable. A message on a reliable channel holds up to
 * QUON_PEER_MAX_MESSAGE bytes (sent in fragments, handed over whole); one
 * on an unreliable channel up to QUON_PEER_MAX_DATAGRAM. Unless
 * quon_peer_set_channels says otherwise, channel 0 is reliable ordered,
 * 1 reliable unordered, 2 unreliable sequenced and 3 unreliable.
 *
 * Structs the library fills that may grow (quon_peer_hosting_report,
 * quon_peer_event_ex, quon_peer_stats, quon_peer_channel_stats) begin with
 * a size the caller sets to sizeof the struct it was built with: the
 * library writes no byte beyond it, and refuses a size smaller than the
 * struct's first version with QUON_PEER_BAD_INPUT.
 */
#ifndef QUON_PEER_H
#define QUON_PEER_H

#include <stddef.h>
#include <stdint.h>

#define QUON_PEER_VERSION_MAJOR 1
#define QUON_PEER_VERSION_MINOR 0
#define QUON_PEER_VERSION_PATCH 0
#define QUON_PEER_VERSION_STRING "1.0.0"

/* The largest message on an unreliable channel, in bytes: one datagram,
 * which, sealed and with its headers, fills a 1200-byte UDP payload. */
#define QUON_PEER_MAX_DATAGRAM 1163

/* The largest message on a reliable channel, in bytes (1 MiB). */
#define QUON_PEER_MAX_MESSAGE 1048576

/* The most channels a session has. */
#define QUON_PEER_MAX_CHANNELS 8

/* On Windows the DLL exports the functions and a program imports them;
 * define QUON_PEER_STATIC before including this header to link the static
 * library instead. */
#if defined(_WIN32)
#if defined(QUON_PEER_BUILDING)
#define QUON_PEER_API __declspec(dllexport)
#elif defined(QUON_PEER_STATIC)
#define QUON_PEER_API
#else
#define QUON_PEER_API __declspec(dllimport)
#endif
#elif defined(__GNUC__) && __GNUC__ >= 4
#define QUON_PEER_API __attribute__((visibility("default")))
#else
#define QUON_PEER_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Statuses. Their values never change; new ones are added at the end. */
enum {
    QUON_PEER_OK = 0,
    QUON_PEER_TIMEOUT = 1,               /* the call's own timeout passed */
    QUON_PEER_SERVER_FULL = 2,           /* the server holds its most sessions (MAXCN) */
    QUON_PEER_UNKNOWN_CODE = 3,          /* no live session has the code (NOKEY) */
    QUON_PEER_NO_SERVER_ANSWER = 4,      /* requests to the server went unanswered */
    QUON_PEER_NOBODY_JOINED = 5,         /* the code lapsed without a guest */
    QUON_PEER_PARTNER_SILENT = 6,        /* nothing from the partner within the silence limit */
    QUON_PEER_PARTNER_LEFT = 7,          /* the partner ended the session */
    QUON_PEER_AUTHENTICATION_FAILED = 8, /* the partner could not prove the shared secret */
    QUON_PEER_BAD_INPUT = 9,             /* a malformed or null argument */
    QUON_PEER_BAD_STATE = 10,            /* the call does not fit the session's state */
    QUON_PEER_NAME_RESOLUTION = 11,      /* the server's name did not resolve */
    QUON_PEER_SOCKET_ERROR = 12,         /* the system refused a socket operation */
    QUON_PEER_BUFFER_TOO_SMALL = 13,     /* nothing taken; the size needed is reported */
    QUON_PEER_NO_MEMORY = 14,
    QUON_PEER_OTHER = 15,                /* none of the above */
    QUON_PEER_INTERRUPTED = 16,          /* a signal handler ran during a blocking call; the session goes on */
    QUON_PEER_GUESSING_SUSPECTED = 17,   /* too many failed exchanges: someone may be guessing the code; host again */
    QUON_PEER_POOL_FULL = 18,            /* every instance of the pool that answered refused (MAXCN) */
    QUON_PEER_NO_INSTANCE_ANSWERED = 19, /* no instance of the pool answered a host request in time */
    QUON_PEER_BAD_POOL_MAP = 20,         /* the pool map does not parse; the message names the line */
    QUON_PEER_QUEUE_FULL = 21            /* reliable data queued would pass the session's bound; wait for QUON_PEER_EVENT_WRITABLE */
};

/*
 * Event types (quon_peer_event.type). Their values never change; new ones
 * are added at the end. NONE means only that no event is waiting: a type a
 * caller does not know comes from a newer library, and the events after it
 * are still there to be read.
 */
enum {
    QUON_PEER_EVENT_NONE = 0,       /* no event waiting */
    QUON_PEER_EVENT_HOSTED = 1,     /* text: the code to give the partner */
    QUON_PEER_EVENT_CONNECTED = 2,  /* the partner answered */
    QUON_PEER_EVENT_PATH = 3,       /* path: the path now in use; text: the partner (direct) or the server */
    QUON_PEER_EVENT_PUNCH_GAVE_UP = 4, /* no direct path; the relay stays in use */
    QUON_PEER_EVENT_DATA = 5,       /* text: a message from the partner, size bytes and a NUL (it may hold NULs of its own);
                                       channel (quon_peer_event_ex): the channel it came on */
    QUON_PEER_EVENT_PONG = 6,       /* round_trip_us: an answer to quon_peer_ping */
    QUON_PEER_EVENT_FAILED = 7,     /* status: why the session ended (PARTNER_LEFT after its bye); text: in words */
    QUON_PEER_EVENT_WRITABLE = 8    /* a send refused with QUON_PEER_QUEUE_FULL would find room now */
};

/* Kinds of delivery of a channel (quon_peer_set_channels, quon_peer_channel_stats.kind). */
enum {
    QUON_PEER_RELIABLE_ORDERED = 0,     /* each message exactly once, in the order sent on its channel */
    QUON_PEER_RELIABLE_UNORDERED = 1,   /* each message exactly once, as soon as it is whole */
    QUON_PEER_UNRELIABLE_SEQUENCED = 2, /* at most once; one older than a message already delivered on its channel is dropped */
    QUON_PEER_UNRELIABLE = 3            /* at most once, as they arrive */
};

/* Join modes and paths. */
enum {
    QUON_PEER_RELAY = 0,  /* everything through the server */
    QUON_PEER_DIRECT = 1  /* try the partner's own address (hole punching), the relay as fallback */
};

typedef struct quon_peer quon_peer;

typedef struct quon_peer_event {
    int type;              /* QUON_PEER_EVENT_* */
    int status;            /* FAILED: the kind of failure; QUON_PEER_OK otherwise */
    int path;              /* PATH: QUON_PEER_RELAY or QUON_PEER_DIRECT */
    int64_t round_trip_us; /* PONG */
    size_t size;           /* bytes written to the caller's buffer (text events) */
} quon_peer_event;

/* "1.0.0": the version of the library actually loaded. */
QUON_PEER_API const char *quon_peer_version(void);

/* A short English name of a status ("server full"); "unknown status" for others. */
QUON_PEER_API const char *quon_peer_status_text(int status);

/*
 * Opens a UDP socket for talking to the server at "host:port", "[v6]:port"
 * or "v6:port". Like sqlite3_open, *peer receives a handle even when the
 * open fails (its quon_peer_last_error() says why; every other call then
 * returns QUON_PEER_BAD_STATE); only when memory runs out is it NULL.
 * Close every handle with quon_peer_close.
 */
QUON_PEER_API int quon_peer_open(const char *server, quon_peer **peer);

/*
 * Opens a peer on a pool: many quon-relay instances behind one share code.
 * map_text is the pool map itself, the same text on both sides (not a file
 * name: read the file first), one line per group of instances:
 *
 *     # REGION HOST PORT, or REGION HOST FIRST-LAST
 *     eu  relay1.example.net  7000-7099
 *     us  203.0.113.7         7000-7049
 *
 * A plain "host:port" is a pool of one and works as quon_peer_open. region
 * names the region to host in; NULL or "" picks the nearest one by round
 * trip, then the next nearest. quon_peer_host then tries instances until one
 * issues a code (20 s at most), failing with QUON_PEER_POOL_FULL or
 * QUON_PEER_NO_INSTANCE_ANSWERED; the code names the instance, and
 * quon_peer_join goes to that one. A map that does not parse gives
 * QUON_PEER_BAD_POOL_MAP with the line and the reason; a region the map
 * lacks, QUON_PEER_BAD_INPUT. As with quon_peer_open, *peer receives a
 * handle even when the open fails. quon_peer_ping and quon_peer_server speak
 * of the chosen instance, so they answer QUON_PEER_BAD_STATE before one is.
 */
QUON_PEER_API int quon_peer_open_pool(const char *map_text, const char *region, quon_peer **peer);

/*
 * What the last hosting in a pool did. Set size to
 * sizeof(quon_peer_hosting_report) before the call: the struct may grow at
 * its end, and a library fills only the fields that fit in size.
 */
typedef struct quon_peer_hosting_report {
    size_t size;        /* set by the caller */
    int instance;       /* the instance that issued the code, its number in the map; -1 when none did */
    const char *region; /* its region; "" when none. Valid until the next quon_peer_last_hosting or quon_peer_close */
    int tries;          /* host requests sent, one at a time */
    int refused;        /* instances that answered MAXCN */
    int silent;         /* instances that did not answer in time, or whose host name did not resolve */
} quon_peer_hosting_report;

/*
 * Fills report with the last finished hosting of a peer on a pool: where it
 * landed and how many tries it took (a failed one too: instance -1 and its
 * counts). Before any, or for a peer on one server (a pool of one
 * included), instance is -1 and the counts 0. QUON_PEER_BAD_INPUT when
 * report is NULL or its size is too small.
 */
QUON_PEER_API int quon_peer_last_hosting(quon_peer *peer, quon_peer_hosting_report *report);

/* Frees the handle and its socket; NULL is fine. */
QUON_PEER_API void quon_peer_close(quon_peer *peer);

/*
 * Why the last failed call on this handle failed, in words; "" after a
 * call that succeeded. Valid until the next call on the handle.
 */
QUON_PEER_API const char *quon_peer_last_error(const quon_peer *peer);

/*
 * Hosts a session and writes the code for the partner, NUL-terminated, to
 * code (code_size bytes). *needed (may be NULL) gets the buffer size the
 * code takes, NUL included; on QUON_PEER_BUFFER_TOO_SMALL the session is
 * hosted all the same: read the code with quon_peer_share_code. Calling it
 * again after QUON_PEER_TIMEOUT goes on waiting for the same request.
 */
QUON_PEER_API int quon_peer_host(quon_peer *peer, int timeout_ms, char *code, size_t code_size, size_t *needed);

/* The code of a hosted or joined session, as quon_peer_host writes it; its
 * secret is wiped once the key exchange is over, and QUON_PEER_BAD_STATE
 * says so from then on. */
QUON_PEER_API int quon_peer_share_code(quon_peer *peer, char *code, size_t code_size, size_t *needed);

/* Host: waits until a guest has joined and answered. Guest: until the host answered. */
QUON_PEER_API int quon_peer_wait_for_partner(quon_peer *peer, int timeout_ms);

/*
 * Joins the session of code (letter case, spaces and dashes do not matter)
 * and waits until the host answered. mode is QUON_PEER_RELAY or
 * QUON_PEER_DIRECT. After QUON_PEER_TIMEOUT the join goes on: wait with
 * quon_peer_wait_for_partner.
 */
QUON_PEER_API int quon_peer_join(quon_peer *peer, const char *code, int mode, int timeout_ms);

/*
 * Sends a message of size bytes (0 to QUON_PEER_MAX_MESSAGE) on channel 0,
 * reliable ordered: quon_peer_send_message(peer, 0, data, size). It never
 * blocks.
 */
QUON_PEER_API int quon_peer_send(quon_peer *peer, const void *data, size_t size);

/*
 * Receives one message from the partner, on any channel, into buffer.
 * *size gets its length. QUON_PEER_TIMEOUT: none came in time.
 * QUON_PEER_BUFFER_TOO_SMALL: *size is the length needed, and the message
 * waits for the next call (QUON_PEER_MAX_MESSAGE bytes hold any).
 */
QUON_PEER_API int quon_peer_receive(quon_peer *peer, void *buffer, size_t buffer_size, size_t *size, int timeout_ms);

/*
 * Sets the session's channels: kinds[i] (QUON_PEER_RELIABLE_ORDERED, ...)
 * is the kind of delivery of channel i; count is 1 to
 * QUON_PEER_MAX_CHANNELS, and channel 0 is reliable ordered. Each message
 * carries its channel's kind, so the partner needs no table of its own.
 * Call it after opening and before quon_peer_host or quon_peer_join
 * (QUON_PEER_BAD_STATE after them).
 */
QUON_PEER_API int quon_peer_set_channels(quon_peer *peer, const int *kinds, size_t count);

/*
 * At most bytes_per_second bytes a second on the wire; 0: only congestion
 * control limits the sending. Any time, before a session too: a pool's
 * session takes it when host or join chooses the instance.
 */
QUON_PEER_API int quon_peer_set_rate_limit(quon_peer *peer, uint64_t bytes_per_second);

/*
 * Whether the peer asks the local router for a mapping of its UDP port
 * (NAT-PMP, then UPnP-IGD), which it does by default from its first host,
 * join or pump on (for a pool, once host or join chose the instance; never
 * for a server on loopback), so that a call right after opening turns it
 * off before anything is asked. The asking runs in the background and waits for nothing; the
 * public address the router maps is offered to the partner as one more
 * direct path, and the mapping is removed when the handle is closed. 0
 * stops asking and removes a mapping made (waiting a second at most), 1
 * asks again. Any time; in a build without port mapping (the Windows one)
 * it does nothing and returns QUON_PEER_OK.
 */
QUON_PEER_API int quon_peer_set_port_mapping(quon_peer *peer, int ask_router);

/*
 * Sends a message of size bytes on channel: up to QUON_PEER_MAX_MESSAGE on
 * a reliable channel, QUON_PEER_MAX_DATAGRAM on an unreliable one. It never
 * blocks. QUON_PEER_BAD_INPUT: a channel the session lacks, or a message
 * over its channel's limit. QUON_PEER_QUEUE_FULL: reliable data waiting to
 * be sent or acknowledged would pass the session's bound (4 MiB); nothing
 * was sent: send again after QUON_PEER_EVENT_WRITABLE. QUON_PEER_BAD_STATE
 * before the partner is connected.
 */
QUON_PEER_API int quon_peer_send_message(quon_peer *peer, int channel, const void *data, size_t size);

/*
 * quon_peer_receive that also says the channel the message came on
 * (*channel; channel may be NULL).
 */
QUON_PEER_API int quon_peer_receive_message(quon_peer *peer, void *buffer, size_t buffer_size, size_t *size,
                                            int *channel, int timeout_ms);

/*
 * Waits until the partner has acknowledged every reliable message sent so
 * far (before closing, say). QUON_PEER_TIMEOUT when timeout_ms passed
 * first; messages that arrive meanwhile wait for quon_peer_receive or
 * quon_peer_next_event.
 */
QUON_PEER_API int quon_peer_wait_until_acknowledged(quon_peer *peer, int timeout_ms);

/*
 * The transport's figures for the session (quon_peer_statistics). Set size
 * to sizeof(quon_peer_stats) first. Times in microseconds; rates over the
 * last second or so.
 */
typedef struct quon_peer_stats {
    size_t size;                        /* set by the caller */
    int64_t smoothed_round_trip_us;     /* 0 until measured */
    int64_t round_trip_variation_us;
    int64_t min_round_trip_us;
    double loss_rate;                   /* share of the recent packets that were lost, 0 to 1 */
    uint64_t packets_sent, packets_received, packets_lost;
    uint64_t retransmissions;           /* fragments sent again, every channel */
    uint64_t bytes_sent, bytes_received; /* transport packets, before sealing */
    double bytes_sent_per_second, bytes_received_per_second;
    double messages_sent_per_second, messages_received_per_second;
    uint64_t congestion_window;         /* bytes that may be in flight */
    double send_rate;                   /* bytes a second the pacer allows now */
    uint64_t bytes_in_flight;
    uint64_t queued_bytes;              /* reliable data not yet acknowledged, unreliable not yet sent */
    uint64_t queued_messages;
    uint64_t send_buffer_limit;         /* the bound of QUON_PEER_QUEUE_FULL, in bytes */
    int channels;                       /* the session's channels: quon_peer_channel_statistics takes 0 to channels - 1 */
} quon_peer_stats;

/* One channel's figures (quon_peer_channel_statistics). Set size to sizeof(quon_peer_channel_stats) first. */
typedef struct quon_peer_channel_stats {
    size_t size;                        /* set by the caller */
    int kind;                           /* QUON_PEER_RELIABLE_ORDERED, ... */
    uint64_t messages_sent, messages_received;
    uint64_t bytes_sent, bytes_received; /* application bytes */
    double messages_sent_per_second, messages_received_per_second;
    double bytes_sent_per_second, bytes_received_per_second;
    uint64_t retransmissions;           /* fragments of this channel sent again */
    uint64_t dropped;                   /* unreliable sequenced: arrived older than one delivered */
    uint64_t queued_messages;           /* reliable: not yet acknowledged; unreliable: not yet sent */
    uint64_t queued_bytes;
} quon_peer_channel_stats;

/* Fills stats; readable at any time. QUON_PEER_BAD_INPUT when stats is NULL or its size too small. */
QUON_PEER_API int quon_peer_statistics(quon_peer *peer, quon_peer_stats *stats);

/* Fills stats for channel (0 to quon_peer_stats.channels - 1; QUON_PEER_BAD_INPUT for another). */
QUON_PEER_API int quon_peer_channel_statistics(quon_peer *peer, int channel, quon_peer_channel_stats *stats);

/* Measures the round trip to the server, in microseconds; works without a session too. */
QUON_PEER_API int quon_peer_ping(quon_peer *peer, int timeout_ms, int64_t *round_trip_us);

/* What quon_peer_ping_pool found for one instance of the pool map. */
typedef struct quon_peer_instance_ping {
    int status;             /* QUON_PEER_OK: it answered; QUON_PEER_NO_SERVER_ANSWER: no request was
                               answered, asked again or not; another status: nothing could be sent
                               to it (its name did not resolve, say): error says why */
    int sent;               /* requests sent to it, the ones asking again included */
    int received;           /* answers within the timeout */
    int asked_again;        /* requests sent after the first count went unanswered */
    double min_ms, avg_ms, max_ms, mdev_ms; /* round trips of the answers; 0 when none came */
    const char *region;     /* the instance's region in the map */
    const char *endpoint;   /* "host:port" as the map names it */
    const char *error;      /* why nothing was sent to it; "" otherwise */
} quon_peer_instance_ping;

/*
 * The health check of a whole pool: pings every instance of the map that
 * peer was opened on (quon_peer_open_pool; any handle's session goes on
 * untouched), count requests each, interval_ms apart, waiting timeout_ms
 * for each answer. An instance that answered none is asked again, up to two
 * more times, one request at a time, before it counts as down. Requests are
 * paced (only so many wait for an answer at once, as many as the receive
 * buffer, enlarged as far as the system allows, has room for the answers
 * of), so a thousand instances answer without loss. Returns when every
 * instance answered or ran out of requests: QUON_PEER_OK then, whatever the
 * instances answered, with results[i] for instance i in map order.
 * *instances (may be NULL) gets the number of instances; when results_size
 * is smaller, QUON_PEER_BUFFER_TOO_SMALL comes back before anything is
 * sent. The strings of the results stay valid until the next call on the
 * handle. A signal handled while it waits ends it with
 * QUON_PEER_INTERRUPTED. A handle from quon_peer_open answers
 * QUON_PEER_BAD_STATE.
 */
QUON_PEER_API int quon_peer_ping_pool(quon_peer *peer, int count, int interval_ms, int timeout_ms,
                                      quon_peer_instance_ping *results, size_t results_size, size_t *instances);

/* The server's address as resolved by quon_peer_open ("203.0.113.1:7000", "[::1]:7000"). */
QUON_PEER_API int quon_peer_server(quon_peer *peer, char *address, size_t address_size, size_t *needed);

/* QUON_PEER_RELAY or QUON_PEER_DIRECT: the path datagrams to the partner take now. */
QUON_PEER_API int quon_peer_path(quon_peer *peer, int *path);

/*
 * Ends the blocking call under way on peer, or its next one, with
 * QUON_PEER_INTERRUPTED; the session goes on. Async-signal-safe: call it
 * from a SIGINT handler, so that Ctrl-C ends even a wait that began after
 * the signal came (a signal during the wait ends it by itself).
 */
QUON_PEER_API void quon_peer_wake(quon_peer *peer);

/* The descriptor to poll for reading: readable whenever either of the handle's
 * two sockets is. It stays the handle's: never read from or close it. POSIX
 * only: on Windows it fails with QUON_PEER_BAD_STATE; use quon_peer_wait_handle. */
QUON_PEER_API int quon_peer_fd(quon_peer *peer, int *fd);

/*
 * One thing to wait on for a caller's own event loop, wide enough for every
 * system: on POSIX a file descriptor that polls readable while a datagram
 * waits (the same use as quon_peer_fd); on Windows an event HANDLE that is
 * signalled then (WaitForSingleObject, or MsgWaitForMultipleObjects in a
 * window's loop). Call quon_peer_pump after every wake-up. It stays the
 * handle's: never close it.
 */
QUON_PEER_API int quon_peer_wait_handle(quon_peer *peer, intptr_t *handle);

/*
 * Milliseconds until quon_peer_pump must run even if the socket stays
 * quiet, rounded up; -1 when no timer runs. Fits poll()'s timeout.
 */
QUON_PEER_API int quon_peer_next_deadline_ms(quon_peer *peer, int *ms);

/* Reads what the socket holds and runs the timers; never blocks. */
QUON_PEER_API int quon_peer_pump(quon_peer *peer);

/*
 * Takes the oldest event, or QUON_PEER_EVENT_NONE when none is waiting.
 * The text of HOSTED, PATH, DATA and FAILED goes to text with a terminating
 * NUL, so a text of n bytes needs n + 1 (QUON_PEER_MAX_MESSAGE + 1 holds
 * any message); event->size is n. A message may hold NULs itself: read
 * event->size bytes, not up to the first NUL. On QUON_PEER_BUFFER_TOO_SMALL,
 * event->size is the buffer size needed and the event stays first in line.
 * text may be NULL when text_size is 0 (an empty message then comes with
 * nothing written). The channel of a message: quon_peer_next_event_ex.
 */
QUON_PEER_API int quon_peer_next_event(quon_peer *peer, quon_peer_event *event, char *text, size_t text_size);

/*
 * The event with the channel of a message: what quon_peer_next_event_ex
 * fills. quon_peer_event stays as it was, so that programs built against
 * an older header, which pass its size, are never written past; this one
 * says its size. Set size to sizeof(quon_peer_event_ex) first: it may grow
 * at its end, and the library fills only the fields that fit in size.
 */
typedef struct quon_peer_event_ex {
    size_t size;           /* set by the caller */
    int type;              /* QUON_PEER_EVENT_* */
    int status;            /* FAILED: the kind of failure; QUON_PEER_OK otherwise */
    int path;              /* PATH: QUON_PEER_RELAY or QUON_PEER_DIRECT */
    int channel;           /* DATA: the channel the message came on; 0 otherwise */
    int64_t round_trip_us; /* PONG */
    size_t text_size;      /* bytes written to the caller's buffer (text events); on BUFFER_TOO_SMALL, the size needed */
} quon_peer_event_ex;

/*
 * quon_peer_next_event with the channel of DATA events, into an event that
 * says its size. The text as for quon_peer_next_event: a message of n
 * bytes needs n + 1 (QUON_PEER_MAX_MESSAGE + 1 holds any).
 * QUON_PEER_BAD_INPUT when event is NULL or event->size too small.
 */
QUON_PEER_API int quon_peer_next_event_ex(quon_peer *peer, quon_peer_event_ex *event, char *text, size_t text_size);

/*
 * For checking the wire format only, never for talking to a partner: the
 * bytes of one known-answer vector of the format peers send each other, a
 * line of the table client/tests/vectors/wire.txt without its expect= field
 * ("sealed key=HEX counter=N plain=HEX", "bye value=N", "transport
 * packet=N ack=..."; the table's header names every kind and field). A pure
 * function: every key, counter and scalar comes from the text, and no
 * session is touched, so it cannot seal a session's traffic. The bytes go to
 * out; *needed (may be NULL) gets their number. QUON_PEER_BAD_INPUT: a kind
 * or field it does not know, or a malformed value; QUON_PEER_BUFFER_TOO_SMALL:
 * nothing written, *needed says how much room it takes.
 */
QUON_PEER_API int quon_peer_wire_vector(const char *vector, void *out, size_t out_size, size_t *needed);

#ifdef __cplusplus
}
#endif

#endif /* QUON_PEER_H */
