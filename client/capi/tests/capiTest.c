/*
 * Drives libquonpeer from C against the built quon-relay on loopback: both
 * styles of use, data both ways, and the status of every refusal.
 * Usage: capiTest PATH-TO-quon-relay
 * Built as C99 with -pedantic -Werror, so it also checks that quon_peer.h is
 * plain C.
 */
#define _XOPEN_SOURCE 700

#include "quon/quon_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int failures = 0;

#define CHECK(cond)                                                              \
    do {                                                                         \
        if (!(cond)) {                                                           \
            fprintf(stderr, "%s:%d: CHECK(%s) failed\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                          \
        }                                                                        \
    } while (0)

/* Checks a call's status; on a mismatch shows the handle's message. */
#define CHECK_STATUS(peer, call, want)                                                                       \
    do {                                                                                                     \
        int got_ = (call);                                                                                   \
        if (got_ != (want)) {                                                                                \
            fprintf(stderr, "%s:%d: %s gave %d (%s: %s), want %d (%s)\n", __FILE__, __LINE__, #call, got_,  \
                    quon_peer_status_text(got_), quon_peer_last_error(peer), (want), quon_peer_status_text(want)); \
            ++failures;                                                                                      \
        }                                                                                                    \
    } while (0)

typedef struct relay {
    pid_t pid;
    char dir[256];
    char endpoint[64];
} relay;

static const char *relayBinary;

static long long nowMs(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* A UDP port free right now on both families. */
static int freeUdpPort(void) {
    struct sockaddr_in6 a;
    socklen_t length = sizeof a;
    int off = 0, port = -1;
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    memset(&a, 0, sizeof a);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    if (bind(fd, (struct sockaddr *)&a, sizeof a) == 0 && getsockname(fd, (struct sockaddr *)&a, &length) == 0) {
        port = ntohs(a.sin6_port);
    }
    close(fd);
    return port;
}

static void stopRelay(relay *r) {
    char log[300];
    if (r->pid > 0) {
        kill(r->pid, SIGTERM);
        waitpid(r->pid, NULL, 0);
        r->pid = 0;
    }
    snprintf(log, sizeof log, "%s/relay.log", r->dir);
    unlink(log);
    rmdir(r->dir);
}

/* Starts quon-relay in a fresh directory on a free port; ready once it answers a ping. */
static int startRelay(relay *r) {
    const char *tmp = getenv("TMPDIR");
    int attempt;
    snprintf(r->dir, sizeof r->dir, "%s/quon-capi-XXXXXX", tmp != NULL && *tmp != '\0' ? tmp : "/tmp");
    if (mkdtemp(r->dir) == NULL) return -1;
    /* Another program may take the probed port first: try a few. */
    for (attempt = 0; attempt < 5; ++attempt) {
        char port[16];
        quon_peer *probe = NULL;
        int tries, answered = 0;
        int number = freeUdpPort();
        if (number <= 0) continue;
        snprintf(port, sizeof port, "%d", number);
        r->pid = fork();
        if (r->pid < 0) return -1;
        if (r->pid == 0) {
            int quiet = open("/dev/null", O_WRONLY);
            if (chdir(r->dir) != 0) _exit(126);
            dup2(quiet, STDOUT_FILENO);
            execl(relayBinary, relayBinary, port, (char *)NULL);
            _exit(127);
        }
        snprintf(r->endpoint, sizeof r->endpoint, "127.0.0.1:%s", port);
        if (quon_peer_open(r->endpoint, &probe) == QUON_PEER_OK) {
            for (tries = 0; tries < 50 && !answered; ++tries) {
                int64_t us = 0;
                answered = quon_peer_ping(probe, 100, &us) == QUON_PEER_OK;
            }
        }
        quon_peer_close(probe);
        if (answered) return 0;
        kill(r->pid, SIGKILL);
        waitpid(r->pid, NULL, 0);
        r->pid = 0;
    }
    return -1;
}

static quon_peer *openPeer(const char *endpoint) {
    quon_peer *p = NULL;
    CHECK_STATUS(p, quon_peer_open(endpoint, &p), QUON_PEER_OK);
    return p;
}

static void testWithoutServer(void) {
    quon_peer *p = NULL;
    char buffer[16];
    int fd = 0;
    size_t size = 0;

    CHECK(strcmp(quon_peer_version(), QUON_PEER_VERSION_STRING) == 0);
    CHECK(strcmp(quon_peer_status_text(QUON_PEER_SERVER_FULL), "server full") == 0);
    CHECK(strcmp(quon_peer_status_text(-5), "unknown status") == 0);

    CHECK_STATUS(p, quon_peer_open("127.0.0.1:7000", NULL), QUON_PEER_BAD_INPUT);
    /* A failed open still gives a handle that says why. */
    CHECK_STATUS(p, quon_peer_open(NULL, &p), QUON_PEER_BAD_INPUT);
    CHECK(p != NULL && strstr(quon_peer_last_error(p), "NULL") != NULL);
    CHECK_STATUS(p, quon_peer_pump(p), QUON_PEER_BAD_STATE);
    CHECK(strstr(quon_peer_last_error(p), "did not open") != NULL);
    quon_peer_close(p);

    {
        struct {
            const char *server;
            int status;
        } cases[] = {
            {"127.0.0.1:0", QUON_PEER_BAD_INPUT},
            {"127.0.0.1", QUON_PEER_BAD_INPUT},
            {"[::1:7000", QUON_PEER_BAD_INPUT},
            {"no-such-host.invalid:7000", QUON_PEER_NAME_RESOLUTION},
        };
        size_t i;
        for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
            p = NULL;
            CHECK_STATUS(p, quon_peer_open(cases[i].server, &p), cases[i].status);
            CHECK(p != NULL && quon_peer_last_error(p)[0] != '\0');
            quon_peer_close(p);
        }
    }

    /* A NULL handle is refused, never dereferenced. */
    CHECK_STATUS(NULL, quon_peer_send(NULL, "x", 1), QUON_PEER_BAD_INPUT);
    CHECK_STATUS(NULL, quon_peer_receive(NULL, buffer, sizeof buffer, &size, 0), QUON_PEER_BAD_INPUT);
    CHECK_STATUS(NULL, quon_peer_fd(NULL, &fd), QUON_PEER_BAD_INPUT);
    CHECK_STATUS(NULL, quon_peer_wait_handle(NULL, NULL), QUON_PEER_BAD_INPUT);
    CHECK(quon_peer_last_error(NULL) != NULL);
    quon_peer_close(NULL);
}

/* Wakes the peer from another thread, most likely while a call waits; a
 * wake just before the wait ends it alike. */
static void *wakeShortly(void *peer) {
    struct timespec pause = {0, 100 * 1000000L};
    nanosleep(&pause, NULL);
    quon_peer_wake((quon_peer *)peer);
    return NULL;
}

/* A wait of ten seconds that a wake, before it or from another thread during
 * it, must end at once with QUON_PEER_INTERRUPTED. */
typedef int (*longWait)(quon_peer *peer);

static int receiveLong(quon_peer *peer) {
    char buffer[64];
    size_t size = 0;
    return quon_peer_receive(peer, buffer, sizeof buffer, &size, 10000);
}

static int pingLong(quon_peer *peer) {
    int64_t us = 0;
    return quon_peer_ping(peer, 10000, &us);
}

static void expectWakeEnds(quon_peer *peer, longWait wait, const char *what) {
    pthread_t waker;
    long long began;
    int failedBefore = failures;
    quon_peer_wake(peer);
    began = nowMs();
    CHECK_STATUS(peer, wait(peer), QUON_PEER_INTERRUPTED);
    CHECK(nowMs() - began < 1000);
    CHECK(pthread_create(&waker, NULL, wakeShortly, peer) == 0);
    began = nowMs();
    CHECK_STATUS(peer, wait(peer), QUON_PEER_INTERRUPTED);
    CHECK(nowMs() - began < 5000);
    pthread_join(waker, NULL);
    if (failures > failedBefore) fprintf(stderr, "  (waking %s)\n", what);
}

static void testNoServer(void) {
    /* A socket that takes datagrams and never answers. */
    struct sockaddr_in a;
    socklen_t length = sizeof a;
    char endpoint[64], code[64];
    int64_t us = 0;
    long long began;
    quon_peer *p;
    int silent = socket(AF_INET, SOCK_DGRAM, 0);
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    CHECK(bind(silent, (struct sockaddr *)&a, sizeof a) == 0);
    CHECK(getsockname(silent, (struct sockaddr *)&a, &length) == 0);
    snprintf(endpoint, sizeof endpoint, "127.0.0.1:%d", ntohs(a.sin_port));

    p = openPeer(endpoint);
    CHECK_STATUS(p, quon_peer_ping(p, 200, &us), QUON_PEER_TIMEOUT);
    expectWakeEnds(p, pingLong, "a ping nobody answers");
    /* The call's own timeout first; called again it waits for the same request. */
    CHECK_STATUS(p, quon_peer_host(p, 300, code, sizeof code, NULL), QUON_PEER_TIMEOUT);
    began = nowMs();
    CHECK_STATUS(p, quon_peer_host(p, -1, code, sizeof code, NULL), QUON_PEER_NO_SERVER_ANSWER);
    CHECK(nowMs() - began < 8000);
    CHECK(strstr(quon_peer_last_error(p), "no answer") != NULL);
    /* A failed session stays failed. */
    CHECK_STATUS(p, quon_peer_wait_for_partner(p, 0), QUON_PEER_NO_SERVER_ANSWER);
    quon_peer_close(p);
    close(silent);
}

/* Blocking style, both peers in this thread: short waits in turn, so each answers the other. */
static void connectBlocking(quon_peer *host, quon_peer *guest, const char *code, int mode) {
    int round, hostDone = 0, guestDone = 0;
    CHECK_STATUS(guest, quon_peer_join(guest, code, mode, 0), QUON_PEER_TIMEOUT);
    for (round = 0; round < 100 && !(hostDone && guestDone); ++round) {
        hostDone = quon_peer_wait_for_partner(host, 50) == QUON_PEER_OK;
        guestDone = quon_peer_wait_for_partner(guest, 50) == QUON_PEER_OK;
    }
    CHECK(hostDone && guestDone);
}

/* Event-loop style: poll both sockets, pump, take events until both are connected and the guest went direct. */
static void connectWithEvents(quon_peer *host, quon_peer *guest, const char *code) {
    quon_peer *peers[2];
    int connected[2] = {0, 0}, direct = 0, i, round;
    char text[QUON_PEER_MAX_DATAGRAM + 1];
    peers[0] = host;
    peers[1] = guest;
    CHECK_STATUS(guest, quon_peer_join(guest, code, QUON_PEER_DIRECT, 0), QUON_PEER_TIMEOUT);
    for (round = 0; round < 500 && !(connected[0] && connected[1] && direct); ++round) {
        struct pollfd fds[2];
        int wait = 100;
        for (i = 0; i < 2; ++i) {
            int ms = -1;
            intptr_t handle = -1;
            CHECK_STATUS(peers[i], quon_peer_fd(peers[i], &fds[i].fd), QUON_PEER_OK);
            /* On POSIX the wait handle is the same descriptor, only wider. */
            CHECK_STATUS(peers[i], quon_peer_wait_handle(peers[i], &handle), QUON_PEER_OK);
            CHECK(handle == (intptr_t)fds[i].fd);
            fds[i].events = POLLIN;
            CHECK_STATUS(peers[i], quon_peer_next_deadline_ms(peers[i], &ms), QUON_PEER_OK);
            if (ms >= 0 && ms < wait) wait = ms;
        }
        poll(fds, 2, wait);
        for (i = 0; i < 2; ++i) {
            quon_peer_event e;
            int n;
            CHECK_STATUS(peers[i], quon_peer_pump(peers[i]), QUON_PEER_OK);
            for (n = 0; n < 100; ++n) {
                CHECK_STATUS(peers[i], quon_peer_next_event(peers[i], &e, text, sizeof text), QUON_PEER_OK);
                if (e.type == QUON_PEER_EVENT_NONE) break;
                CHECK(e.type != QUON_PEER_EVENT_FAILED);
                if (e.type == QUON_PEER_EVENT_CONNECTED) connected[i] = 1;
                if (e.type == QUON_PEER_EVENT_PATH && i == 1 && e.path == QUON_PEER_DIRECT) {
                    direct = 1;
                    CHECK(strstr(text, "127.0.0.1:") == text && e.size == strlen(text));
                }
            }
        }
    }
    CHECK(connected[0] && connected[1] && direct);
}

static void expectDatagram(quon_peer *to, const char *bytes, size_t size) {
    char buffer[QUON_PEER_MAX_DATAGRAM];
    size_t got = 0;
    CHECK_STATUS(to, quon_peer_receive(to, buffer, sizeof buffer, &got, 3000), QUON_PEER_OK);
    CHECK(got == size && memcmp(buffer, bytes, size) == 0);
}

static void exchange(quon_peer *host, quon_peer *guest) {
    static char large[QUON_PEER_MAX_DATAGRAM + 1];
    const char binary[] = {'a', '\0', 'b', '\n', (char)0xff};
    char small[8], buffer[QUON_PEER_MAX_DATAGRAM];
    size_t got = 0;
    int64_t us = -1;
    memset(large, 'q', sizeof large);

    CHECK_STATUS(guest, quon_peer_send(guest, "hello host", 10), QUON_PEER_OK);
    expectDatagram(host, "hello host", 10);
    CHECK_STATUS(host, quon_peer_send(host, "hello guest", 11), QUON_PEER_OK);
    expectDatagram(guest, "hello guest", 11);
    /* What looks like a server request is data like any other. */
    CHECK_STATUS(guest, quon_peer_send(guest, "host", 4), QUON_PEER_OK);
    expectDatagram(host, "host", 4);
    CHECK_STATUS(host, quon_peer_send(host, binary, sizeof binary), QUON_PEER_OK);
    expectDatagram(guest, binary, sizeof binary);
    CHECK_STATUS(host, quon_peer_send(host, NULL, 0), QUON_PEER_OK);
    expectDatagram(guest, "", 0);
    CHECK_STATUS(guest, quon_peer_send(guest, large, QUON_PEER_MAX_DATAGRAM), QUON_PEER_OK);
    expectDatagram(host, large, QUON_PEER_MAX_DATAGRAM);
    /* quon_peer_send is reliable: more than one datagram holds is fine. */
    CHECK_STATUS(guest, quon_peer_send(guest, large, QUON_PEER_MAX_DATAGRAM + 1), QUON_PEER_OK);
    CHECK_STATUS(host, quon_peer_receive(host, small, sizeof small, &got, 3000), QUON_PEER_BUFFER_TOO_SMALL);
    CHECK(got == QUON_PEER_MAX_DATAGRAM + 1);
    CHECK_STATUS(guest, quon_peer_send(guest, NULL, 3), QUON_PEER_BAD_INPUT);
    {
        static char whole[QUON_PEER_MAX_DATAGRAM + 1];
        CHECK_STATUS(host, quon_peer_receive(host, whole, sizeof whole, &got, 0), QUON_PEER_OK);
        CHECK(got == sizeof whole && memcmp(whole, large, sizeof whole) == 0);
    }

    /* Too small a buffer takes nothing: the datagram waits, whole. */
    CHECK_STATUS(guest, quon_peer_send(guest, large, 100), QUON_PEER_OK);
    CHECK_STATUS(host, quon_peer_receive(host, small, sizeof small, &got, 3000), QUON_PEER_BUFFER_TOO_SMALL);
    CHECK(got == 100);
    expectDatagram(host, large, 100);

    CHECK_STATUS(host, quon_peer_receive(host, buffer, sizeof buffer, &got, 0), QUON_PEER_TIMEOUT);
    CHECK_STATUS(host, quon_peer_receive(host, buffer, sizeof buffer, NULL, 0), QUON_PEER_BAD_INPUT);
    CHECK_STATUS(host, quon_peer_ping(host, 3000, &us), QUON_PEER_OK);
    CHECK(us >= 0);
}

/* Datagrams through quon_peer_next_event: size bytes, then a NUL, NULs
 * inside kept; a text buffer too small (here none) takes nothing and
 * reports the size with the NUL, except for an empty datagram, which needs
 * no buffer. Other events on the way are skipped. */
static void expectDataEvent(quon_peer *to, const char *bytes, size_t size) {
    char text[QUON_PEER_MAX_DATAGRAM + 1];
    int round, n;
    for (round = 0; round < 50; ++round) {
        struct pollfd fd;
        fd.events = POLLIN;
        CHECK_STATUS(to, quon_peer_fd(to, &fd.fd), QUON_PEER_OK);
        poll(&fd, 1, 100);
        CHECK_STATUS(to, quon_peer_pump(to), QUON_PEER_OK);
        for (n = 0; n < 100; ++n) {
            quon_peer_event e;
            size_t want = 0;
            int status = quon_peer_next_event(to, &e, NULL, 0);
            memset(text, 'x', sizeof text);
            if (status == QUON_PEER_BUFFER_TOO_SMALL) {
                want = e.size;
                CHECK_STATUS(to, quon_peer_next_event(to, &e, text, sizeof text), QUON_PEER_OK);
                CHECK(e.size + 1 == want);
            } else {
                CHECK_STATUS(to, status, QUON_PEER_OK);
            }
            if (e.type == QUON_PEER_EVENT_NONE) break;
            CHECK(e.type != QUON_PEER_EVENT_FAILED);
            if (e.type != QUON_PEER_EVENT_DATA) continue;
            CHECK(e.size == size && want == (size == 0 ? 0 : size + 1));
            CHECK(size == 0 || (memcmp(text, bytes, size) == 0 && text[size] == '\0'));
            return;
        }
    }
    fprintf(stderr, "%s:%d: no DATA event came\n", __FILE__, __LINE__);
    ++failures;
}

static void dataThroughEvents(quon_peer *host, quon_peer *guest) {
    const char binary[] = {'a', '\0', 'b', '\n', (char)0xff};
    CHECK_STATUS(host, quon_peer_send(host, binary, sizeof binary), QUON_PEER_OK);
    expectDataEvent(guest, binary, sizeof binary);
    CHECK_STATUS(host, quon_peer_send(host, NULL, 0), QUON_PEER_OK);
    expectDataEvent(guest, "", 0);
}

/* A message of any size on a channel, and the channel it came on: by
 * blocking receive, or by event (from is pumped too when given). */
static void expectMessageFrom(quon_peer *from, quon_peer *to, int channel, const char *bytes, size_t size,
                              int byEvent) {
    static char buffer[QUON_PEER_MAX_MESSAGE + 1];
    size_t got = 0;
    int on = -1, round, n;
    if (!byEvent) {
        CHECK_STATUS(to, quon_peer_receive_message(to, buffer, sizeof buffer, &got, &on, 5000), QUON_PEER_OK);
        CHECK(got == size && on == channel && memcmp(buffer, bytes, size) == 0);
        return;
    }
    /* Up to 20 s: on a loaded machine a transfer through the relay right
     * after the pair met has been seen to stall for about 5 s, once in some
     * forty runs, for a reason not yet found. */
    for (round = 0; round < 200; ++round) {
        struct pollfd fd;
        fd.events = POLLIN;
        CHECK_STATUS(to, quon_peer_fd(to, &fd.fd), QUON_PEER_OK);
        if (from != NULL) CHECK_STATUS(from, quon_peer_pump(from), QUON_PEER_OK);
        poll(&fd, 1, 100);
        CHECK_STATUS(to, quon_peer_pump(to), QUON_PEER_OK);
        for (n = 0; n < 100; ++n) {
            quon_peer_event_ex e;
            e.size = sizeof e;
            CHECK_STATUS(to, quon_peer_next_event_ex(to, &e, buffer, sizeof buffer), QUON_PEER_OK);
            if (e.type == QUON_PEER_EVENT_NONE) break;
            if (e.type != QUON_PEER_EVENT_DATA) continue;
            CHECK(e.size == sizeof e && e.channel == channel && e.text_size == size);
            CHECK(memcmp(buffer, bytes, size) == 0 && buffer[size] == '\0');
            return;
        }
    }
    fprintf(stderr, "%s:%d: no DATA event came\n", __FILE__, __LINE__);
    ++failures;
}

static void expectMessage(quon_peer *to, int channel, const char *bytes, size_t size, int byEvent) {
    expectMessageFrom(NULL, to, channel, bytes, size, byEvent);
}

/* The sender's side, in a thread of its own, while the receiver takes a
 * message in this one: a reliable message larger than the congestion
 * window needs the sender pumped for the acknowledgements. */
typedef struct {
    quon_peer *peer;
    pthread_t thread;
    pthread_mutex_t lock;
    int done, status;
} acknowledger;

static void *waitAcknowledged(void *job) {
    acknowledger *a = (acknowledger *)job;
    int status = quon_peer_wait_until_acknowledged(a->peer, 20000);
    pthread_mutex_lock(&a->lock);
    a->status = status;
    a->done = 1;
    pthread_mutex_unlock(&a->lock);
    return NULL;
}

static void startAcknowledger(acknowledger *a, quon_peer *sender) {
    a->peer = sender;
    a->status = -1;
    a->done = 0;
    pthread_mutex_init(&a->lock, NULL);
    CHECK(pthread_create(&a->thread, NULL, waitAcknowledged, a) == 0);
}

/* The receiver, pumped meanwhile, sends its last acknowledgements too. */
static void joinAcknowledger(acknowledger *a, quon_peer *receiver) {
    int round, done = 0;
    for (round = 0; round < 1000 && !done; ++round) {
        struct pollfd fd;
        pthread_mutex_lock(&a->lock);
        done = a->done;
        pthread_mutex_unlock(&a->lock);
        fd.events = POLLIN;
        CHECK_STATUS(receiver, quon_peer_fd(receiver, &fd.fd), QUON_PEER_OK);
        poll(&fd, 1, 20);
        CHECK_STATUS(receiver, quon_peer_pump(receiver), QUON_PEER_OK);
    }
    pthread_join(a->thread, NULL);
    pthread_mutex_destroy(&a->lock);
    CHECK_STATUS(a->peer, a->status, QUON_PEER_OK);
}

/* Until every reliable message host sent was acknowledged: the partner
 * answers only while it is pumped, so the two take turns. */
static void acknowledged(quon_peer *host, quon_peer *guest) {
    int round, done = 0;
    for (round = 0; round < 100 && !done; ++round) {
        CHECK_STATUS(guest, quon_peer_pump(guest), QUON_PEER_OK);
        done = quon_peer_wait_until_acknowledged(host, 50) == QUON_PEER_OK;
    }
    CHECK(done);
}

/* A struct in a larger buffer: the library writes no byte past the size it was given. */
typedef union {
    quon_peer_stats stats;
    unsigned char bytes[sizeof(quon_peer_stats) + 32];
} paddedStats;

static const int channelKinds[] = {QUON_PEER_RELIABLE_ORDERED, QUON_PEER_RELIABLE_UNORDERED, QUON_PEER_UNRELIABLE};

/* The channel table: what it refuses, and that it holds only before a session. */
static void testChannelTable(const char *endpoint) {
    const int unreliableFirst[] = {QUON_PEER_UNRELIABLE, QUON_PEER_RELIABLE_ORDERED};
    const int unknownKind[] = {QUON_PEER_RELIABLE_ORDERED, 4};
    const int nine[9] = {0};
    struct {
        const int *kinds;
        size_t count;
        int status;
    } cases[] = {
        {NULL, 1, QUON_PEER_BAD_INPUT},
        {channelKinds, 0, QUON_PEER_BAD_INPUT},
        {nine, 9, QUON_PEER_BAD_INPUT},
        {unknownKind, 2, QUON_PEER_BAD_INPUT},
        {unreliableFirst, 2, QUON_PEER_BAD_INPUT},
        {nine, QUON_PEER_MAX_CHANNELS, QUON_PEER_OK},
        {channelKinds, 3, QUON_PEER_OK},
    };
    char code[64];
    size_t i;
    quon_peer_stats stats;
    quon_peer *p = openPeer(endpoint);
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        int got = quon_peer_set_channels(p, cases[i].kinds, cases[i].count);
        if (got != cases[i].status) {
            fprintf(stderr, "channel table case %u: %d (%s), want %d\n", (unsigned)i, got, quon_peer_last_error(p),
                    cases[i].status);
            ++failures;
        }
    }
    stats.size = sizeof stats;
    CHECK_STATUS(p, quon_peer_statistics(p, &stats), QUON_PEER_OK);
    CHECK(stats.channels == 3 && stats.send_rate > 100000);
    /* The pacer's rate stays under the cap. */
    CHECK_STATUS(p, quon_peer_set_rate_limit(p, 100000), QUON_PEER_OK);
    CHECK_STATUS(p, quon_peer_statistics(p, &stats), QUON_PEER_OK);
    CHECK(stats.send_rate > 0 && stats.send_rate <= 100000);
    CHECK_STATUS(p, quon_peer_host(p, 5000, code, sizeof code, NULL), QUON_PEER_OK);
    CHECK_STATUS(p, quon_peer_set_channels(p, channelKinds, 2), QUON_PEER_BAD_STATE);
    CHECK_STATUS(p, quon_peer_set_rate_limit(p, 0), QUON_PEER_OK);
    /* On and off at any time (a server on loopback: nothing is asked). */
    CHECK_STATUS(p, quon_peer_set_port_mapping(p, 0), QUON_PEER_OK);
    CHECK_STATUS(p, quon_peer_set_port_mapping(p, 1), QUON_PEER_OK);
    quon_peer_close(p);
    CHECK_STATUS(NULL, quon_peer_set_channels(NULL, channelKinds, 3), QUON_PEER_BAD_INPUT);
    CHECK_STATUS(NULL, quon_peer_set_port_mapping(NULL, 0), QUON_PEER_BAD_INPUT);
}

/* Two peers with three channels: a large message whole on its channel,
 * order on channel 0, the refusals, acknowledgements, the figures, and a
 * full queue that becomes writable. */
static void testTransport(const char *endpoint) {
    static char large[300 * 1000], mebibyte[QUON_PEER_MAX_MESSAGE + 1];
    char code[64], line[16];
    quon_peer *host = openPeer(endpoint), *guest = openPeer(endpoint);
    quon_peer_channel_stats channel;
    paddedStats padded;
    acknowledger sender;
    size_t i;
    int n, queued, writable, received, round;
    long long began;
    struct {
        int channel;
        size_t size;
        int status;
    } refusals[] = {
        {3, 1, QUON_PEER_BAD_INPUT},                          /* a channel the table lacks */
        {QUON_PEER_MAX_CHANNELS, 1, QUON_PEER_BAD_INPUT},
        {-1, 1, QUON_PEER_BAD_INPUT},
        {2, QUON_PEER_MAX_DATAGRAM + 1, QUON_PEER_BAD_INPUT}, /* unreliable: one datagram at most */
        {0, QUON_PEER_MAX_MESSAGE + 1, QUON_PEER_BAD_INPUT},
        {1, QUON_PEER_MAX_MESSAGE + 1, QUON_PEER_BAD_INPUT},
        {2, QUON_PEER_MAX_DATAGRAM, QUON_PEER_OK},
    };
    fprintf(stderr, "transport: channels, large messages, statistics\n");
    for (i = 0; i < sizeof large; ++i) large[i] = (char)(i * 7 % 251);
    CHECK_STATUS(host, quon_peer_set_channels(host, channelKinds, 3), QUON_PEER_OK);
    CHECK_STATUS(guest, quon_peer_set_channels(guest, channelKinds, 3), QUON_PEER_OK);
    CHECK_STATUS(host, quon_peer_host(host, 5000, code, sizeof code, NULL), QUON_PEER_OK);
    connectBlocking(host, guest, code, QUON_PEER_RELAY);

    CHECK_STATUS(host, quon_peer_send_message(host, 1, large, sizeof large), QUON_PEER_OK);
    startAcknowledger(&sender, host);
    expectMessage(guest, 1, large, sizeof large, 0);
    joinAcknowledger(&sender, guest);
    CHECK_STATUS(guest, quon_peer_send_message(guest, 1, large, sizeof large), QUON_PEER_OK);
    startAcknowledger(&sender, guest);
    expectMessage(host, 1, large, sizeof large, 1);
    joinAcknowledger(&sender, host);
    for (n = 0; n < 50; ++n) {
        snprintf(line, sizeof line, "line %d", n);
        CHECK_STATUS(host, quon_peer_send(host, line, strlen(line)), QUON_PEER_OK);
    }
    startAcknowledger(&sender, host);
    for (n = 0; n < 50; ++n) {
        snprintf(line, sizeof line, "line %d", n);
        expectMessage(guest, 0, line, strlen(line), n % 2);
    }
    joinAcknowledger(&sender, guest);
    for (i = 0; i < sizeof refusals / sizeof refusals[0]; ++i) {
        int got = quon_peer_send_message(host, refusals[i].channel, large, refusals[i].size);
        if (got != refusals[i].status) {
            fprintf(stderr, "send case %u: %d (%s), want %d\n", (unsigned)i, got, quon_peer_last_error(host),
                    refusals[i].status);
            ++failures;
        }
    }
    expectMessageFrom(host, guest, 2, large, QUON_PEER_MAX_DATAGRAM, 1); /* the one that fit; loopback loses none */
    acknowledged(host, guest);

    /* The figures, in a struct the library must not write past. */
    memset(padded.bytes, 0xab, sizeof padded.bytes);
    padded.stats.size = sizeof padded.stats + 16;
    CHECK_STATUS(host, quon_peer_statistics(host, &padded.stats), QUON_PEER_OK);
    CHECK(padded.stats.size == sizeof padded.stats);
    for (i = sizeof padded.stats; i < sizeof padded.bytes; ++i) CHECK(padded.bytes[i] == 0xab);
    if (!(padded.stats.smoothed_round_trip_us > 0 && padded.stats.min_round_trip_us > 0)) {
        fprintf(stderr, "round trips: smoothed %lld us, least %lld us\n", (long long)padded.stats.smoothed_round_trip_us,
                (long long)padded.stats.min_round_trip_us);
        ++failures;
    }
    CHECK(padded.stats.min_round_trip_us <= padded.stats.smoothed_round_trip_us);
    CHECK(padded.stats.bytes_sent > sizeof large && padded.stats.bytes_received > sizeof large);
    CHECK(padded.stats.packets_sent > 0 && padded.stats.packets_received > 0);
    CHECK(padded.stats.loss_rate >= 0 && padded.stats.loss_rate <= 1);
    CHECK(padded.stats.congestion_window > 0);
    CHECK(padded.stats.send_buffer_limit == 4u << 20 && padded.stats.channels == 3);
    for (n = 0; n < 3; ++n) {
        channel.size = sizeof channel;
        CHECK_STATUS(host, quon_peer_channel_statistics(host, n, &channel), QUON_PEER_OK);
        CHECK(channel.kind == channelKinds[n]);
        if (n == 0) CHECK(channel.messages_sent == 50 && channel.messages_received == 0 && channel.queued_messages == 0);
        if (n == 1) CHECK(channel.messages_sent == 1 && channel.bytes_sent == sizeof large &&
                          channel.messages_received == 1 && channel.bytes_received == sizeof large);
        if (n == 2) CHECK(channel.messages_sent == 1 && channel.bytes_sent == QUON_PEER_MAX_DATAGRAM);
    }
    CHECK_STATUS(host, quon_peer_channel_statistics(host, 3, &channel), QUON_PEER_BAD_INPUT);
    CHECK_STATUS(host, quon_peer_channel_statistics(host, -1, &channel), QUON_PEER_BAD_INPUT);
    /* A size of an older or wrong struct, or none, is refused. */
    channel.size = 0;
    CHECK_STATUS(host, quon_peer_channel_statistics(host, 0, &channel), QUON_PEER_BAD_INPUT);
    padded.stats.size = sizeof(size_t);
    CHECK_STATUS(host, quon_peer_statistics(host, &padded.stats), QUON_PEER_BAD_INPUT);
    CHECK(strstr(quon_peer_last_error(host), "sizeof(quon_peer_stats)") != NULL);
    CHECK_STATUS(host, quon_peer_statistics(host, NULL), QUON_PEER_BAD_INPUT);
    {
        quon_peer_event_ex e;
        e.size = 4;
        CHECK_STATUS(host, quon_peer_next_event_ex(host, &e, NULL, 0), QUON_PEER_BAD_INPUT);
    }

    /* The partner not pumped, nothing is acknowledged: four mebibytes fill
     * the queue and the fifth is refused, until the partner has taken enough. */
    memset(mebibyte, 'm', sizeof mebibyte);
    CHECK_STATUS(host, quon_peer_wait_until_acknowledged(host, 0), QUON_PEER_OK);
    for (queued = 0; queued < 8; ++queued) {
        if (quon_peer_send_message(host, 0, mebibyte, QUON_PEER_MAX_MESSAGE) != QUON_PEER_OK) break;
    }
    CHECK(queued >= 3 && queued <= 4);
    CHECK_STATUS(host, quon_peer_send_message(host, 0, mebibyte, QUON_PEER_MAX_MESSAGE), QUON_PEER_QUEUE_FULL);
    CHECK(strcmp(quon_peer_status_text(QUON_PEER_QUEUE_FULL), "queue full") == 0);
    CHECK_STATUS(host, quon_peer_wait_until_acknowledged(host, 0), QUON_PEER_TIMEOUT);
    writable = received = 0;
    began = nowMs();
    startAcknowledger(&sender, host);
    for (round = 0; round < 500 && received < queued; ++round) {
        size_t got = 0;
        int on = -1, status = quon_peer_receive_message(guest, mebibyte, sizeof mebibyte, &got, &on, 100);
        if (status == QUON_PEER_OK) {
            CHECK(got == QUON_PEER_MAX_MESSAGE && on == 0 && mebibyte[got - 1] == 'm');
            ++received;
        } else {
            CHECK_STATUS(guest, status, QUON_PEER_TIMEOUT);
        }
    }
    joinAcknowledger(&sender, guest);
    for (n = 0; n < 1000; ++n) {
        quon_peer_event e;
        CHECK_STATUS(host, quon_peer_next_event(host, &e, NULL, 0), QUON_PEER_OK);
        if (e.type == QUON_PEER_EVENT_NONE) break;
        if (e.type == QUON_PEER_EVENT_WRITABLE) writable = 1;
    }
    fprintf(stderr, "  %d MiB through a full queue in %lld ms\n", received, nowMs() - began);
    if (!(writable && received == queued)) {
        fprintf(stderr, "a full queue: %d of %d mebibytes received, %s\n", received, queued,
                writable ? "writable" : "never writable");
        ++failures;
    }
    CHECK_STATUS(host, quon_peer_send_message(host, 0, mebibyte, QUON_PEER_MAX_MESSAGE), QUON_PEER_OK);
    startAcknowledger(&sender, host);
    expectMessage(guest, 0, mebibyte, QUON_PEER_MAX_MESSAGE, 0);
    joinAcknowledger(&sender, guest);
    quon_peer_close(guest);
    quon_peer_close(host);
}

/* A wake, before or during a wait, ends that wait at once; the session goes on. */
static void testWake(const char *endpoint) {
    char code[64];
    long long began;
    quon_peer *host = openPeer(endpoint), *guest = openPeer(endpoint);
    quon_peer_wake(NULL); /* no handle: nothing to do, and no crash */
    CHECK_STATUS(host, quon_peer_host(host, 5000, code, sizeof code, NULL), QUON_PEER_OK);
    quon_peer_wake(host);
    began = nowMs();
    CHECK_STATUS(host, quon_peer_wait_for_partner(host, -1), QUON_PEER_INTERRUPTED);
    CHECK(nowMs() - began < 1000);
    /* One wake ends one wait: the next one waits its time out. */
    CHECK_STATUS(host, quon_peer_wait_for_partner(host, 100), QUON_PEER_TIMEOUT);
    CHECK(strcmp(quon_peer_status_text(QUON_PEER_INTERRUPTED), "interrupted by a signal") == 0);
    connectBlocking(host, guest, code, QUON_PEER_RELAY);
    expectWakeEnds(host, receiveLong, "a receive with nothing sent");
    quon_peer_close(guest);
    quon_peer_close(host);
}

static void testSession(const char *endpoint, int mode) {
    quon_peer *host = openPeer(endpoint);
    quon_peer *guest = openPeer(endpoint);
    char code[64], small[3], again[64];
    size_t needed = 0;
    int path = -1;
    fprintf(stderr, "session, %s\n", mode == QUON_PEER_DIRECT ? "direct, event loop" : "relay, blocking calls");

    CHECK_STATUS(guest, quon_peer_wait_for_partner(guest, 0), QUON_PEER_BAD_STATE);
    CHECK_STATUS(guest, quon_peer_send(guest, "early", 5), QUON_PEER_BAD_STATE);
    CHECK_STATUS(guest, quon_peer_share_code(guest, code, sizeof code, NULL), QUON_PEER_BAD_STATE);
    CHECK_STATUS(guest, quon_peer_join(guest, "ab", QUON_PEER_RELAY, 0), QUON_PEER_BAD_INPUT);
    CHECK_STATUS(guest, quon_peer_join(guest, NULL, QUON_PEER_RELAY, 0), QUON_PEER_BAD_INPUT);
    CHECK_STATUS(guest, quon_peer_join(guest, "ACD234", 7, 0), QUON_PEER_BAD_INPUT);

    CHECK_STATUS(host, quon_peer_host(host, 5000, code, sizeof code, &needed), QUON_PEER_OK);
    CHECK(needed == strlen(code) + 1 && strlen(code) >= 6);
    CHECK_STATUS(host, quon_peer_share_code(host, small, sizeof small, &needed), QUON_PEER_BUFFER_TOO_SMALL);
    CHECK(needed == strlen(code) + 1);
    CHECK_STATUS(host, quon_peer_share_code(host, again, sizeof again, NULL), QUON_PEER_OK);
    CHECK(strcmp(code, again) == 0);
    CHECK_STATUS(host, quon_peer_server(host, again, sizeof again, &needed), QUON_PEER_OK);
    CHECK(strcmp(again, endpoint) == 0 && needed == strlen(endpoint) + 1);

    if (mode == QUON_PEER_DIRECT) {
        connectWithEvents(host, guest, code);
    } else {
        connectBlocking(host, guest, code, mode);
    }
    CHECK_STATUS(guest, quon_peer_path(guest, &path), QUON_PEER_OK);
    CHECK(path == mode);
    CHECK_STATUS(guest, quon_peer_join(guest, code, mode, 0), QUON_PEER_BAD_STATE);
    exchange(host, guest);
    if (mode == QUON_PEER_DIRECT) dataThroughEvents(host, guest);
    /* Closing says bye: the partner's next call learns it. */
    quon_peer_close(guest);
    {
        char buffer[16];
        size_t got = 0;
        CHECK_STATUS(host, quon_peer_receive(host, buffer, sizeof buffer, &got, 3000), QUON_PEER_PARTNER_LEFT);
        CHECK_STATUS(host, quon_peer_send(host, "x", 1), QUON_PEER_PARTNER_LEFT);
    }
    quon_peer_close(host);
}

static void testUnknownCode(const char *endpoint) {
    quon_peer *guest = openPeer(endpoint);
    CHECK_STATUS(guest, quon_peer_join(guest, "acd-234-acdefghj", QUON_PEER_RELAY, 5000), QUON_PEER_UNKNOWN_CODE);
    CHECK(strstr(quon_peer_last_error(guest), "NOKEY") != NULL);
    quon_peer_close(guest);
}

static void testServerFull(const char *endpoint) {
    quon_peer *hosts[9];
    char code[64];
    int i;
    for (i = 0; i < 9; ++i) {
        hosts[i] = openPeer(endpoint);
        CHECK_STATUS(hosts[i], quon_peer_host(hosts[i], 5000, code, sizeof code, NULL),
                     i < 8 ? QUON_PEER_OK : QUON_PEER_SERVER_FULL);
    }
    CHECK(strstr(quon_peer_last_error(hosts[8]), "MAXCN:8") != NULL);
    for (i = 0; i < 9; ++i) quon_peer_close(hosts[i]);
}

/* Pool maps that do not parse, and arguments that do not fit, fail the open
 * with a handle that says why. */
static void testPoolMapRefusals(void) {
    struct {
        const char *map;
        const char *region;
        int status;
        const char *says;
    } cases[] = {
        {"eu 127.0.0.1 7000\neu 127.0.0.1 7000-7001\n", NULL, QUON_PEER_BAD_POOL_MAP, "line 2"},
        {"# nothing but a comment\n\n", NULL, QUON_PEER_BAD_POOL_MAP, "no instances"},
        {"eu 127.0.0.1\n", NULL, QUON_PEER_BAD_POOL_MAP, "line 1"},
        {"eu 127.0.0.1 7001-7000\n", NULL, QUON_PEER_BAD_POOL_MAP, "backwards"},
        {"127.0.0.1", NULL, QUON_PEER_BAD_POOL_MAP, "PORT"},
        {"eu 127.0.0.1 7000-7001\n", "mars", QUON_PEER_BAD_INPUT, "\"mars\""},
        {NULL, NULL, QUON_PEER_BAD_INPUT, "NULL"},
    };
    size_t i;
    quon_peer *p = NULL;
    CHECK(strcmp(quon_peer_status_text(QUON_PEER_POOL_FULL), "pool full") == 0);
    CHECK(strcmp(quon_peer_status_text(QUON_PEER_NO_INSTANCE_ANSWERED), "no instance of the pool answered") == 0);
    CHECK(strcmp(quon_peer_status_text(QUON_PEER_BAD_POOL_MAP), "bad pool map") == 0);
    CHECK(strcmp(quon_peer_status_text(QUON_PEER_GUESSING_SUSPECTED), "guessing suspected") == 0);
    CHECK_STATUS(p, quon_peer_open_pool("eu 127.0.0.1 7000\n", NULL, NULL), QUON_PEER_BAD_INPUT);
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        p = NULL;
        CHECK_STATUS(p, quon_peer_open_pool(cases[i].map, cases[i].region, &p), cases[i].status);
        if (p == NULL || strstr(quon_peer_last_error(p), cases[i].says) == NULL) {
            fprintf(stderr, "case %u: the message \"%s\" lacks \"%s\"\n", (unsigned)i,
                    p != NULL ? quon_peer_last_error(p) : "(no handle)", cases[i].says);
            ++failures;
        }
        CHECK_STATUS(p, quon_peer_pump(p), QUON_PEER_BAD_STATE);
        quon_peer_close(p);
    }
}

/* Fills a server with eight sessions, each held by its own handle. */
static void fill(const char *endpoint, quon_peer **holders, int count) {
    char code[64];
    int i;
    for (i = 0; i < count; ++i) {
        holders[i] = openPeer(endpoint);
        CHECK_STATUS(holders[i], quon_peer_host(holders[i], 5000, code, sizeof code, NULL), QUON_PEER_OK);
    }
}

/* A pool of two servers in two regions: a forced region, spilling over a
 * full instance, joining by the instance the code names, and the statuses
 * of a pool with no room and of one with nobody there. */
static void testPool(void) {
    relay near, far;
    char map[256], code[64], server[64];
    quon_peer *holders[16], *host, *guest, *another;
    quon_peer_hosting_report report;
    int i, held = 0;
    int64_t us = 0;
    long long began;
    if (startRelay(&near) != 0 || startRelay(&far) != 0) {
        fprintf(stderr, "quon-relay did not start\n");
        ++failures;
        return;
    }
    /* Instance 0 in "near", 1 in "far"; a share code names them "2-", "3-". */
    snprintf(map, sizeof map, "# two regions\nnear 127.0.0.1 %s\nfar  127.0.0.1 %s  # the other\n",
             strchr(near.endpoint, ':') + 1, strchr(far.endpoint, ':') + 1);

    /* A plain HOST:PORT is a pool of one: today's peer and today's codes. */
    host = NULL;
    CHECK_STATUS(host, quon_peer_open_pool(near.endpoint, "", &host), QUON_PEER_OK);
    CHECK_STATUS(host, quon_peer_server(host, server, sizeof server, NULL), QUON_PEER_OK);
    CHECK(strcmp(server, near.endpoint) == 0);
    CHECK_STATUS(host, quon_peer_host(host, 5000, code, sizeof code, NULL), QUON_PEER_OK);
    CHECK(strlen(code) == 15 && code[6] == '-');
    /* One server: no instance to report. */
    memset(&report, 0xff, sizeof report);
    report.size = sizeof report;
    CHECK_STATUS(host, quon_peer_last_hosting(host, &report), QUON_PEER_OK);
    CHECK(report.instance == -1 && strcmp(report.region, "") == 0 && report.tries == 0);
    CHECK_STATUS(host, quon_peer_last_hosting(host, NULL), QUON_PEER_BAD_INPUT);
    report.size = 0;
    CHECK_STATUS(host, quon_peer_last_hosting(host, &report), QUON_PEER_BAD_INPUT);
    CHECK(strstr(quon_peer_last_error(host), "sizeof") != NULL);
    holders[held++] = host;

    /* The region asked for, whatever the round trips say. */
    host = NULL;
    CHECK_STATUS(host, quon_peer_open_pool(map, "far", &host), QUON_PEER_OK);
    /* A cap set before hosting holds in the session on the chosen instance. */
    CHECK_STATUS(host, quon_peer_set_rate_limit(host, 50000), QUON_PEER_OK);
    CHECK_STATUS(host, quon_peer_server(host, server, sizeof server, NULL), QUON_PEER_BAD_STATE);
    CHECK_STATUS(host, quon_peer_ping(host, 100, &us), QUON_PEER_BAD_STATE);
    CHECK_STATUS(host, quon_peer_host(host, 10000, code, sizeof code, NULL), QUON_PEER_OK);
    CHECK(strncmp(code, "3-", 2) == 0 && strlen(code) == 17);
    CHECK_STATUS(host, quon_peer_server(host, server, sizeof server, NULL), QUON_PEER_OK);
    CHECK(strcmp(server, far.endpoint) == 0);
    report.size = sizeof report;
    CHECK_STATUS(host, quon_peer_last_hosting(host, &report), QUON_PEER_OK);
    CHECK(report.size == sizeof report);
    CHECK(report.instance == 1 && strcmp(report.region, "far") == 0);
    CHECK(report.tries == 1 && report.refused == 0 && report.silent == 0);
    {
        quon_peer_stats stats;
        stats.size = sizeof stats;
        CHECK_STATUS(host, quon_peer_statistics(host, &stats), QUON_PEER_OK);
        CHECK(stats.send_rate > 0 && stats.send_rate <= 50000);
    }
    quon_peer_close(host);

    /* near is full (the pool of one above holds one session): hosting
     * without a region ends on far either way, and the guest finds it. */
    fill(near.endpoint, holders + held, 7);
    held += 7;
    host = NULL;
    CHECK_STATUS(host, quon_peer_open_pool(map, NULL, &host), QUON_PEER_OK);
    CHECK_STATUS(host, quon_peer_host(host, 10000, code, sizeof code, NULL), QUON_PEER_OK);
    CHECK(strncmp(code, "3-", 2) == 0);
    CHECK_STATUS(host, quon_peer_server(host, server, sizeof server, NULL), QUON_PEER_OK);
    CHECK(strcmp(server, far.endpoint) == 0);
    /* near first (its MAXCN counted) or far first, as the round trips fell. */
    report.size = sizeof report;
    CHECK_STATUS(host, quon_peer_last_hosting(host, &report), QUON_PEER_OK);
    CHECK(report.instance == 1 && strcmp(report.region, "far") == 0);
    CHECK(report.tries >= 1 && report.tries <= 2 && report.refused == report.tries - 1 && report.silent == 0);
    guest = NULL;
    CHECK_STATUS(guest, quon_peer_open_pool(map, NULL, &guest), QUON_PEER_OK);
    /* Instance 5 is not in a map of two. */
    CHECK_STATUS(guest, quon_peer_join(guest, "7-ACD234-ACDEFGHJ", QUON_PEER_RELAY, 0), QUON_PEER_BAD_INPUT);
    CHECK(strstr(quon_peer_last_error(guest), "pool map") != NULL);
    connectBlocking(host, guest, code, QUON_PEER_RELAY);
    CHECK_STATUS(guest, quon_peer_server(guest, server, sizeof server, NULL), QUON_PEER_OK);
    CHECK(strcmp(server, far.endpoint) == 0);
    CHECK_STATUS(guest, quon_peer_send(guest, "via the pool", 12), QUON_PEER_OK);
    expectDatagram(host, "via the pool", 12);
    CHECK_STATUS(host, quon_peer_send(host, "and back", 8), QUON_PEER_OK);
    expectDatagram(guest, "and back", 8);
    quon_peer_close(guest);

    /* far holds the session above, the code its guest hosted to move the
     * relay path to, and the first one hosted there (codes lapse on their
     * own, closing a peer does not end them): five more fill it. */
    fill(far.endpoint, holders + held, 5);
    held += 5;
    another = NULL;
    CHECK_STATUS(another, quon_peer_open_pool(map, NULL, &another), QUON_PEER_OK);
    CHECK_STATUS(another, quon_peer_host(another, 30000, code, sizeof code, NULL), QUON_PEER_POOL_FULL);
    CHECK(strstr(quon_peer_last_error(another), "full") != NULL);
    report.size = sizeof report;
    CHECK_STATUS(another, quon_peer_last_hosting(another, &report), QUON_PEER_OK);
    CHECK(report.instance == -1 && strcmp(report.region, "") == 0);
    CHECK(report.tries == 2 && report.refused == 2 && report.silent == 0);
    /* A failed hosting stays failed. */
    CHECK_STATUS(another, quon_peer_wait_for_partner(another, 0), QUON_PEER_POOL_FULL);
    quon_peer_close(another);
    quon_peer_close(host);
    for (i = 0; i < held; ++i) quon_peer_close(holders[i]);
    stopRelay(&near);
    stopRelay(&far);

    /* Both instances gone: nobody answers, and the call says so in time. */
    another = NULL;
    CHECK_STATUS(another, quon_peer_open_pool(map, NULL, &another), QUON_PEER_OK);
    began = nowMs();
    CHECK_STATUS(another, quon_peer_host(another, 30000, code, sizeof code, NULL), QUON_PEER_NO_INSTANCE_ANSWERED);
    CHECK(nowMs() - began < 21000);
    CHECK(strstr(quon_peer_last_error(another), "did not answer") != NULL);
    /* Not one datagram came back: the message says what that may mean. */
    CHECK(strstr(quon_peer_last_error(another), "outgoing UDP to the pool's ports may be blocked") != NULL);
    report.size = sizeof report;
    CHECK_STATUS(another, quon_peer_last_hosting(another, &report), QUON_PEER_OK);
    CHECK(report.instance == -1 && report.tries == 2 && report.silent == 2 && report.refused == 0);
    quon_peer_close(another);
}

/* The pool's health check: every instance in map order, then one down,
 * asked again before it counts as such. */
static void testPoolPing(void) {
    relay near, far;
    char map[256];
    quon_peer *plain = NULL, *pool = NULL;
    quon_peer_instance_ping results[2];
    size_t instances = 0;
    int i;
    if (startRelay(&near) != 0 || startRelay(&far) != 0) {
        fprintf(stderr, "quon-relay did not start\n");
        ++failures;
        return;
    }
    snprintf(map, sizeof map, "near 127.0.0.1 %s\nfar  127.0.0.1 %s\n", strchr(near.endpoint, ':') + 1,
             strchr(far.endpoint, ':') + 1);
    plain = openPeer(near.endpoint);
    CHECK_STATUS(plain, quon_peer_ping_pool(plain, 1, 0, 500, results, 2, NULL), QUON_PEER_BAD_STATE);
    quon_peer_close(plain);

    CHECK_STATUS(pool, quon_peer_open_pool(map, NULL, &pool), QUON_PEER_OK);
    CHECK_STATUS(pool, quon_peer_ping_pool(pool, 1, 0, 500, NULL, 0, &instances), QUON_PEER_BUFFER_TOO_SMALL);
    CHECK(instances == 2);
    CHECK_STATUS(pool, quon_peer_ping_pool(pool, 0, 0, 500, results, 2, NULL), QUON_PEER_BAD_INPUT);
    CHECK_STATUS(pool, quon_peer_ping_pool(pool, 1, 0, 2000, results, 2, &instances), QUON_PEER_OK);
    for (i = 0; i < 2; ++i) {
        CHECK(results[i].status == QUON_PEER_OK);
        CHECK(results[i].sent == 1 && results[i].received == 1 && results[i].asked_again == 0);
        CHECK(results[i].avg_ms > 0 && results[i].min_ms <= results[i].max_ms);
        CHECK(strcmp(results[i].error, "") == 0);
    }
    CHECK(strcmp(results[0].region, "near") == 0 && strcmp(results[1].region, "far") == 0);
    CHECK(strcmp(results[0].endpoint, near.endpoint) == 0 && strcmp(results[1].endpoint, far.endpoint) == 0);

    stopRelay(&far);
    CHECK_STATUS(pool, quon_peer_ping_pool(pool, 1, 0, 300, results, 2, NULL), QUON_PEER_OK);
    CHECK(results[0].status == QUON_PEER_OK);
    CHECK(results[1].status == QUON_PEER_NO_SERVER_ANSWER);
    CHECK(results[1].sent == 3 && results[1].received == 0 && results[1].asked_again == 2);
    CHECK(results[1].avg_ms == 0);
    quon_peer_close(pool);
    stopRelay(&near);
}

int main(int argc, char **argv) {
    relay r, fresh;
    if (argc != 2) {
        fprintf(stderr, "usage: capiTest PATH-TO-quon-relay\n");
        return 2;
    }
    /* The server runs in a directory of its own: a relative path would not reach it. */
    relayBinary = realpath(argv[1], NULL);
    if (relayBinary == NULL) {
        fprintf(stderr, "no quon-relay at %s\n", argv[1]);
        return 2;
    }
    testWithoutServer();
    testNoServer();

    if (startRelay(&r) != 0) {
        fprintf(stderr, "quon-relay did not start\n");
        return 1;
    }
    testSession(r.endpoint, QUON_PEER_RELAY);
    testSession(r.endpoint, QUON_PEER_DIRECT);
    testUnknownCode(r.endpoint);
    testWake(r.endpoint);
    testChannelTable(r.endpoint);
    testTransport(r.endpoint);
    stopRelay(&r);

    /* The limit counts every session, so it gets a server of its own. */
    if (startRelay(&fresh) != 0) {
        fprintf(stderr, "quon-relay did not start\n");
        return 1;
    }
    testServerFull(fresh.endpoint);
    stopRelay(&fresh);

    testPoolMapRefusals();
    testPool();
    testPoolPing();

    if (failures > 0) {
        fprintf(stderr, "%d checks failed\n", failures);
        return 1;
    }
    fprintf(stderr, "all checks passed\n");
    return 0;
}
