/*
 * Simulates the server and the network in memory, on a clock that the test moves. Datagrams wait
 * in one queue; deliverAll() passes each through the rewrite hook and the drop rules, then to the
 * relay, whose answers join the queue, or to the session attached under the destination address.
 * run() alternates clock steps, service() calls and delivery. Attached sessions are held by plain
 * pointer, so they must outlive their use here.
 */
#include "client/tests/fakes/fakeNetwork.h"

#include "quon/matchCode.h"

namespace quon::client {
namespace {

constexpr auto guestLifetime = std::chrono::seconds(30);
constexpr auto hostLifetime = std::chrono::seconds(120);

}  // namespace

// The result points at the key inside the map, so it is good only until that session is erased.
const std::string* fakeRelay::hostedBy(const peerAddress& a) {
    for (auto& [code, s] : sessions) {
        if (s.host == a && live(s.hostUntil)) return &code;
    }
    return nullptr;
}

const std::string* fakeRelay::guestOf(const peerAddress& a) {
    for (auto& [code, s] : sessions) {
        if (s.guest && *s.guest == a && live(s.guestUntil)) return &code;
    }
    return nullptr;
}

void fakeRelay::handle(const datagramOnWire& d, std::vector<datagramOnWire>& out) {
    auto reply = [&](const peerAddress& to, std::string bytes) { out.push_back({self, to, std::move(bytes)}); };
    std::string_view text = d.bytes;
    auto space = text.find(' ');
    std::string_view word = text.substr(0, space);
    std::string arg{space == std::string_view::npos ? std::string_view{} : text.substr(space + 1)};
    auto now = clock.monotonicNow();

    if (word == "RPING") return reply(d.from, "RPONG " + arg);
    if (word == "host") {
        // A new host request ends the sender's earlier session, even when the answer is then
        // MAXCN. The key is copied because old points into the entry being erased.
        if (auto* old = hostedBy(d.from)) sessions.erase(std::string{*old});
        if (full) return reply(d.from, "MAXCN:8");
        std::string code = "ACD23";
        // Codes differ only in their last character, which walks through the alphabet; after a
        // full round they repeat and overwrite the earlier session.
        code.push_back(matchCodeAlphabet[static_cast<std::size_t>(codesIssued++) % matchCodeAlphabet.size()]);
        sessions[code] = session{d.from, now + hostLifetime, std::nullopt, {}};
        return reply(d.from, code);
    }
    if (word == "join" || word == "rjoin") {
        auto it = sessions.find(arg);
        if (it == sessions.end() || !live(it->second.hostUntil)) return reply(d.from, "NOKEY");
        // A guest that repeats its join hears nothing, so a lost START or OPPADDR is not sent
        // again.
        if (it->second.host == d.from || guestOf(d.from)) return;  // silent refusal
        it->second.guest = d.from;
        it->second.guestUntil = now + guestLifetime;
        // A join is told only to start, and its frames go through the relay; an rjoin gives both
        // sides each other's address.
        if (word == "join") return reply(d.from, "START");
        std::string id = "1767225600-0042";
        reply(d.from, "OPPADDR " + it->second.host.ipText() + ":" + std::to_string(it->second.host.port) + ":" + id);
        reply(it->second.host, "OPPADDR " + d.from.ipText() + ":" + std::to_string(d.from.port) + ":" + id);
        return;
    }
    // Any other datagram is relayed unchanged to the sender's partner, looked up first with the
    // sender as host, then as guest. Without a live partner it vanishes.
    session* s = nullptr;
    std::optional<peerAddress> partner;
    if (auto* code = hostedBy(d.from); code && sessions[*code].guest && live(sessions[*code].guestUntil)) {
        s = &sessions[*code];
        partner = s->guest;
    } else if (auto* joined = guestOf(d.from); joined && live(sessions[*joined].hostUntil)) {
        s = &sessions[*joined];
        partner = s->host;
    }
    if (!s) return;
    out.push_back({self, *partner, d.bytes});
    // Forwarding sets both ends to 30 seconds from now, which can shorten the host's first 120: a
    // frame relayed 10 seconds after hosting moves its end from 120 to 40.
    s->hostUntil = now + guestLifetime;
    s->guestUntil = now + guestLifetime;
}

fakeNetwork::fakeNetwork(manualClock& c, peerAddress s) : relay(c, s), clock(c), server(s) {}

datagramSocket& fakeNetwork::socketFor(const peerAddress& self) {
    auto& slot = sockets[self.text()];
    if (!slot) slot = std::make_unique<endpointSocket>(*this, self);
    return *slot;
}

void fakeNetwork::attach(const peerAddress& self, peerSession& session) { sessions[self.text()] = &session; }

// A rule with times 2 eats the first two matches and then rests; a negative count never runs out.
void fakeNetwork::drop(std::function<bool(const datagramOnWire&)> match, int times) {
    rules.push_back({std::move(match), times});
}

void fakeNetwork::deliverAll() {
    // Bounded: a loop of answers between peers cannot run away.
    for (int delivered = 0; !queue.empty() && delivered < 100000; ++delivered) {
        datagramOnWire d = std::move(queue.front());
        queue.pop_front();
        d.at = clock.monotonicNow();
        if (rewrite) rewrite(d);
        // Recorded after the rewrite but before the rules, so wire also lists datagrams that are
        // then dropped.
        wire.push_back(d);
        bool dropped = false;
        for (auto& r : rules) {
            // Only the first matching rule is charged for a datagram.
            if (r.remaining != 0 && r.match(d)) {
                if (r.remaining > 0) --r.remaining;
                dropped = true;
                break;
            }
        }
        if (dropped) continue;
        if (d.to == server) {
            if (!serverUp) continue;
            std::vector<datagramOnWire> out;
            relay.handle(d, out);
            for (auto& o : out) queue.push_back(std::move(o));
            continue;
        }
        // With directOpen off, peers reach each other only through the relay, whose datagrams
        // carry the server's address as sender.
        if (!(d.from == server) && !directOpen) continue;
        auto it = sessions.find(d.to.text());
        if (it != sessions.end()) it->second->handleDatagram(d.bytes, d.from);
    }
}

// Whatever is already queued arrives before the clock moves. Whole steps are taken, so a total of
// 100 ms with a step of 30 advances the clock by 120; step must be positive for the loop to end.
void fakeNetwork::run(std::chrono::milliseconds total, std::chrono::milliseconds step) {
    deliverAll();
    for (auto elapsed = std::chrono::milliseconds(0); elapsed < total; elapsed += step) {
        clock.advance(step);
        for (auto& [name, s] : sessions) (void)s->service();
        deliverAll();
    }
}

}  // namespace quon::client
