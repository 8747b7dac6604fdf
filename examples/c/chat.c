/*
 * A two-sided chat over quon-relay in C: each line typed goes to the
 * partner, each line of the partner's is printed.
 *
 *   chat HOST:PORT                  host: prints the code for the partner
 *   chat HOST:PORT CODE [--direct]  join the partner's session
 *
 * Build: cc chat.c -lquonpeer
 */
#define _POSIX_C_SOURCE 200809L

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <quon/quon_peer.h>

/* Ctrl-C or SIGTERM: the waits return (QUON_PEER_INTERRUPTED, or poll with
   EINTR) and the chat closes the peer, which says bye to the partner. */
static volatile sig_atomic_t stop_signal = 0;
static quon_peer *volatile the_peer = NULL;

static void note_stop(int signal_number) {
    stop_signal = signal_number;
    if (the_peer != NULL) quon_peer_wake(the_peer); /* also when no wait has begun yet */
}

static int stopped(quon_peer *peer) {
    fprintf(stderr, "interrupted\n");
    the_peer = NULL;
    quon_peer_close(peer);
    return 128 + stop_signal;
}

static int fail(quon_peer *peer, const char *what) {
    if (stop_signal != 0) return stopped(peer);
    fprintf(stderr, "chat: %s: %s\n", what, quon_peer_last_error(peer));
    the_peer = NULL;
    quon_peer_close(peer);
    return 1;
}

int main(int argc, char **argv) {
    quon_peer *peer = NULL;
    char text[QUON_PEER_MAX_DATAGRAM + 1];
    struct pollfd fds[2];
    struct sigaction action;

    if (argc < 2 || argc > 4 || (argc == 4 && strcmp(argv[3], "--direct") != 0)) {
        fprintf(stderr, "usage: chat HOST:PORT [CODE [--direct]]\n");
        return 2;
    }
    memset(&action, 0, sizeof action);
    action.sa_handler = note_stop; /* no SA_RESTART: waits return at once */
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);
    if (quon_peer_open(argv[1], &peer) != QUON_PEER_OK) return fail(peer, "open");
    the_peer = peer;

    if (argc == 2) {
        if (quon_peer_host(peer, -1, text, sizeof text, NULL) != QUON_PEER_OK) return fail(peer, "host");
        fprintf(stderr, "code: %s\n", text);
        if (quon_peer_wait_for_partner(peer, -1) != QUON_PEER_OK) return fail(peer, "waiting for a partner");
    } else {
        int mode = argc == 4 ? QUON_PEER_DIRECT : QUON_PEER_RELAY;
        if (quon_peer_join(peer, argv[2], mode, -1) != QUON_PEER_OK) return fail(peer, "join");
    }
    fprintf(stderr, "connected\n");

    /* One loop for both sides: standard input and the peer's socket. */
    quon_peer_fd(peer, &fds[0].fd);
    fds[0].events = POLLIN;
    fds[1].fd = STDIN_FILENO;
    fds[1].events = POLLIN;
    for (;;) {
        quon_peer_event event;
        int wait = -1;
        /* Drain first: waiting for the partner may have queued its first
           lines, or its bye, already. */
        if (quon_peer_pump(peer) != QUON_PEER_OK) return fail(peer, "receive");
        while (quon_peer_next_event(peer, &event, text, sizeof text) == QUON_PEER_OK &&
               event.type != QUON_PEER_EVENT_NONE) {
            if (event.type == QUON_PEER_EVENT_DATA) {
                fwrite(text, 1, event.size, stdout);
                fflush(stdout);
            } else if (event.type == QUON_PEER_EVENT_FAILED && event.status == QUON_PEER_PARTNER_LEFT) {
                fprintf(stderr, "partner left\n");
                the_peer = NULL;
                quon_peer_close(peer);
                return 0;
            } else if (event.type == QUON_PEER_EVENT_FAILED) {
                fprintf(stderr, "chat: %s\n", text);
                the_peer = NULL;
                quon_peer_close(peer);
                return 1;
            }
        }
        quon_peer_next_deadline_ms(peer, &wait);
        /* A signal that came before poll would not interrupt it. */
        if (stop_signal != 0) return stopped(peer);
        poll(fds, 2, wait);
        if (stop_signal != 0) return stopped(peer);

        if (fds[1].revents != 0) {
            ssize_t n = read(STDIN_FILENO, text, QUON_PEER_MAX_DATAGRAM);
            if (n <= 0) { /* end of input: the lines sent arrive before the bye */
                quon_peer_wait_until_acknowledged(peer, 5000);
                break;
            }
            if (quon_peer_send(peer, text, (size_t)n) != QUON_PEER_OK) return fail(peer, "send");
        }
    }
    the_peer = NULL;
    quon_peer_close(peer);
    return 0;
}
