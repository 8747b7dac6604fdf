/*
 * Drives quonpeer.dll from C on Windows (under wine in the tests) against a
 * running quon-relay: the event-loop style on the wait handles, data both
 * ways, a wake from another thread, a ping, and refusals.
 * Usage: capiWindowsTest HOST:PORT
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "quon/quon_peer.h"

/* Checks the peer library's C calls against expected results and counts mismatches instead of
   stopping, so one run can report several failures. main first tries calls that need no partner,
   then connectAndTalk takes a host and a guest through connecting, data both ways, messages on
   channels and a wake, once per join mode. Host and guest are both driven from the main thread,
   with short-lived helper threads where two calls must overlap. The failure counter needs no lock
   because the helper threads use neither check macro; main turns it into the exit code. */
static int failures = 0;

/* The do/while wrapper makes the macro one statement, so it also works under an if without braces.
   A failed check is counted and the test goes on. */
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: CHECK(%s) failed\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                              \
        }                                                                            \
    } while (0)

/* The call runs once and its result is kept in got_; peer is read only afterwards, on a mismatch.
   That order lets quon_peer_open(server, &host) be checked with host itself as the peer: the error
   text comes from whatever the call stored there, or is empty when it is still NULL. */
#define CHECK_STATUS(peer, call, want)                                                                        \
    do {                                                                                                      \
        int got_ = (call);                                                                                    \
        if (got_ != (want)) {                                                                                 \
            fprintf(stderr, "%s:%d: %s gave %d (%s: %s), want %d\n", __FILE__, __LINE__, #call, got_,         \
                    quon_peer_status_text(got_), (peer) != NULL ? quon_peer_last_error(peer) : "", (want));   \
            ++failures;                                                                                       \
        }                                                                                                     \
    } while (0)

/* Pumps both peers, waiting on their handles, until each saw `want` or the time is up. */
static int pumpUntil(quon_peer *a, quon_peer *b, int want, int limitMs, char *text, size_t textSize) {
    HANDLE handles[2];
    intptr_t h[2] = {0, 0};
    int seen[2] = {0, 0};
    quon_peer *peers[2];
    /* Taken once and compared by unsigned subtraction, which stays right when the tick count wraps
       around to zero. */
    DWORD start = GetTickCount();
    int i;
    peers[0] = a;
    peers[1] = b;
    CHECK_STATUS(a, quon_peer_wait_handle(a, &h[0]), QUON_PEER_OK);
    CHECK_STATUS(b, quon_peer_wait_handle(b, &h[1]), QUON_PEER_OK);
    handles[0] = (HANDLE)h[0];
    handles[1] = (HANDLE)h[1];
    while ((!seen[0] || !seen[1]) && GetTickCount() - start < (DWORD)limitMs) {
        /* Returns as soon as either handle is signalled and after 50 ms at the latest. The result
           is ignored since both peers are pumped each time round, so the time limit is also looked
           at when nothing arrives. */
        WaitForMultipleObjects(2, handles, FALSE, 50);
        for (i = 0; i < 2; ++i) {
            quon_peer_event e;
            CHECK_STATUS(peers[i], quon_peer_pump(peers[i]), QUON_PEER_OK);
            /* Drains the queue before the next wait, as one pump may yield several events. seen
               keeps its value between rounds, so the two peers may reach the wanted event at
               different times. */
            while (quon_peer_next_event(peers[i], &e, text, textSize) == QUON_PEER_OK &&
                   e.type != QUON_PEER_EVENT_NONE) {
                if (e.type == want) seen[i] = 1;
                if (e.type == QUON_PEER_EVENT_FAILED) {
                    fprintf(stderr, "peer %d failed: %s\n", i, text);
                    return 0;
                }
            }
        }
    }
    return seen[0] && seen[1];
}

/* The pause gives the main thread time to get into its long receive, so that the wake meets a wait
   already under way. */
static DWORD WINAPI wakeLater(LPVOID peer) {
    Sleep(300);
    quon_peer_wake((quon_peer *)peer);
    return 0;
}

/* The sender waits for its acknowledgements on a thread of its own while
 * the receiver takes the message on this one. */
static DWORD WINAPI waitAcknowledged(LPVOID peer) {
    /* The status travels as the thread's exit code, where messagesOnChannels picks it up with
       GetExitCodeThread. */
    return (DWORD)quon_peer_wait_until_acknowledged((quon_peer *)peer, 20000);
}

/* Channels through the DLL: a message of many datagrams whole, an
 * unreliable one with its channel, the refusals, and the figures. */
static void messagesOnChannels(quon_peer *host, quon_peer *guest) {
    /* Static because 200,000 bytes are a lot for the stack. Both runs of connectAndTalk share
       them, which works as they follow one another. */
    static char large[100 * 1000], buffer[100 * 1000];
    size_t size = 0, i;
    int channel = -1, round;
    HANDLE sender;
    DWORD status = 99;
    quon_peer_stats stats;
    quon_peer_channel_stats unreliable;
    /* The pattern repeats only every 251 bytes, so pieces put together in the wrong order or
       shifted by another distance show up in memcmp. Byte 35 is 245 and byte 36 is 252 % 251 = 1. */
    for (i = 0; i < sizeof large; ++i) large[i] = (char)(i * 7 % 251);
    CHECK_STATUS(host, quon_peer_send_message(host, 0, large, sizeof large), QUON_PEER_OK);
    sender = CreateThread(NULL, 0, waitAcknowledged, host, 0, NULL);
    CHECK_STATUS(guest, quon_peer_receive_message(guest, buffer, sizeof buffer, &size, &channel, 10000), QUON_PEER_OK);
    CHECK(size == sizeof large && channel == 0 && memcmp(buffer, large, size) == 0);
    /* The guest has to be pumped while the host waits, or its acknowledgements might not go out.
       The loop ends when the sender thread does, or after 500 waits of 10 ms, about 5 s. */
    for (round = 0; round < 500 && WaitForSingleObject(sender, 10) == WAIT_TIMEOUT; ++round) quon_peer_pump(guest);
    /* A thread still running gives STILL_ACTIVE rather than a status of the library, and status
       starts at 99 so that an unwritten value is not taken for success. */
    CHECK(GetExitCodeThread(sender, &status) && status == QUON_PEER_OK);
    CloseHandle(sender);

    CHECK_STATUS(host, quon_peer_send_message(host, 1, "position", 8), QUON_PEER_OK);
    CHECK_STATUS(guest, quon_peer_receive_message(guest, buffer, sizeof buffer, &size, &channel, 5000), QUON_PEER_OK);
    CHECK(size == 8 && channel == 1 && memcmp(buffer, "position", 8) == 0);
    /* The size limit belongs to the unreliable channel: channel 0 just took 100,000 bytes, while
       here one byte over a datagram is refused. */
    CHECK_STATUS(host, quon_peer_send_message(host, 1, large, QUON_PEER_MAX_DATAGRAM + 1), QUON_PEER_BAD_INPUT);
    /* Two channels were set up, numbered 0 and 1, so 2 is the first number out of range. */
    CHECK_STATUS(host, quon_peer_send_message(host, 2, "x", 1), QUON_PEER_BAD_INPUT);

    /* The caller states the size of its structure before the call; the last check here sets it to
       1 and expects a refusal. */
    stats.size = sizeof stats;
    CHECK_STATUS(host, quon_peer_statistics(host, &stats), QUON_PEER_OK);
    CHECK(stats.smoothed_round_trip_us > 0 && stats.bytes_sent > sizeof large && stats.channels == 2);
    unreliable.size = sizeof unreliable;
    CHECK_STATUS(host, quon_peer_channel_statistics(host, 1, &unreliable), QUON_PEER_OK);
    /* Only the 8 bytes of "position" count on this channel; the oversized message refused above
       must leave no trace in the figures. */
    CHECK(unreliable.kind == QUON_PEER_UNRELIABLE && unreliable.messages_sent == 1 && unreliable.bytes_sent == 8);
    stats.size = 1;
    CHECK_STATUS(host, quon_peer_statistics(host, &stats), QUON_PEER_BAD_INPUT);
}

static void connectAndTalk(const char *server, int mode) {
    static const int kinds[] = {QUON_PEER_RELIABLE_ORDERED, QUON_PEER_UNRELIABLE};
    quon_peer *host = NULL, *guest = NULL;
    char code[64], text[QUON_PEER_MAX_DATAGRAM + 1];
    size_t size = 0;
    /* UTF-8 both ways, a NUL inside. */
    static const char line[] = "gr\xC3\xBC\xC3\x9F dich\0 welt";
    HANDLE waker;
    DWORD started;
    int path = -1;

    CHECK_STATUS(host, quon_peer_open(server, &host), QUON_PEER_OK);
    CHECK_STATUS(guest, quon_peer_open(server, &guest), QUON_PEER_OK);
    /* Both sides get the same kinds in the same order, before hosting or joining, so that a
       channel number means the same at either end. */
    CHECK_STATUS(host, quon_peer_set_channels(host, kinds, 2), QUON_PEER_OK);
    CHECK_STATUS(guest, quon_peer_set_channels(guest, kinds, 2), QUON_PEER_OK);
    CHECK_STATUS(host, quon_peer_host(host, 5000, code, sizeof code, NULL), QUON_PEER_OK);
    CHECK(strlen(code) >= 15);
    /* With a wait of 0 the join only starts and reports a timeout. It cannot block here, since the
       host is driven from this same thread; pumpUntil then carries both to the connection. */
    CHECK_STATUS(guest, quon_peer_join(guest, code, mode, 0), QUON_PEER_TIMEOUT);  /* under way */
    CHECK(pumpUntil(host, guest, QUON_PEER_EVENT_CONNECTED, 10000, text, sizeof text));

    /* The length comes from sizeof because of the NUL inside: 17 bytes are sent without the
       closing NUL, where strlen would stop at 11. */
    CHECK_STATUS(host, quon_peer_send(host, line, sizeof line - 1), QUON_PEER_OK);
    CHECK_STATUS(guest, quon_peer_receive(guest, text, sizeof text, &size, 5000), QUON_PEER_OK);
    CHECK(size == sizeof line - 1 && memcmp(text, line, size) == 0);
    CHECK_STATUS(guest, quon_peer_send(guest, "back", 4), QUON_PEER_OK);
    CHECK_STATUS(host, quon_peer_receive(host, text, sizeof text, &size, 5000), QUON_PEER_OK);
    CHECK(size == 4 && memcmp(text, "back", 4) == 0);
    messagesOnChannels(host, guest);

    /* A wake from another thread ends a long wait at once. */
    waker = CreateThread(NULL, 0, wakeLater, guest, 0, NULL);
    started = GetTickCount();
    CHECK_STATUS(guest, quon_peer_receive(guest, text, sizeof text, &size, 10000), QUON_PEER_INTERRUPTED);
    /* The wake comes after about 300 ms and the receive would run for 10 s, so 5 s tells the two
       apart with room for a slow machine. */
    CHECK(GetTickCount() - started < 5000);
    /* The thread holds the guest's pointer, so it must have ended before the guest is closed
       below. */
    WaitForSingleObject(waker, INFINITE);
    CloseHandle(waker);

    CHECK_STATUS(guest, quon_peer_path(guest, &path), QUON_PEER_OK);
    /* Either path passes in either mode, so the test does not depend on a direct path coming
       about. */
    CHECK(path == QUON_PEER_RELAY || path == QUON_PEER_DIRECT);
    quon_peer_close(guest);
    quon_peer_close(host);
}

int main(int argc, char **argv) {
    const char *server;
    quon_peer *p = NULL;
    int64_t us = -1;
    intptr_t handle = 0;
    if (argc < 2) {
        fprintf(stderr, "usage: capiWindowsTest HOST:PORT\n");
        return 2;
    }
    server = argv[1];

    /* Compares the loaded DLL with the header this test was compiled against, which shows up a
       mismatched pair. */
    CHECK(strcmp(quon_peer_version(), QUON_PEER_VERSION_STRING) == 0);
    CHECK(strcmp(quon_peer_status_text(QUON_PEER_INTERRUPTED), "interrupted by a signal") == 0);
    CHECK_STATUS(p, quon_peer_open(NULL, &p), QUON_PEER_BAD_INPUT);
    /* A refused open may leave a peer behind to carry its error text, so p is closed in any case;
       closing NULL is allowed, as tried below. */
    quon_peer_close(p);
    p = NULL;
    CHECK_STATUS(p, quon_peer_open("no port here", &p), QUON_PEER_BAD_INPUT);
    quon_peer_close(p);
    p = NULL;

    CHECK_STATUS(p, quon_peer_open(server, &p), QUON_PEER_OK);
    /* The ping goes to the relay itself and needs no partner. */
    CHECK_STATUS(p, quon_peer_ping(p, 5000, &us), QUON_PEER_OK);
    CHECK(us >= 0);
    CHECK_STATUS(p, quon_peer_wait_handle(p, &handle), QUON_PEER_OK);
    CHECK(handle != 0);
    CHECK_STATUS(p, quon_peer_wait_handle(p, NULL), QUON_PEER_BAD_INPUT);
    CHECK_STATUS(p, quon_peer_join(p, "not a code", QUON_PEER_RELAY, 0), QUON_PEER_BAD_INPUT);
    quon_peer_close(p);
    quon_peer_close(NULL);

    connectAndTalk(server, QUON_PEER_RELAY);
    connectAndTalk(server, QUON_PEER_DIRECT);

    if (failures != 0) {
        fprintf(stderr, "%d checks failed\n", failures);
        return 1;
    }
    printf("all checks passed\n");
    return 0;
}
