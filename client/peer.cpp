#include "quon/peer.h"

#include <algorithm>
#include <array>

#include <sodium.h>

#include "client/cpace.h"
#include "client/frame.h"
#include "client/poolPhase.h"
#include "client/portMapping.h"
#include "quon/endpoint.h"
#include "common/platform/platform.h"

namespace quon::client {
namespace {

// Datagrams handled per pump, so a flood cannot starve the timers.
constexpr int receiveBatch = 256;

std::chrono::steady_clock::time_point giveUpAfter(std::optional<std::chrono::milliseconds> timeout,
                                                  std::chrono::steady_clock::time_point now) {
    using namespace std::chrono;
    if (!timeout) return steady_clock::time_point::max();
    if (*timeout <= milliseconds::zero()) return now;
    // A timeout of years means none; it must not overflow the clock.
    if (*timeout > duration_cast<milliseconds>(steady_clock::time_point::max() - now)) {
        return steady_clock::time_point::max();
    }
    return now + *timeout;
}

// This machine's addresses with our port: a partner behind the same NAT
// reaches us on one of them, where the NAT's own public address may not
// loop back. Loopback and link-local addresses lead nowhere useful.
std::vector<peerAddress> localAddresses(std::uint16_t port) {
    std::vector<peerAddress> out;
    auto listed = platform::interfaceAddresses();
    if (!listed) return out;
    for (peerAddress a : *listed) {
        if (out.size() >= maxCandidates) break;
        a.port = port;
        a.zone = 0;
        bool loopback = a.isV4() ? a.ip[12] == 127 : a.ipText() == "::1";
        bool linkLocal = a.isV4() ? (a.ip[12] == 169 && a.ip[13] == 254) : (a.ip[0] == 0xfe && (a.ip[1] & 0xc0) == 0x80);
        if (loopback || linkLocal) continue;
        if (std::none_of(out.begin(), out.end(), [&](const peerAddress& o) { return sameEndpoint(o, a); })) {
            out.push_back(a);
        }
    }
    return out;
}

}  // namespace

result<std::unique_ptr<peer>> peer::open(std::string_view serverEndpoint, sessionTimings timings,
                                         peerOptions options) {
    auto server = resolveEndpoint(serverEndpoint);
    if (!server.ok()) return server.error();
    return open(server.value(), timings, options);
}

result<std::unique_ptr<peer>> peer::open(const peerAddress& server, sessionTimings timings, peerOptions options) {
    if (auto refused = checkChannels(timings.channels)) return *refused;
    if (!sodiumReady()) return failure{"cannot initialise libsodium (no system random source?)"};
    auto s = udpSocket::open(0, socketMode::nonBlocking);
    if (!s.ok()) return s.error();
    // Opened up front, though only a host uses it: descriptor() is one
    // descriptor from the start that a caller may already watch, and no
    // socket can fail to open in the middle of a session.
    auto second = udpSocket::open(0, socketMode::nonBlocking);
    if (!second.ok()) return second.error();
    // One thing to wait on for both sockets, with a wake-up: the caller's
    // own loop waits on its handle, our blocking calls on the waiter.
    auto waiting = platform::waiter::make();
    if (!waiting.ok()) return waiting.error();
    for (const udpSocket* each : {&s.value(), &second.value()}) {
        if (auto error = waiting.value()->watch(*each)) return *error;
    }
    auto port = static_cast<std::uint16_t>(s.value().boundPort());
    std::unique_ptr<peer> p(
        new peer(std::move(s.value()), std::move(second.value()), std::move(waiting.value()), server, timings));
    p->ownAddresses = localAddresses(port);
    p->sessionState->offerLocalAddresses(p->ownAddresses);
    // Asked from the first host(), join() or pump() on, in the background:
    // the router's answer is offered when it comes.
    p->mappingWanted = options.askRouterForMapping;
    return p;
}

result<std::unique_ptr<peer>> peer::open(const relayPool& pool, sessionTimings timings, poolOptions options,
                                         peerOptions peering) {
    if (pool.size() == 1) return open(pool[0].endpoint(), timings, peering);
    if (!options.region.empty() && !pool.hasRegion(options.region)) {
        std::string known;
        for (const auto& r : pool.regions()) known += (known.empty() ? "" : ", ") + r;
        return failure{"the pool map has no region \"" + options.region + "\" (it has " + known + ")",
                       errorKind::badInput};
    }
    // Bound to no server until host() or join() chooses the instance.
    auto p = open(peerAddress{}, timings, peering);
    if (!p.ok()) return p;
    p.value()->pooled = std::make_unique<poolPhase>(pool, std::move(options));
    return p;
}

peer::peer(udpSocket s, udpSocket second, std::unique_ptr<platform::waiter> w, const peerAddress& server,
           sessionTimings t)
    : socket(std::move(s)), secondSocket(std::in_place, std::move(second)), waiting(std::move(w)), timings(t),
      sessionState(std::make_unique<peerSession>(server, t)) {
    sessionState->useSecondSocket();
}

peer::~peer() {
    sessionState->close(clock.monotonicNow());
    sendQueued();
    mapping.reset();  // removed from the router, a second at most
}

nativeHandle peer::waitHandle() const { return waiting->handle(); }

void peer::close() {
    if (pooled && pooled->hosting()) pooled.reset();
    sessionState->close(clock.monotonicNow());
    sendQueued();
    mapping.reset();
}

void peer::setPortMapping(bool askRouter) {
    mappingWanted = askRouter;
    if (!askRouter) mapping.reset();
    startMapping();
    takeMappingNews();
}

void peer::startMapping() {
    if (!mappingWanted || !mappingMayStart || mapping || !portMapping::built()) return;
    // A server on this machine has its partners here too, and a peer on a
    // pool asks once its instance is chosen.
    const peerAddress& server = sessionState->server();
    auto firstByte = server.ip.begin() + (server.isV4() ? 12 : 0);
    bool unspecified = server.port == 0 || std::all_of(firstByte, server.ip.end(), [](std::uint8_t b) { return b == 0; });
    bool loopback = server.isV4() ? server.ip[12] == 127 : server.ipText() == "::1";
    if (unspecified || loopback) return;
    mapping = std::make_unique<portMapping>(static_cast<std::uint16_t>(socket.boundPort()),
                                            portMapping::routerProtocols());
}

bool peer::portMappingBuilt() { return portMapping::built(); }

std::optional<routerMapping> peer::mappedByRouter() const {
    if (!mapping) return std::nullopt;
    auto address = mapping->mapped();
    if (!address) return std::nullopt;
    return routerMapping{*address, mapping->mappedBy()};
}

std::vector<peerAddress> peer::offeredAddresses() const {
    auto offered = ownAddresses;
    auto mapped = mapping ? mapping->mapped() : std::nullopt;
    if (mapped &&
        std::none_of(offered.begin(), offered.end(), [&](const peerAddress& a) { return sameEndpoint(a, *mapped); })) {
        // First: where the session keeps only the first maxCandidates, the
        // router's public address is the one a partner elsewhere reaches.
        offered.insert(offered.begin(), *mapped);
        if (offered.size() > maxCandidates) offered.resize(maxCandidates);
    }
    return offered;
}

void peer::takeMappingNews() {
    std::uint64_t news = mapping ? mapping->news() : 0;
    if (news == mappingNewsSeen) return;
    mappingNewsSeen = news;
    // Replaces the list. A session whose candidates already went keeps
    // them until the session repeats its candidate exchange.
    sessionState->offerLocalAddresses(offeredAddresses());
}

void peer::sendQueued() {
    // A failed send is a lost datagram: the retries and silence limits
    // already deal with those.
    if (pooled) {
        for (const auto& d : pooled->takeOutgoing()) (void)socket.sendTo(d.bytes, d.to);
    }
    for (const auto& d : sessionState->takeOutgoing()) {
        if (d.freshSocket && d.from == socketSide::second) renewSecondSocket();
        (void)(d.from == socketSide::second ? *secondSocket : socket).sendTo(d.bytes, d.to);
    }
}

void peer::renewSecondSocket() {
    auto fresh = udpSocket::open(0, socketMode::nonBlocking);
    if (!fresh.ok()) return;
    secondSocket.reset();
    secondSocket.emplace(std::move(fresh.value()));
    (void)waiting->watch(*secondSocket);
}

std::chrono::steady_clock::time_point peer::nextDeadline() const {
    return poolHostingUnderWay() ? pooled->dueAt() : sessionState->dueAt();
}

bool peer::poolHostingUnderWay() const { return pooled && pooled->hosting(); }

const std::optional<failure>& peer::poolFailure() const {
    static const std::optional<failure> none;
    return pooled ? pooled->failure() : none;
}

std::optional<std::size_t> peer::instanceNumber() const { return pooled ? pooled->instance() : std::nullopt; }

const poolHostingStats& peer::lastHosting() const {
    static const poolHostingStats none;
    return pooled ? pooled->lastHosting() : none;
}

bool peer::sessionOver() const {
    return poolFailure() || sessionState->phase() == sessionPhase::failed || sessionState->phase() == sessionPhase::ended;
}

void peer::useInstance(const peerAddress& server, const std::string& instanceCode) {
    sessionState = std::make_unique<peerSession>(server, timings);
    sessionState->useSecondSocket();
    sessionState->nameInstance(instanceCode);
    sessionState->offerLocalAddresses(offeredAddresses());
    startMapping();
}

void peer::takePoolOutcome() {
    if (!pooled) return;
    if (auto found = pooled->takeFound()) {
        useInstance(found->server, found->instanceCode);
        sessionState->hostIssued(*found->code, clock.monotonicNow());
        sendQueued();
    } else if (pooled->takeFailureNews()) {
        pending.push_back(failedEvent{*pooled->failure()});
    }
}

bool peer::hostingHearsNothing() const { return pooled && pooled->hearsNothing(clock.monotonicNow()); }

void peer::wake() noexcept { waiting->wake(); }

void peer::waitUntil(std::chrono::steady_clock::time_point until) {
    using namespace std::chrono;
    auto now = clock.monotonicNow();
    if (until <= now) return;
    // Rounded up, so a wait never ends just before its deadline.
    (void)waiting->wait(duration_cast<milliseconds>(until - now) + milliseconds(1));
}

std::optional<failure> peer::pump() {
    // Room for anything the relay carries; longer datagrams are no peer's.
    std::array<char, 2048> buffer;
    mappingMayStart = true;
    startMapping();
    takeMappingNews();
    sendQueued();
    waiting->readablesTaken();
    for (int i = 0; i < receiveBatch; ++i) {
        auto got = socket.tryReceive(buffer);
        if (!got.ok()) return got.error();
        if (!got.value()) break;
        std::string_view bytes{buffer.data(), got.value()->size};
        if (poolHostingUnderWay()) {
            pooled->handleDatagram(bytes, got.value()->from, clock.monotonicNow());
            sendQueued();
            takePoolOutcome();
        } else {
            sessionState->handleDatagram(bytes, got.value()->from, clock.monotonicNow());
            sendQueued();
        }
    }
    for (int i = 0; i < receiveBatch; ++i) {
        auto got = secondSocket->tryReceive(buffer);
        if (!got.ok()) return got.error();
        if (!got.value()) break;
        // Nothing is expected here while a pool's hosting looks for an instance.
        if (!poolHostingUnderWay()) {
            sessionState->handleDatagram({buffer.data(), got.value()->size}, got.value()->from, clock.monotonicNow(),
                                         socketSide::second);
            sendQueued();
        }
    }
    if (poolHostingUnderWay()) {
        pooled->service(clock.monotonicNow());
        sendQueued();
        takePoolOutcome();
    }
    (void)sessionState->service(clock.monotonicNow());
    sendQueued();
    while (auto e = sessionState->nextEvent()) pending.push_back(std::move(*e));
    return std::nullopt;
}

std::optional<peerEvent> peer::nextEvent() {
    if (pending.empty()) return std::nullopt;
    peerEvent e = std::move(pending.front());
    pending.pop_front();
    return e;
}

template <class Done>
std::optional<failure> peer::runUntil(Done done, std::chrono::steady_clock::time_point giveUpAt) {
    using namespace std::chrono;
    for (;;) {
        if (auto error = pump()) return error;
        if (done()) return std::nullopt;
        if (poolFailure()) return poolFailure();
        if (sessionOver()) return sessionState->lastFailure();
        auto now = clock.monotonicNow();
        if (now >= giveUpAt) return failure{"timed out", errorKind::timeout};
        // Wake at least once a second: the session's own limits end every
        // wait, this only keeps a wrong deadline from stalling one.
        auto wake = std::min({giveUpAt, nextDeadline(), now + seconds(1)});
        // A deadline already passed (the transport's are often due at once)
        // waits a millisecond: a negative wait would be no timeout at all,
        // and none would spin on a deadline that stays behind.
        auto wait = wake <= now ? milliseconds(1) : duration_cast<milliseconds>(wake - now) + milliseconds(1);
        // wake() or a signal ends the wait, so that a program can act on
        // Ctrl-C (say bye, exit) while it waits for a partner.
        switch (waiting->wait(wait)) {
            case platform::waiter::outcome::interrupted:
                return failure{"interrupted by a signal", errorKind::interrupted};
            case platform::waiter::outcome::woken:
                return failure{"woken by quon_peer_wake", errorKind::interrupted};
            case platform::waiter::outcome::readable:
            case platform::waiter::outcome::timedOut:
                break;
        }
    }
}

result<std::string> peer::host(optionalTimeout timeout) {
    mappingMayStart = true;
    startMapping();
    if (!pooled) {
        sessionState->host(clock.monotonicNow());
    } else {
        pooled->startHosting(clock.monotonicNow());  // once
    }
    sendQueued();
    takePoolOutcome();
    auto error = runUntil([this] { return !poolHostingUnderWay() && !sessionState->matchCode().empty(); },
                          giveUpAfter(timeout, clock.monotonicNow()));
    if (error) return *error;
    return sessionState->shareText();
}

std::optional<failure> peer::waitForPartner(optionalTimeout timeout) {
    if (sessionState->phase() == sessionPhase::idle && !poolHostingUnderWay()) {
        if (poolFailure()) return poolFailure();
        return failure{"call host() or join() first", errorKind::badState};
    }
    // A partner that proved the key and left at once (its lines and bye came
    // in one batch) was still a partner: its data waits in the queue.
    return runUntil(
        [this] {
            return sessionState->phase() == sessionPhase::connected ||
                   std::any_of(pending.begin(), pending.end(),
                               [](const peerEvent& e) { return std::holds_alternative<connectedEvent>(e); });
        },
        giveUpAfter(timeout, clock.monotonicNow()));
}

std::optional<failure> peer::join(std::string_view code, joinMode how, optionalTimeout timeout) {
    mappingMayStart = true;
    if (pooled) {
        auto target = pooled->join(code);
        if (!target.ok()) return target.error();
        useInstance(target.value().where.server, target.value().where.instanceCode);
        auto error = sessionState->join(target.value().code, how, clock.monotonicNow());
        sendQueued();
        if (error) return error;
    } else {
        auto error = sessionState->join(code, how, clock.monotonicNow());
        sendQueued();
        if (error) return error;
    }
    return runUntil([this] { return sessionState->phase() == sessionPhase::connected; },
                    giveUpAfter(timeout, clock.monotonicNow()));
}

std::optional<failure> peer::send(std::string_view data) { return send(0, data); }

std::optional<failure> peer::send(std::size_t channel, std::string_view data) {
    auto error = sessionState->send(channel, data, clock.monotonicNow());
    sendQueued();
    return error;
}

result<std::optional<peer::message>> peer::receiveMessage(std::chrono::milliseconds timeout) {
    std::optional<message> taken;
    auto takeData = [&] {
        auto it = std::find_if(pending.begin(), pending.end(),
                               [](const peerEvent& e) { return std::holds_alternative<dataEvent>(e); });
        if (it == pending.end()) return false;
        auto& d = std::get<dataEvent>(*it);
        taken = message{d.channel, std::move(d.data)};
        pending.erase(it);
        return true;
    };
    if (takeData()) return taken;
    auto error = runUntil(takeData, giveUpAfter(timeout, clock.monotonicNow()));
    if (taken) return taken;
    if (error && (error->kind == errorKind::interrupted || sessionState->phase() == sessionPhase::failed ||
                  sessionState->phase() == sessionPhase::ended))
        return *error;
    return std::optional<message>{};
}

result<std::optional<std::string>> peer::receive(std::chrono::milliseconds timeout) {
    auto got = receiveMessage(timeout);
    if (!got.ok()) return got.error();
    if (!got.value()) return std::optional<std::string>{};
    return std::optional<std::string>{std::move(got.value()->data)};
}

std::optional<failure> peer::waitUntilAcknowledged(optionalTimeout timeout) {
    if (sessionState->unacknowledgedMessages() == 0) return std::nullopt;
    return runUntil([this] { return sessionState->unacknowledgedMessages() == 0; },
                    giveUpAfter(timeout, clock.monotonicNow()));
}

std::optional<failure> peer::setChannels(std::vector<delivery> channels) {
    if (auto refused = checkChannels(channels)) return refused;
    if (sessionState->phase() != sessionPhase::idle || (pooled && pooled->started())) {
        return failure{"set the channels before host() or join()", errorKind::badState};
    }
    timings.channels = std::move(channels);
    // An idle session holds nothing but its server: one with the new table takes its place.
    peerAddress server = sessionState->server();
    sessionState = std::make_unique<peerSession>(server, timings);
    sessionState->useSecondSocket();
    sessionState->offerLocalAddresses(offeredAddresses());
    return std::nullopt;
}

void peer::setSendRateLimit(std::uint64_t bytesPerSecond) {
    timings.sendRateLimit = bytesPerSecond;
    sessionState->setSendRateLimit(bytesPerSecond);
}

transportStats peer::statistics() const { return sessionState->statistics(clock.monotonicNow()); }

result<std::chrono::microseconds> peer::ping(std::chrono::milliseconds timeout) {
    // An ended session hears nothing more, answers included: say why it ended,
    // not that the server is silent.
    if (auto phase = sessionState->phase(); (phase == sessionPhase::ended || phase == sessionPhase::failed) &&
                                      sessionState->lastFailure()) {
        return *sessionState->lastFailure();
    }
    if (pooled && !pooled->instance()) {
        return failure{"a peer on a pool pings the server of its session, once host() or join() chose it",
                       errorKind::badState};
    }
    auto sentAt = clock.monotonicNow();
    sessionState->ping(clock.monotonicNow());
    sendQueued();
    std::optional<std::chrono::microseconds> roundTrip;
    // A late answer to an earlier ping took longer than this call has run:
    // it is dropped, not reported as this one's round trip.
    auto takePong = [&] {
        auto elapsed = clock.monotonicNow() - sentAt;
        for (auto it = pending.begin(); it != pending.end();) {
            auto* pong = std::get_if<pongEvent>(&*it);
            if (pong == nullptr) {
                ++it;
            } else if (pong->roundTrip > elapsed) {
                it = pending.erase(it);
            } else {
                roundTrip = pong->roundTrip;
                pending.erase(it);
                return true;
            }
        }
        return false;
    };
    auto error = runUntil(takePong, giveUpAfter(timeout, clock.monotonicNow()));
    if (roundTrip) return *roundTrip;
    if (error && (error->kind == errorKind::interrupted || sessionState->phase() == sessionPhase::failed))
        return *error;
    return failure{"no answer from the server at " + sessionState->server().text(), errorKind::timeout};
}

}  // namespace quon::client
