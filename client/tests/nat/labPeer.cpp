// The network lab's peer: the C++ library's peer inside one of the NAT
// test's namespaces. Both sides run the same script and check what the
// partner's copy of it delivers:
//   channel 0 (reliable ordered): `--messages` numbered messages, one every
//     `--interval` ms, some of them of the `--large` sizes: each must arrive
//     exactly once, in order, whole;
//   channel 2 (unreliable sequenced): a numbered message with each of them:
//     what arrives must never go backwards (some may be lost).
//
// usage: labPeer host SERVER [OPTIONS]
//        labPeer join SERVER CODE [--direct] [OPTIONS]
// OPTIONS: --messages N (default 200), --interval MS (10),
//          --large SIZE,SIZE,... (bytes; default 100000,200000,300000)
//
// Standard error says "match code: CODE" (host), "connected to the partner",
// the path switches, and at the end the statistics. A line on standard input
// starts the script, so that the test can change the network first. The
// result is one line on standard output; exit 0 when every check held, 1
// otherwise, 2 for bad use. Every wait is bounded: 90 s for the script.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client/exhaustive.h"
#include "client/tool/statisticsText.h"
#include "quon/peer.h"

namespace {

using namespace quon::client;
using namespace std::chrono;

constexpr std::size_t orderedChannel = 0, sequencedChannel = 2;
constexpr seconds startLimit{60}, scriptLimit{90};
constexpr milliseconds linger{1500};  // after the checks are done: acknowledgements still going out

struct script {
    std::size_t messages = 200;
    milliseconds interval{10};
    std::vector<std::size_t> large{100000, 200000, 300000};

    // Where the large ones go: spread over the script.
    std::optional<std::size_t> largeAt(std::size_t n) const {
        for (std::size_t k = 0; k < large.size(); ++k)
            if (n == (k + 1) * messages / (large.size() + 1)) return large[k];
        return std::nullopt;
    }
    // Message n of channel 0: "n:" and a filler that depends on n.
    std::string ordered(std::size_t n) const {
        std::string m = std::to_string(n) + ":";
        std::size_t size = largeAt(n).value_or(20 + n % 50);
        m.reserve(m.size() + size);
        for (std::size_t j = 0; j < size; ++j) m.push_back(static_cast<char>('a' + (n * 7 + j) % 26));
        return m;
    }
    static std::string sequenced(std::size_t n) { return std::to_string(n) + ":" + std::string(40, 's'); }
};

// The number before the colon; nullopt when there is none.
std::optional<std::size_t> numberOf(const std::string& m) {
    std::size_t n = 0;
    auto [ptr, ec] = std::from_chars(m.data(), m.data() + m.size(), n);
    if (ec != std::errc{} || ptr == m.data() + m.size() || *ptr != ':') return std::nullopt;
    return n;
}

struct checks {
    std::size_t ordered = 0, outOfOrder = 0, corrupt = 0, largeWhole = 0;
    std::size_t sequenced = 0, backwards = 0;
    std::optional<std::size_t> lastSequenced;

    void take(const script& s, const dataEvent& e) {
        auto n = numberOf(e.data);
        if (e.channel == orderedChannel) {
            // The next one expected is the count so far: exactly once, in order.
            if (!n || *n != ordered) ++outOfOrder;
            if (!n || *n >= s.messages || e.data != s.ordered(*n)) {
                ++corrupt;
            } else if (s.largeAt(*n)) {
                ++largeWhole;
            }
            ++ordered;
        } else if (e.channel == sequencedChannel) {
            if (!n || (lastSequenced && *n <= *lastSequenced)) ++backwards;
            if (n) lastSequenced = std::max(*n, lastSequenced.value_or(0));
            ++sequenced;
        }
    }
    bool allArrived(const script& s) const { return ordered >= s.messages; }
    bool held(const script& s) const {
        return ordered == s.messages && outOfOrder == 0 && corrupt == 0 && largeWhole == s.large.size() &&
               backwards == 0;
    }
};

int badUse(const std::string& why) {
    std::cerr << "labPeer: " << why << "\n";
    return 2;
}

void say(const std::string& line) { std::cerr << line << std::endl; }

int fail(const std::string& why) {
    say("labPeer: " + why);
    return 1;
}

// True once standard input holds a line feed.
bool startAsked() {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (::poll(&in, 1, 0) <= 0) return false;
    char buffer[256];
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    return n <= 0 || std::string_view{buffer, static_cast<std::size_t>(n)}.find('\n') != std::string_view::npos;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 2 || (args[0] != "host" && args[0] != "join")) {
        return badUse("usage: labPeer host SERVER [OPTIONS] | labPeer join SERVER CODE [--direct] [OPTIONS]");
    }
    bool hosting = args[0] == "host";
    std::string server = args[1], code;
    std::size_t i = 2;
    if (!hosting) {
        if (args.size() < 3) return badUse("join needs the share code");
        code = args[i++];
    }
    script s;
    bool direct = false;
    for (; i < args.size(); ++i) {
        auto value = [&]() -> std::optional<std::size_t> {
            if (i + 1 >= args.size()) return std::nullopt;
            std::size_t v = 0;
            const std::string& t = args[++i];
            auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
            if (ec != std::errc{} || ptr != t.data() + t.size()) return std::nullopt;
            return v;
        };
        if (args[i] == "--direct") {
            direct = true;
        } else if (args[i] == "--messages") {
            auto v = value();
            if (!v || *v == 0) return badUse("--messages wants a count");
            s.messages = *v;
        } else if (args[i] == "--interval") {
            auto v = value();
            if (!v) return badUse("--interval wants milliseconds");
            s.interval = milliseconds(*v);
        } else if (args[i] == "--large" && i + 1 < args.size()) {
            s.large.clear();
            std::istringstream sizes(args[++i]);
            for (std::string one; std::getline(sizes, one, ',');) {
                std::size_t v = 0;
                auto [ptr, ec] = std::from_chars(one.data(), one.data() + one.size(), v);
                if (ec != std::errc{} || ptr != one.data() + one.size() || v > maxMessageSize) {
                    return badUse("--large wants sizes up to 1 MiB");
                }
                if (v > 0) s.large.push_back(v);
            }
        } else {
            return badUse("unknown option " + args[i]);
        }
    }

    auto opened = peer::open(server);
    if (!opened.ok()) return badUse(opened.error().text);
    peer& p = *opened.value();
    if (hosting) {
        auto shown = p.host(seconds(20));
        if (!shown.ok()) return fail(shown.error().text);
        say("match code: " + shown.value());
        wipeText(shown.value());
        say("waiting for a partner to join ...");
        if (auto error = p.waitForPartner(seconds(30))) return fail(error->text);
    } else if (auto error = p.join(code, direct ? joinMode::direct : joinMode::relay, seconds(30))) {
        return fail(error->text);
    }

    checks got;
    std::size_t fallbacks = 0;
    std::optional<std::string> ended;  // why the session ended before the checks were done
    bool partnerLeft = false;
    // A send was refused with the queue full: nothing more is sent, and the
    // time the next one was due is no reason to wake, until the writable event.
    bool queueFull = false;
    auto handle = [&](const peerEvent& event) {
        std::visit(exhaustive{
                       [&](const hostedEvent&) {},
                       [&](const connectedEvent&) { say("connected to the partner"); },
                       [&](const pathEvent& e) {
                           if (e.path == pathKind::direct) {
                               say("switched to the direct path to " + e.via.text());
                           } else {
                               ++fallbacks;
                               say("direct path lost; back on the relay");
                           }
                       },
                       [&](const punchGaveUpEvent&) { say("no direct path to the partner; staying on the relay"); },
                       [&](const dataEvent& e) { got.take(s, e); },
                       [&](const pongEvent&) {},
                       [&](const partnerLeftEvent&) { partnerLeft = true; },
                       [&](const failedEvent& e) { ended = e.why.text; },
                       [&](const writableEvent&) { queueFull = false; },
                   },
                   event);
    };
    // A round of the loop: wait for a datagram or `until`, pump, take the events.
    auto round = [&](steady_clock::time_point until) {
        p.waitUntil(std::min({until, p.nextDeadline(), steady_clock::now() + milliseconds(20)}));
        if (auto error = p.pump()) ended = error->text;
        while (auto event = p.nextEvent()) handle(*event);
    };
    // Connected: the test may change the network before it says start.
    say("ready for a line on standard input");
    auto startBy = steady_clock::now() + startLimit;
    while (!startAsked()) {
        if (steady_clock::now() >= startBy) return fail("nothing asked to start");
        round(steady_clock::now() + milliseconds(20));
        if (ended || partnerLeft) return fail(ended.value_or("the partner left"));
    }

    auto began = steady_clock::now();
    auto giveUpAt = began + scriptLimit;
    std::size_t sent = 0;
    std::size_t sequencedRefused = 0;
    std::optional<steady_clock::time_point> lingerUntil;
    auto dueAt = [&](std::size_t n) { return began + s.interval * static_cast<long>(n); };
    // Ends when everything arrived and was acknowledged (or the partner,
    // done as well, left), when the session ends, or at the limit.
    while (steady_clock::now() < giveUpAt && !ended && !partnerLeft) {
        auto now = steady_clock::now();
        // What is due; a full queue holds the rest until there is room.
        while (sent < s.messages && !queueFull && now >= dueAt(sent)) {
            if (auto error = p.send(orderedChannel, s.ordered(sent))) {
                queueFull = error->kind == quon::errorKind::queueFull;
                if (queueFull) break;
                return fail(error->text);
            }
            if (p.send(sequencedChannel, script::sequenced(sent))) ++sequencedRefused;
            ++sent;
        }
        bool acknowledged = sent == s.messages && p.session().unacknowledgedMessages() == 0;
        if (!lingerUntil && got.allArrived(s) && acknowledged) lingerUntil = now + linger;
        if (lingerUntil && now >= *lingerUntil) break;
        // Behind a full queue, dueAt(sent) has passed: waiting for it would
        // not wait at all, and the loop would spin until the silence limit.
        round(std::min(sent < s.messages && !queueFull ? dueAt(sent) : giveUpAt, lingerUntil.value_or(giveUpAt)));
    }
    auto took = duration_cast<milliseconds>(steady_clock::now() - began);
    std::size_t unacknowledged = p.session().unacknowledgedMessages();
    auto stats = p.statistics();
    p.close();
    for (const auto& line : statisticsLines(stats)) say(line);

    char tookText[32];
    std::snprintf(tookText, sizeof tookText, "%.1f s", static_cast<double>(took.count()) / 1000.0);
    std::cout << "reliable " << got.ordered << "/" << s.messages << " arrived, " << got.outOfOrder
              << " out of order, " << got.corrupt << " corrupt, " << got.largeWhole << "/" << s.large.size()
              << " large whole; sequenced " << got.sequenced << "/" << s.messages << " arrived, " << got.backwards
              << " backwards, "
              << (stats.channels.size() > sequencedChannel ? stats.channels[sequencedChannel].dropped : 0)
              << " dropped as older; sent " << sent << "/" << s.messages << ", " << unacknowledged
              << " unacknowledged; path " << (p.path() == pathKind::direct ? "direct" : "relay") << ", "
              << fallbacks << " fallbacks; " << stats.retransmissions << " retransmissions; " << tookText
              << (ended ? "; ended: " + *ended : std::string{}) << (partnerLeft ? "; partner left" : "") << std::endl;
    if (sequencedRefused > 0) std::cerr << sequencedRefused << " sequenced messages refused\n";
    return got.held(s) && sent == s.messages ? 0 : 1;
}
