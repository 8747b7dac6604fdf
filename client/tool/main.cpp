// quon-peer: a command-line peer of quon-relay, like nc -u with a rendezvous.
#include <algorithm>
#include <array>
#include <memory>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quon/endpoint.h"
#include "quon/peer.h"
#include "quon/pinger.h"
#include "quon/relayPool.h"
#include "client/exhaustive.h"
#include "client/tool/console.h"
#include "client/tool/lineSplitter.h"
#include "client/tool/statisticsText.h"
#include "common/platform/platform.h"
#include "client/tool/toolOptions.h"

namespace {

using namespace quon::client;
using namespace std::chrono;

// Exit statuses of the tool: 0 for success, 1 when a run fails, loses frames without --lossy or
// gets no answer to its pings, 2 for bad arguments, and 128 plus the signal number after an
// interrupt.
constexpr int exitFailure = 1;
constexpr int exitUsage = 2;

using console::say;

// A line holding the share code, from a buffer wiped once written (standard
// error is unbuffered: no copy stays behind in stdio either).
void saySecret(std::string_view before, const std::string& code) {
    std::string out;
    // Room for both parts up front, so that the appends never reallocate and free a copy of the
    // code that wipeText() cannot reach.
    out.reserve(before.size() + code.size());
    out.append(before);
    out.append(code);
    say(out);
    wipeText(out);
}

// Prints the reason at once and hands back the status, so a caller can write return fail(...).
// When passed as an argument to finish(), the reason therefore appears before the frame counts.
int fail(const std::string& why) {
    say("quon-peer: " + why);
    return exitFailure;
}

// Like fail(), but with status 2 and a pointer to the help: for input the user has to change
// before trying again.
int badUse(const std::string& why) {
    say("quon-peer: " + why);
    say("try 'quon-peer --help'");
    return exitUsage;
}

// Until the deadline, but at least once a second, so that nothing stalls a loop.
milliseconds waitFor(steady_clock::time_point until) {
    auto now = steady_clock::now();
    if (until <= now) return milliseconds(0);
    // duration_cast cuts off the fraction, so 0.4 ms left would become a wait of 0 and the loop
    // would spin until the deadline. The extra millisecond rounds up: 250.7 ms left gives 251 ms,
    // and 5 s left gives the cap of 1000 ms.
    return std::min(duration_cast<milliseconds>(until - now) + milliseconds(1), milliseconds(1000));
}

// How long the end of input waits for the partner to acknowledge every
// reliable message sent.
constexpr seconds acknowledgementLimit{30};

void sayStatistics(const peer& p) {
    for (const auto& line : statisticsLines(p.statistics())) say(line);
}

// The transport's statistics, once anything was sent or received, and what
// the partner's messages came to; exit status 1 for loss unless the user
// said loss is fine. With --reliable nothing may be lost: a reliable message
// the partner never acknowledged counts as lost too.
int finish(peer& p, const toolOptions& o, int status) {
    const peerSession& session = p.session();
    auto t = p.statistics();
    if (t.packetsSent > 0 || t.packetsReceived > 0) sayStatistics(p);
    auto s = session.stats();
    if (s.received > 0 || s.lost > 0) {
        say("received " + std::to_string(s.received) + (o.reliable ? " messages" : " data frames") +
            " from the partner: " + std::to_string(s.lost) + " lost, " + std::to_string(s.reordered) +
            " out of order");
    }
    if (s.failedExchanges > 0) {
        // Each one is a guess at the secret (or a mistyped code).
        say(std::to_string(s.failedExchanges) + " key exchanges failed");
    }
    if (s.unauthenticated > 0 || s.replayed > 0) {
        say("dropped " + std::to_string(s.unauthenticated) + " datagrams that failed authentication and " +
            std::to_string(s.replayed) + " replayed ones");
    }
    if (status == 0 && s.lost > 0 && !o.lossy) {
        return fail(std::to_string(s.lost) + " data frames from the partner were lost (--lossy accepts that)");
    }
    if (std::size_t unacknowledged = session.unacknowledgedMessages();
        status == 0 && o.reliable && unacknowledged > 0 && !o.lossy) {
        return fail(std::to_string(unacknowledged) +
                    " reliable messages sent were never acknowledged by the partner (--lossy accepts that)");
    }
    return status;
}

// The channel of datagrams among the default ones (3).
std::size_t unreliableChannel() {
    auto kinds = defaultChannels();
    auto at = std::find(kinds.begin(), kinds.end(), delivery::unreliable);
    return static_cast<std::size_t>(at - kinds.begin());
}

// "instance 3 (eu, relay1.example.net:7003)"
std::string instanceText(const relayPool& pool, std::size_t i) {
    return "instance " + std::to_string(i) + " (" + pool[i].region + ", " + pool[i].endpoint() + ")";
}

// A map that cannot be read or parsed, a region it lacks and a code it
// cannot hold are bad arguments, like a malformed HOST:PORT.
bool isBadUse(const quon::failure& f) {
    // Separates exit status 2 from 1 for errors that come back from opening a peer or joining
    // through a pool.
    return f.kind == quon::errorKind::badPoolMap || f.kind == quon::errorKind::badInput;
}

// join without a code in its arguments: the code is standard input's
// first line, read into o.code (wiped with the options, or once joined).
// 0 when it holds a code, else the exit status.
int readCodeFromInput(toolOptions& o) {
    constexpr std::size_t longest = 256;  // far more than any code, spaces and dashes included
    if (console::inputIsTerminal()) {
        std::fputs("share code: ", stderr);
        std::fflush(stderr);
    }
    auto read = console::readFirstLine(o.code, longest);
    if (read == console::lineRead::failed) return fail("cannot read the share code from standard input");
    if (read == console::lineRead::tooLong) {
        return badUse("the first line of standard input is longer than any share code");
    }
    if (auto error = takeCodeLine(o.code, read == console::lineRead::ended, !o.pool.empty())) {
        return badUse(error->text);
    }
    return 0;
}

int runSession(toolOptions& o) {
    std::optional<relayPool> pool;
    if (!o.pool.empty()) {
        auto loaded = relayPool::load(o.pool);
        if (!loaded.ok()) return badUse(loaded.error().text);
        pool = std::move(loaded.value());
    }
    peerOptions peering;
    peering.askRouterForMapping = o.portMapping;
    auto opened = pool ? peer::open(*pool, {}, poolOptions{o.region}, peering) : peer::open(o.server, {}, peering);
    if (!opened.ok()) return isBadUse(opened.error()) ? badUse(opened.error().text) : fail(opened.error().text);
    peer& p = *opened.value();
    // In a pool the session is replaced once the instance is chosen: always
    // reach it through p.
    auto serverText = [&p] { return p.session().server().text(); };

    if (o.command == toolCommand::host) {
        if (!pool) {
            p.session().host(steady_clock::now());
            p.sendQueued();
        } else if (auto started = p.host(milliseconds(0)); started.ok()) {
            wipeText(started.value());  // shown by the hosted event
        } else if (started.error().kind != quon::errorKind::timeout) {
            return fail(started.error().text);
        }
    } else if (!pool) {
        auto error = p.session().join(o.code, o.direct ? joinMode::direct : joinMode::relay, steady_clock::now());
        wipeText(o.code);  // the session holds its own copy
        p.sendQueued();
        if (error) return badUse(error->text);  // the options were checked: not expected
    } else {
        // The code is checked against the map here; a wait of 0 only starts the join.
        auto error = p.join(o.code, o.direct ? joinMode::direct : joinMode::relay, milliseconds(0));
        wipeText(o.code);
        if (error && error->kind != quon::errorKind::timeout) {
            return isBadUse(*error) ? badUse(error->text) : fail(error->text);
        }
        if (p.instanceNumber()) say("joining on " + instanceText(*pool, *p.instanceNumber()));
    }

    // With --reliable each line is a message of up to 1 MiB on channel 0,
    // else a datagram on the unreliable channel.
    lineSplitter lines{o.reliable ? maxMessageSize : maxDataSize};
    const std::size_t channel = o.reliable ? 0 : unreliableChannel();
    std::optional<std::string> refused;  // a line the full send queue refused: sent first when there is room
    bool roomAgain = false;              // ... which there is now: no wait before the next round
    bool stdinOpen = true;
    bool inputSent = false;  // the input ended and every line of it was sent
    bool hintedBlocked = false;
    std::optional<peerAddress> shownMapping;  // the router's mapping, reported when it came or changed
    steady_clock::time_point quitAt = steady_clock::time_point::max();
    // After the input with --reliable: until every message is acknowledged, or this passes.
    steady_clock::time_point acknowledgedBy = steady_clock::time_point::max();
    console::catchStop(p);
    console::catchStatisticsRequest(p);
    console::startReadingInput(p);
    // Bounded by the session's own limits (no answer, no partner, partner
    // silent), by the wait for acknowledgements and, after end of input, by
    // the linger time.
    for (;;) {
        bool connected = p.session().phase() == sessionPhase::connected;
        auto wakeAt = roomAgain ? steady_clock::now() : std::min({p.nextDeadline(), quitAt, acknowledgedBy});
        roomAgain = false;
        p.waitUntil(steady_clock::now() + waitFor(wakeAt));
        if (int signal = console::stopSignal(); signal != 0) {
            p.close();
            say("interrupted; said bye to the partner");
            return 128 + signal;
        }
        if (console::statisticsRequested()) sayStatistics(p);

        // Typed lines wait until there is a partner to send them to, and,
        // once the send queue is full, until it has room (no more input is
        // taken meanwhile).
        if (connected && !inputSent) {
            if (stdinOpen && !refused) {
                bool ended = false;
                lines.add(console::takeInput(ended));
                stdinOpen = !ended;
            }
            for (;;) {
                if (!refused) refused = lines.next(!stdinOpen);
                if (!refused) break;
                auto error = p.send(channel, *refused);
                if (error && error->kind == quon::errorKind::queueFull) break;  // a writableEvent follows
                if (error) return finish(p, o, fail(error->text));
                refused.reset();
            }
            if (!stdinOpen && !refused && lines.waiting() == 0) {
                inputSent = true;
                if (o.reliable) {
                    acknowledgedBy = steady_clock::now() + acknowledgementLimit;
                } else {
                    quitAt = steady_clock::now() + o.linger;
                }
            }
        }

        if (auto error = p.pump()) return fail(error->text);
        if (auto mapped = p.mappedByRouter(); mapped && (!shownMapping || !sameEndpoint(*shownMapping, mapped->address))) {
            shownMapping = mapped->address;
            say("the router maps " + mapped->address.text() + " to this peer (" + mapped->protocol + ")");
        }
        if (!hintedBlocked && p.hostingHearsNothing()) {
            hintedBlocked = true;
            say("quon-peer: no instance of the pool answered anything yet: outgoing UDP to the pool's ports may be "
                "blocked; still trying");
        }
        while (auto event = p.nextEvent()) {
            // An exit status when the event ends the session.
            std::optional<int> ended = std::visit(
                exhaustive{
                    [&](const hostedEvent& e) -> std::optional<int> {
                        if (pool && p.instanceNumber()) {
                            const auto& h = p.lastHosting();
                            std::string tries = h.tries <= 1 ? ""
                                                              : " after " + std::to_string(h.tries) + " tries (" +
                                                                    std::to_string(h.refused) + " full, " +
                                                                    std::to_string(h.silent) + " silent)";
                            say("hosting on " + instanceText(*pool, *p.instanceNumber()) + tries);
                        }
                        saySecret("match code: ", e.code);
                        say("waiting for a partner to join ...");
                        return std::nullopt;
                    },
                    [&](const connectedEvent&) -> std::optional<int> {
                        say("connected to the partner via the relay " + serverText());
                        return std::nullopt;
                    },
                    [&](const pathEvent& e) -> std::optional<int> {
                        if (e.path == pathKind::direct) {
                            say("switched to the direct path to " + e.via.text());
                        } else {
                            const char* why = e.why == pathReason::notDelivering
                                                  ? "the partner acknowledged too little of what it carried"
                                              : e.why == pathReason::partnerLeft
                                                  ? "the partner stopped hearing it"
                                                  : "nothing heard on it for a second";
                            say(std::string{"direct path lost ("} + why + "); back on the relay " + serverText());
                        }
                        return std::nullopt;
                    },
                    [&](const punchGaveUpEvent&) -> std::optional<int> {
                        say("no direct path to the partner; staying on the relay");
                        return std::nullopt;
                    },
                    // Whatever its channel.
                    [&](const dataEvent& e) -> std::optional<int> {
                        if (!console::writeOut(e.data)) return fail("cannot write standard output");
                        return std::nullopt;
                    },
                    // The refused line goes at the top of the next round.
                    [&](const writableEvent&) -> std::optional<int> {
                        roomAgain = refused.has_value();
                        return std::nullopt;
                    },
                    // The session command never pings, so no answer comes.
                    [&](const pongEvent&) -> std::optional<int> { return std::nullopt; },
                    [&](const partnerLeftEvent&) -> std::optional<int> {
                        say("partner left");
                        return finish(p, o, 0);
                    },
                    [&](const failedEvent& e) -> std::optional<int> {
                        return finish(p, o, fail(e.why.text));
                    },
                },
                *event);
            if (ended) return *ended;
        }
        if (acknowledgedBy != steady_clock::time_point::max()) {
            if (p.session().unacknowledgedMessages() == 0) {
                acknowledgedBy = steady_clock::time_point::max();
                quitAt = steady_clock::now() + o.linger;
            } else if (steady_clock::now() >= acknowledgedBy) {
                std::size_t unacknowledged = p.session().unacknowledgedMessages();
                p.close();
                return finish(p, o,
                              fail(std::to_string(unacknowledged) +
                                   " reliable messages were not acknowledged by the partner within " +
                                   std::to_string(acknowledgementLimit.count()) + " s"));
            }
        }
        if (steady_clock::now() >= quitAt) {
            p.close();
            return finish(p, o, 0);
        }
    }
}

// Pings a single server from one socket: wait, hand over what arrived, let the pinger act on the
// time, print the new answers, until it is done. One answer is enough for status 0.
int runPing(const toolOptions& o) {
    auto server = resolveEndpoint(o.server);
    if (!server.ok()) return fail(server.error().text);
    auto socket = udpSocket::open(0, quon::socketMode::nonBlocking);
    if (!socket.ok()) return fail(socket.error().text);
    systemClock clock;
    auto waiting = quon::platform::waiter::make();
    if (!waiting.ok()) return fail(waiting.error().text);
    if (auto error = waiting.value()->watch(socket.value())) return fail(error->text);
    pinger run(socket.value(), clock, server.value(), o.count, o.interval, o.timeout);
    std::string serverText = server.value().text();
    std::printf("PING %s\n", serverText.c_str());
    // Flushed by hand, here and after each answer, because stdout into a pipe or file is buffered
    // and the lines would otherwise show up late.
    std::fflush(stdout);
    run.start();
    // Ends after count requests and one timeout at most.
    while (!run.done()) {
        (void)waiting.value()->wait(waitFor(run.nextDeadline()));
        waiting.value()->readablesTaken();
        // One byte more than the largest data size, so that a longer datagram is not cut to a
        // length that looks valid.
        std::array<char, maxDataSize + 1> buffer;
        // Reads until the socket is empty, but at most 256 datagrams a turn, so that a steady
        // stream cannot keep tick() and the printing from running.
        for (int i = 0; i < 256; ++i) {
            auto got = socket.value().tryReceive(buffer);
            if (!got.ok()) return fail(got.error().text);
            if (!got.value()) break;
            run.handleDatagram({buffer.data(), got.value()->size}, got.value()->from);
        }
        // Comes after the receive loop, so that answers already waiting in the socket are counted
        // before the pinger looks at the clock.
        run.tick();
        while (auto reply = run.nextReply()) {
            // roundTrip counts microseconds: 1530 is printed as 1.530 ms.
            std::printf("RPONG from %s: seq=%d time=%.3f ms\n", serverText.c_str(), reply->sequence,
                        static_cast<double>(reply->roundTrip.count()) / 1000.0);
            std::fflush(stdout);
        }
    }
    auto s = run.summary();
    std::printf("--- %s ping statistics ---\n", serverText.c_str());
    std::printf("%d requests sent, %d answers received, %.1f%% loss\n", s.sent, s.received, s.lossPercent);
    // With no answers there are no times to summarise, so the line is left out.
    if (s.received > 0) {
        std::printf("rtt min/avg/max/mdev = %.3f/%.3f/%.3f/%.3f ms\n", s.minMs, s.avgMs, s.maxMs, s.mdevMs);
    }
    std::fflush(stdout);
    if (s.received == 0) return fail("no answer from the server at " + serverText);
    return 0;
}

// One line per instance, in map order, once every instance answered or
// ran out of requests: "instance 0  eu  127.0.0.1:7000  0.153 ms". Exits 1
// when any instance did not answer.
int runPoolPing(const toolOptions& o) {
    auto loaded = relayPool::load(o.pool);
    if (!loaded.ok()) return badUse(loaded.error().text);
    const relayPool& pool = loaded.value();
    std::printf("PING pool %s: %zu instances in %zu regions\n", o.pool.c_str(), pool.size(), pool.regions().size());
    // pingPool() returns only when all instances are settled, so the heading has to be flushed
    // before it for the user to see anything meanwhile.
    std::fflush(stdout);
    poolPingOptions options;
    options.count = o.count;
    options.interval = o.interval;
    options.timeout = o.timeout;
    auto pinged = pingPool(pool, options);
    if (!pinged.ok()) return fail(pinged.error().text);
    const auto& results = pinged.value();

    // A first pass finds the widest region and address so that the second can line up the columns:
    // with "eu" and "us-east" the width is 7 and "eu" gets five spaces of padding.
    std::size_t regionWidth = 0, addressWidth = 0;
    for (const auto& i : pool.instances()) {
        regionWidth = std::max(regionWidth, i.region.size());
        addressWidth = std::max(addressWidth, i.endpoint().size());
    }
    std::size_t down = 0, askedAgain = 0, answeredAgain = 0;
    for (std::size_t i = 0; i < pool.size(); ++i) {
        // results and pool share their index: entry i belongs to instance i of the map.
        const auto& r = results[i];
        const auto& s = r.summary;
        std::string outcome;
        // Tested first because it carries a reason to print, which a plain missing answer does
        // not.
        if (r.unreachable) {
            outcome = "no answer (" + r.unreachable->text + ")";
        } else if (!r.answered()) {
            outcome = "no answer";
        } else {
            char ms[64];
            std::snprintf(ms, sizeof ms, "%.3f ms", s.avgMs);
            outcome = ms;
            // Partial loss is shown but does not count as down: 3 answers to 4 requests print the
            // average and "(3 of 4 answered)".
            if (s.received < s.sent) {
                outcome += " (" + std::to_string(s.received) + " of " + std::to_string(s.sent) + " answered)";
            }
        }
        if (!r.answered()) ++down;
        if (r.askedAgain > 0) {
            ++askedAgain;
            if (r.answered()) ++answeredAgain;
        }
        // The * widths are read as int, so the size_t values must be cast before they go through
        // the variable arguments.
        std::printf("instance %zu  %-*s  %-*s  %s\n", i, static_cast<int>(regionWidth), pool[i].region.c_str(),
                    static_cast<int>(addressWidth), pool[i].endpoint().c_str(), outcome.c_str());
    }
    std::printf("--- %zu of %zu instances answered\n", pool.size() - down, pool.size());
    if (askedAgain > 0) std::printf("--- asked %zu instances again: %zu answered\n", askedAgain, answeredAgain);
    std::fflush(stdout);
    // Stricter than pinging one server: a single silent instance makes the status 1.
    if (down > 0) return fail(std::to_string(down) + " of " + std::to_string(pool.size()) + " instances did not answer");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    console::prepareStreams();
    std::vector<std::string_view> args(argv + 1, argv + argc);
    auto options = parseToolOptions(args);
    if (!options.ok()) return badUse(options.error().text);
    auto& o = options.value();
    // o.code holds the code from here on: the command line shows it no more.
    wipeCodeArguments(o, argc, argv);
    switch (o.command) {
        case toolCommand::help:
            std::cout << usageText(o.helpTopic);
            return 0;
        case toolCommand::version:
            std::cout << versionText();
            return 0;
        case toolCommand::join:
            if (o.codeFromInput) {
                if (int status = readCodeFromInput(o); status != 0) return status;
            }
            return runSession(o);
        case toolCommand::host:
            return runSession(o);
        case toolCommand::ping:
            return o.pool.empty() ? runPing(o) : runPoolPing(o);
    }
    return exitUsage;
}
