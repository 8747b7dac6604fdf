// What the share code's secret leaves in the heap: this binary replaces
// operator new and delete (heapScan), so every block freed during an
// exchange is searched for the secret and the values made from it before
// its bytes are scrubbed, and the blocks still live are searched at the end.
#include <gtest/gtest.h>

#include <poll.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "client/cpace.h"
#include "client/frame.h"
#include "client/keyExchange.h"
#include "client/matchCode.h"
#include "client/tests/secrets/heapScan.h"
#include "quon/peerSession.h"
#include "quon/quon_peer.h"
#include "tests/support/fakeNetwork.h"
#include "tests/support/manualClock.h"
#include "tests/support/serverProcess.h"

namespace quon::client {
namespace {

namespace scan = quon::testing::heapScan;
using namespace std::chrono_literals;

// The whole binary draws from libsodium's deterministic generator, seeded
// by a counter the test resets, so an exchange on the fake network runs
// the same twice: once to learn the secret, K and the rest, once to search
// the heap for them. Every 32-byte draw is kept: the CPace scalars are
// among them.
struct deterministicRandom {
    std::uint64_t drawn = 0;
    std::array<std::array<unsigned char, 32>, 256> draws32{};
    std::size_t count32 = 0;
};
deterministicRandom randomState;

void deterministicBuf(void* const buf, const size_t size) {
    std::array<unsigned char, randombytes_SEEDBYTES> seed{};
    std::uint64_t n = ++randomState.drawn;
    std::memcpy(seed.data(), &n, sizeof n);
    randombytes_buf_deterministic(buf, size, seed.data());
    if (size == 32 && randomState.count32 < randomState.draws32.size()) {
        std::memcpy(randomState.draws32[randomState.count32++].data(), buf, 32);
    }
}
std::uint32_t deterministicRandom32() {
    std::uint32_t v = 0;
    deterministicBuf(&v, sizeof v);
    return v;
}
const char* deterministicName() { return "counter-seeded"; }
void deterministicStir() {}
int deterministicClose() { return 0; }

randombytes_implementation deterministic{deterministicName, deterministicRandom32, deterministicStir, nullptr,
                                         deterministicBuf, deterministicClose};
// Before main: libsodium takes an implementation only before sodium_init,
// and sodium_init draws once itself, so both runs start after that draw.
const bool randomHooked = randombytes_set_implementation(&deterministic) == 0 && sodiumReady();

void resetRandom() { randomState = deterministicRandom{}; }

enum needleIndex { secretNeedle, codeNeedle, hashNeedle, generatorNeedle, kNeedle, iskNeedle, macKeyNeedle, needleCount };
constexpr const char* needleNames[needleCount] = {"secret", "share code", "H(generator string)", "G(pw)",
                                                  "K", "ISK", "MAC key"};

template <class Bytes>
std::string_view viewOf(const Bytes& b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A fixed-size copy outside the heap, so the test's own copy of a needle is
// never found.
struct fixedBytes {
    std::array<char, scan::maxNeedleSize> bytes{};
    std::size_t size = 0;
    void set(std::string_view v) {
        size = std::min(v.size(), bytes.size());
        std::memcpy(bytes.data(), v.data(), size);
    }
    std::string_view view() const { return {bytes.data(), size}; }
};

struct needleSet {
    std::array<fixedBytes, needleCount> values{};
    void install() const {
        scan::clearNeedles();
        for (int i = 0; i < needleCount; ++i) scan::setNeedle(i, values[static_cast<std::size_t>(i)].view());
    }
    // G(pw) and the hash that made it, from the secret and the relay's code.
    void generatorFrom(std::string_view secret, std::string_view relayCode) {
        auto in = keyExchange::inputsFor(secret, relayCode);
        auto generatorString = cpace::generatorString(viewOf(in.prs), viewOf(in.ci), viewOf(in.sid));
        std::array<unsigned char, crypto_hash_sha512_BYTES> hash{};
        crypto_hash_sha512(hash.data(), reinterpret_cast<const unsigned char*>(generatorString.data()),
                           generatorString.size());
        values[hashNeedle].set(viewOf(hash));
        auto g = cpace::calculateGenerator(viewOf(in.prs), viewOf(in.ci), viewOf(in.sid));
        values[generatorNeedle].set(viewOf(g));
    }
};

// One line per needle: where its copies were found.
std::string report(const char* label, const char* when) {
    std::string out;
    for (int i = 0; i < needleCount; ++i) {
        out += std::string{label} + " " + when + ": " + needleNames[i] + ": freed unwiped by host " +
               std::to_string(scan::freedHits(i, scan::host)) + ", guest " +
               std::to_string(scan::freedHits(i, scan::guest)) + ", other " +
               std::to_string(scan::freedHits(i, scan::other)) + "; live in host's blocks " +
               std::to_string(scan::liveHits(i, scan::host)) + ", guest's " +
               std::to_string(scan::liveHits(i, scan::guest)) + ", others " +
               std::to_string(scan::liveHits(i, scan::other)) + "\n";
    }
    return out;
}

void expectNoneFound(const char* label) {
    for (int i = 0; i < needleCount; ++i) {
        SCOPED_TRACE(needleNames[i]);
        EXPECT_EQ(scan::freedHits(i), 0) << label;
        EXPECT_EQ(scan::liveHits(i), 0) << label;
    }
}

const peerAddress serverAt = peerAddress::fromIpText("203.0.113.1", 7000).value();
const peerAddress hostAt = peerAddress::fromIpText("192.0.2.10", 4000).value();
const peerAddress guestAt = peerAddress::fromIpText("198.51.100.20", 5000).value();

// A host and a guest on the fake network, delivered to by the test itself so
// that each peer's work is done under its own name.
struct exchangeRun {
    explicit exchangeRun(std::string_view instanceCode) : instance(instanceCode) {
        if (instance.empty()) return;
        host.nameInstance(std::string{instance});
        guest.nameInstance(std::string{instance});
    }

    std::string_view instance;  // in a pool: leads the code the host shows
    manualClock clock;
    fakeNetwork net{clock, serverAt};
    drivenSession host{net.socketFor(hostAt), clock, serverAt};
    drivenSession guest{net.socketFor(guestAt), clock, serverAt};
    std::size_t delivered = 0;
    fixedBytes code;
    bool hostConnected = false, guestConnected = false;
    int failures = 0;

    void take(const peerEvent& e) {
        if (auto* hosted = std::get_if<hostedEvent>(&e)) code.set(viewOf(hosted->code));
        if (std::holds_alternative<failedEvent>(e)) ++failures;
    }
    void drain() {
        {
            scan::acting as(scan::host);
            while (auto e = host.nextEvent()) {
                take(*e);
                hostConnected = hostConnected || std::holds_alternative<connectedEvent>(*e);
            }
        }
        scan::acting as(scan::guest);
        while (auto e = guest.nextEvent()) {
            take(*e);
            guestConnected = guestConnected || std::holds_alternative<connectedEvent>(*e);
        }
    }
    void deliver() {
        for (int round = 0; round < 1000; ++round) {
            net.deliverAll();
            if (delivered == net.wire.size()) break;
            // Handling only queues what the peers send; the wire grows in deliverAll.
            while (delivered < net.wire.size()) {
                const datagramOnWire& d = net.wire[delivered++];
                if (d.to == hostAt) {
                    scan::acting as(scan::host);
                    host.handleDatagram(d.bytes, d.from);
                } else if (d.to == guestAt) {
                    scan::acting as(scan::guest);
                    guest.handleDatagram(d.bytes, d.from);
                }
            }
        }
        drain();
    }
    void run(std::chrono::milliseconds total) {
        for (auto t = 0ms; t < total; t += 50ms) {
            clock.advance(50ms);
            {
                scan::acting as(scan::host);
                (void)host.service();
            }
            {
                scan::acting as(scan::guest);
                (void)guest.service();
            }
            deliver();
        }
    }
    void startHost() {
        {
            scan::acting as(scan::host);
            host.host();
        }
        deliver();
        // The code is shown once a second answer to the request could have come.
        run(100ms);
    }
    // The shown code without the instance, which the peer class takes off.
    std::string_view sessionCode() const { return code.view().substr(instance.empty() ? 0 : instance.size() + 1); }
    // Joins with the code the host showed, then runs long enough for every
    // retry and the whole punching window.
    void join(joinMode mode) {
        {
            scan::acting as(scan::guest);
            (void)guest.join(sessionCode(), mode);
        }
        deliver();
        run(8s);
    }
    // The first datagram with this tag that `from` sent, without the tag.
    std::string_view sent(const peerAddress& from, wireTag tag) const {
        for (const auto& d : net.wire) {
            if (d.from == from && !d.bytes.empty() && d.bytes.front() == static_cast<char>(tag)) {
                return std::string_view(d.bytes).substr(1);
            }
        }
        return {};
    }
};

// What an exchange on the fake network derives from the secret, learnt from
// a run the scan ignores. K comes from the guest's scalar: the draw that
// makes the guest's Y from G(pw).
std::optional<needleSet> learnNeedles(joinMode mode, std::string_view instance) {
    resetRandom();
    needleSet n;
    exchangeRun run{instance};
    run.startHost();
    run.join(mode);
    std::string_view code = run.sessionCode();
    if (!run.hostConnected || !run.guestConnected || code.size() < matchCodeLength + 1 + shareSecretLength) {
        ADD_FAILURE() << "the learning run did not connect";
        return std::nullopt;
    }
    std::string_view relayCode = code.substr(0, matchCodeLength);
    std::string_view secret = code.substr(matchCodeLength + 1);
    n.values[secretNeedle].set(secret);
    n.values[codeNeedle].set(run.code.view());
    n.generatorFrom(secret, relayCode);

    std::string_view offer = run.sent(guestAt, wireTag::offer);
    std::string_view answer = run.sent(hostAt, wireTag::answer);
    std::size_t adSize = 4 + keyExchange::nonceSize;  // "host" and the nonce
    if (offer.size() != cpace::pointSize + 5 + keyExchange::nonceSize || answer.size() < cpace::pointSize + adSize) {
        ADD_FAILURE() << "no offer or answer on the wire";
        return std::nullopt;
    }
    std::string_view ya = offer.substr(0, cpace::pointSize), ada = offer.substr(cpace::pointSize);
    std::string_view yb = answer.substr(0, cpace::pointSize), adb = answer.substr(cpace::pointSize, adSize);
    auto g = n.values[generatorNeedle].view();
    bool found = false;
    for (std::size_t i = 0; i < randomState.count32 && !found; ++i) {
        auto candidate = randomState.draws32[i];
        candidate[31] &= 0x1f;  // as libsodium draws a scalar
        auto y = cpace::scalarMult(viewOf(candidate), g);
        if (!y || viewOf(*y) != ya) continue;
        auto k = cpace::scalarMult(viewOf(candidate), yb);
        if (!k) continue;
        found = true;
        n.values[kNeedle].set(viewOf(*k));
        auto isk = cpace::intermediateKey(relayCode, viewOf(*k), viewOf(cpace::transcriptIr(ya, ada, yb, adb)));
        n.values[iskNeedle].set(viewOf(isk));
        std::string macInput = "CPaceMac" + std::string{relayCode} + std::string{viewOf(isk)};
        std::array<unsigned char, crypto_hash_sha512_BYTES> macKey{};
        crypto_hash_sha512(macKey.data(), reinterpret_cast<const unsigned char*>(macInput.data()), macInput.size());
        n.values[macKeyNeedle].set(viewOf(macKey));
    }
    if (!found) {
        ADD_FAILURE() << "no draw made the guest's Y";
        return std::nullopt;
    }
    return n;
}

TEST(secretsInTheHeap, anExchangeOnTheFakeNetworkLeavesNoCopy) {
    ASSERT_TRUE(randomHooked);
    // In a pool the code is longer than a std::string keeps inside itself.
    struct {
        const char* name;
        joinMode mode;
        std::string_view instance;
    } cases[] = {
        {"relay", joinMode::relay, ""},
        {"direct", joinMode::direct, ""},
        {"pool", joinMode::relay, "BC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto learnt = learnNeedles(c.mode, c.instance);
        if (!learnt) continue;
        const needleSet& needles = *learnt;

        resetRandom();
        needles.install();
        std::string atConnect, atEnd;
        {
            exchangeRun run{c.instance};
            std::size_t wireBefore = 0;
            scan::arm();
            run.startHost();
            ASSERT_EQ(run.code.view(), needles.values[codeNeedle].view()) << "the second run must repeat the first";
            run.join(c.mode);
            wireBefore = run.net.wire.size();
            ASSERT_TRUE(run.hostConnected && run.guestConnected) << run.failures << " failures";
            ASSERT_GT(wireBefore, 0u);
            scan::disarm();
            atConnect = report(c.name, "connected");
            std::cout << atConnect;
            expectNoneFound("after connecting");
            scan::arm();
        }
        // The sessions' destruction frees the rest.
        scan::disarm();
        atEnd = report(c.name, "destroyed");
        std::cout << atEnd;
        expectNoneFound("after the sessions were destroyed");
        scan::clearNeedles();
    }
}

// The C interface and the peer class on loopback: the C caller's buffers
// are its own, but every copy the library made on the way is wiped.
struct cPeer {
    quon_peer* h = nullptr;
    int who;
    bool connected = false;
    fixedBytes hosted;

    explicit cPeer(int actor) : who(actor) {}
    ~cPeer() {
        scan::acting as(who);
        quon_peer_close(h);
    }
    int open(const std::string& server) {
        scan::acting as(who);
        return quon_peer_open(server.c_str(), &h);
    }
    // Pumps and takes every event; a text too long for 4 bytes is held by
    // the library and taken again with room enough.
    void pump() {
        scan::acting as(who);
        (void)quon_peer_pump(h);
        for (int i = 0; i < 64; ++i) {
            quon_peer_event event{};
            std::array<char, 2048> text{};
            int status = quon_peer_next_event(h, &event, text.data(), 4);
            if (status == QUON_PEER_BUFFER_TOO_SMALL) status = quon_peer_next_event(h, &event, text.data(), text.size());
            if (status != QUON_PEER_OK || event.type == QUON_PEER_EVENT_NONE) break;
            if (event.type == QUON_PEER_EVENT_HOSTED) hosted.set({text.data(), event.size});
            if (event.type == QUON_PEER_EVENT_CONNECTED) connected = true;
        }
    }
};

void pumpBoth(cPeer& a, cPeer& b) {
    int fdA = -1, fdB = -1;
    (void)quon_peer_fd(a.h, &fdA);
    (void)quon_peer_fd(b.h, &fdB);
    pollfd fds[2] = {{fdA, POLLIN, 0}, {fdB, POLLIN, 0}};
    (void)::poll(fds, 2, 20);
    a.pump();
    b.pump();
}

// Hosts on the server until the hosted event came: its code.
void hostUntilHosted(cPeer& host, cPeer& idle) {
    {
        scan::acting as(host.who);
        (void)quon_peer_host(host.h, 0, nullptr, 0, nullptr);
    }
    for (int i = 0; i < 250 && host.hosted.size == 0; ++i) pumpBoth(host, idle);
}

TEST(secretsInTheHeap, thePeerAndTheCInterfaceLeaveNoCopyOnLoopback) {
    ASSERT_TRUE(randomHooked);
    auto relay = quon::testing::runningServer::start();
    ASSERT_TRUE(relay.ok()) << relay.error().text;
    std::string server = "127.0.0.1:" + std::to_string(relay.value()->port);

    // The secret is the same in both runs; the server's part is not.
    fixedBytes secret;
    {
        resetRandom();
        cPeer host{scan::host}, guest{scan::guest};
        ASSERT_EQ(host.open(server), QUON_PEER_OK);
        ASSERT_EQ(guest.open(server), QUON_PEER_OK);
        hostUntilHosted(host, guest);
        ASSERT_GT(host.hosted.size, matchCodeLength + 1);
        secret.set(host.hosted.view().substr(matchCodeLength + 1));
    }

    resetRandom();
    scan::clearNeedles();
    scan::setNeedle(secretNeedle, secret.view());
    scan::arm();
    {
        cPeer host{scan::host}, guest{scan::guest};
        ASSERT_EQ(host.open(server), QUON_PEER_OK);
        ASSERT_EQ(guest.open(server), QUON_PEER_OK);
        hostUntilHosted(host, guest);
        ASSERT_EQ(host.hosted.view().substr(matchCodeLength + 1), secret.view()) << "the second run must repeat the first";
        fixedBytes code = host.hosted;
        {
            // G(pw) is known once the server's part is: computed outside the scan.
            scan::disarm();
            needleSet n;
            n.values[secretNeedle] = secret;
            n.values[codeNeedle] = code;
            n.generatorFrom(secret.view(), code.view().substr(0, matchCodeLength));
            n.install();
            scan::arm();
        }
        // Each way of asking for the code again makes a copy.
        std::array<char, 64> again{}, current{};
        {
            scan::acting as(scan::host);
            ASSERT_EQ(quon_peer_host(host.h, 1000, again.data(), again.size(), nullptr), QUON_PEER_OK);
            ASSERT_EQ(quon_peer_share_code(host.h, current.data(), current.size(), nullptr), QUON_PEER_OK);
        }
        EXPECT_EQ(std::string_view(again.data()), code.view());
        EXPECT_EQ(std::string_view(current.data()), code.view());
        {
            scan::acting as(scan::guest);
            int joined = quon_peer_join(guest.h, again.data(), QUON_PEER_RELAY, 0);
            ASSERT_TRUE(joined == QUON_PEER_OK || joined == QUON_PEER_TIMEOUT) << quon_peer_last_error(guest.h);
        }
        for (int i = 0; i < 500 && !(host.connected && guest.connected); ++i) pumpBoth(host, guest);
        ASSERT_TRUE(host.connected && guest.connected);
        scan::disarm();
        std::string atConnect = report("loopback", "connected");
        std::cout << atConnect;
        expectNoneFound("after connecting");
        scan::arm();
    }
    scan::disarm();
    std::cout << report("loopback", "closed");
    expectNoneFound("after closing");
    scan::clearNeedles();
}

}  // namespace
}  // namespace quon::client
