// Relay pools against real quon-relay processes on loopback: many sessions
// through one pool map, driven by one thread with the event-loop calls.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/peerSessionAccess.h"
#include "quon/peer.h"
#include "tests/support/serverProcess.h"

namespace quon::client {
namespace {

using namespace std::chrono_literals;
using quon::testing::runningServer;
using clock_ = std::chrono::steady_clock;

struct runningPool {
    std::vector<std::unique_ptr<runningServer>> relays;
    std::string mapText;
    relayPool pool;

    explicit runningPool(int instances) {
        for (int i = 0; i < instances; ++i) {
            auto relay = runningServer::start();
            if (!relay.ok()) {
                ADD_FAILURE() << relay.error().text;
                return;
            }
            mapText += "local 127.0.0.1 " + std::to_string(relay.value()->port) + "\n";
            relays.push_back(std::move(relay.value()));
        }
        auto parsed = relayPool::parse(mapText);
        EXPECT_TRUE(parsed.ok()) << parsed.error().text;
        if (parsed.ok()) pool = parsed.value();
    }
};

// Room for two sockets, the descriptor that watches them and a wake descriptor per peer.
void allowDescriptors(rlim_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// Pumps every peer whose socket is readable or whose deadline came, and
// hands each event to onEvent, until done() or the limit.
template <class OnEvent, class Done>
bool runPeers(std::vector<std::unique_ptr<peer>>& peers, OnEvent onEvent, Done done, std::chrono::seconds limit) {
    auto giveUpAt = clock_::now() + limit;
    std::vector<pollfd> fds(peers.size());
    // What a blocking call left queued first.
    for (std::size_t i = 0; i < peers.size(); ++i) {
        while (auto e = peers[i]->nextEvent()) onEvent(i, *e);
    }
    while (!done()) {
        auto now = clock_::now();
        if (now >= giveUpAt) return false;
        auto wake = std::min(giveUpAt, now + 100ms);
        for (std::size_t i = 0; i < peers.size(); ++i) {
            fds[i] = {peers[i]->descriptor(), POLLIN, 0};
            wake = std::min(wake, peers[i]->nextDeadline());
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
        (void)::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(0, wait)));
        now = clock_::now();
        for (std::size_t i = 0; i < peers.size(); ++i) {
            if ((fds[i].revents & POLLIN) == 0 && now < peers[i]->nextDeadline()) continue;
            if (auto error = peers[i]->pump()) ADD_FAILURE() << error->text;
            while (auto e = peers[i]->nextEvent()) onEvent(i, *e);
        }
    }
    return true;
}

// Hosts on the pool with every peer at once; the share codes, or failures.
std::vector<std::string> hostAll(std::vector<std::unique_ptr<peer>>& hosts) {
    std::vector<std::string> codes(hosts.size());
    std::size_t settled = 0;
    for (auto& h : hosts) {
        // Starts it; the event loop does the rest. On loopback the code may
        // come at once: its event is queued all the same.
        auto started = h->host(0ms);
        EXPECT_TRUE(started.ok() || started.error().kind == errorKind::timeout) << started.error().text;
    }
    bool finished = runPeers(
        hosts,
        [&](std::size_t i, const peerEvent& e) {
            if (auto* hosted = std::get_if<hostedEvent>(&e)) {
                codes[i] = hosted->code;
                ++settled;
            } else if (auto* failed = std::get_if<failedEvent>(&e)) {
                codes[i] = "failed: " + failed->why.text;
                ++settled;
            }
        },
        [&] { return settled == hosts.size(); }, 60s);
    EXPECT_TRUE(finished) << settled << " of " << hosts.size() << " hostings settled";
    return codes;
}

std::vector<std::unique_ptr<peer>> openPeers(const relayPool& pool, std::size_t count) {
    std::vector<std::unique_ptr<peer>> peers;
    for (std::size_t i = 0; i < count; ++i) {
        auto p = peer::open(pool);
        if (!p.ok()) {
            ADD_FAILURE() << p.error().text;
            break;
        }
        peers.push_back(std::move(p.value()));
    }
    return peers;
}

TEST(relayPoolOnLoopback, carriesTwoHundredSessionsThenFillsUpAndSaysSo) {
    constexpr std::size_t instances = 32, sessions = 200, linesEachWay = 5;
    allowDescriptors(4096);
    runningPool servers(instances);
    ASSERT_EQ(servers.pool.size(), instances);

    auto hosts = openPeers(servers.pool, sessions);
    auto guests = openPeers(servers.pool, sessions);
    ASSERT_EQ(hosts.size(), sessions);
    ASSERT_EQ(guests.size(), sessions);
    auto codes = hostAll(hosts);
    std::map<std::size_t, int> perInstance;
    for (std::size_t i = 0; i < sessions; ++i) {
        ASSERT_EQ(codes[i].rfind("failed", 0), std::string::npos) << codes[i];
        ASSERT_TRUE(hosts[i]->instanceNumber());
        ++perInstance[*hosts[i]->instanceNumber()];
        // The instance part in as few characters as its number needs.
        EXPECT_EQ(codes[i].substr(0, codes[i].find('-')), servers.pool.instanceCode(*hosts[i]->instanceNumber()));
    }
    for (auto [instance, count] : perInstance) EXPECT_LE(count, 8) << "instance " << instance;

    // Every guest joins its host's code; the session connects on both sides.
    for (std::size_t i = 0; i < sessions; ++i) {
        auto started = guests[i]->join(codes[i], joinMode::relay, 0ms);
        ASSERT_TRUE(!started || started->kind == errorKind::timeout) << started->text;
    }
    std::vector<std::unique_ptr<peer>> all;
    for (auto& h : hosts) all.push_back(std::move(h));
    for (auto& g : guests) all.push_back(std::move(g));
    std::size_t connected = 0;
    std::vector<std::multiset<std::string>> received(all.size());
    std::size_t linesIn = 0;
    auto onEvent = [&](std::size_t i, const peerEvent& e) {
        if (std::holds_alternative<connectedEvent>(e)) ++connected;
        if (auto* data = std::get_if<dataEvent>(&e)) {
            received[i].insert(data->data);
            ++linesIn;
        }
        if (auto* failed = std::get_if<failedEvent>(&e)) ADD_FAILURE() << "peer " << i << ": " << failed->why.text;
    };
    ASSERT_TRUE(runPeers(all, onEvent, [&] { return connected == 2 * sessions; }, 60s))
        << connected << " of " << 2 * sessions << " sides connected";

    // Both ways, nothing lost.
    for (std::size_t i = 0; i < all.size(); ++i) {
        for (std::size_t n = 0; n < linesEachWay; ++n) {
            ASSERT_FALSE(all[i]->send("from " + std::to_string(i) + " line " + std::to_string(n)));
        }
    }
    ASSERT_TRUE(runPeers(all, onEvent, [&] { return linesIn == all.size() * linesEachWay; }, 60s))
        << linesIn << " of " << all.size() * linesEachWay << " lines arrived";
    for (std::size_t i = 0; i < all.size(); ++i) {
        std::size_t partner = i < sessions ? i + sessions : i - sessions;
        std::multiset<std::string> expected;
        for (std::size_t n = 0; n < linesEachWay; ++n) {
            expected.insert("from " + std::to_string(partner) + " line " + std::to_string(n));
        }
        EXPECT_EQ(received[i], expected) << "peer " << i;
    }

    // The rest of the pool's 256 sessions, then one host too many. A host
    // that gave up on a slow instance may have left a code there, which
    // holds its slot until it lapses: such slots are not there to take.
    // Nor are those of the pairs that moved their relay path to a private
    // code: for 30 s such a pair holds its share code's slot too.
    // Moves still under way (slow machines, sanitizers) settle first, so
    // that the count of the slots they hold is exact.
    ASSERT_TRUE(runPeers(all, onEvent, [&] {
        return std::none_of(all.begin(), all.end(),
                            [](const auto& p) { return peerSessionAccess::moveUnderWay(p->session()); });
    }, 30s)) << "moves still under way";
    int gaveUp = 0;
    for (auto& p : all) gaveUp += p->lastHosting().silent;
    std::size_t moved = 0;
    for (std::size_t i = sessions; i < all.size(); ++i) moved += all[i]->session().relayMoved();
    EXPECT_GT(moved, 0u);
    auto rest = openPeers(servers.pool, instances * 8 - sessions - moved);
    int hosted = 0;
    for (const auto& code : hostAll(rest)) {
        if (code.rfind("failed", 0) == std::string::npos) {
            ++hosted;
        } else {
            EXPECT_NE(code.find("is full"), std::string::npos) << code;
        }
    }
    for (auto& p : rest) gaveUp += p->lastHosting().silent;
    EXPECT_GE(hosted + gaveUp, static_cast<int>(instances * 8 - sessions - moved));
    auto oneMore = peer::open(servers.pool);
    ASSERT_TRUE(oneMore.ok());
    auto refused = oneMore.value()->host(30s);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, errorKind::poolFull);
    EXPECT_EQ(refused.error().text, "the pool is full: all 32 instances answered MAXCN; try again later");
    EXPECT_EQ(oneMore.value()->lastHosting().refused, 32);
}

std::size_t occurrences(const std::string& text, std::string_view of) {
    std::size_t n = 0;
    for (auto at = text.find(of); at != std::string::npos; at = text.find(of, at + 1)) ++n;
    return n;
}

// The pair's private code is hosted on the instance of its share code, where
// the guest already is: the guest hosts it, the host joins it. Then third
// parties join the share code from fresh ports, once a second, while lines
// flow: nothing is cut off.
TEST(relayPoolOnLoopback, aPairMovesToAPrivateCodeOnItsOwnInstance) {
    runningPool servers(2);
    ASSERT_EQ(servers.pool.size(), 2u);
    std::vector<std::unique_ptr<peer>> pair;
    for (int i = 0; i < 2; ++i) {
        auto p = peer::open(servers.pool);
        ASSERT_TRUE(p.ok()) << p.error().text;
        pair.push_back(std::move(p.value()));
    }
    auto code = pair[0]->host(30s);
    ASSERT_TRUE(code.ok()) << code.error().text;
    auto started = pair[1]->join(code.value(), joinMode::relay, 0ms);
    ASSERT_TRUE(!started || started->kind == errorKind::timeout) << started->text;
    std::vector<std::string> heard[2];
    auto onEvent = [&](std::size_t i, const peerEvent& e) {
        if (auto* data = std::get_if<dataEvent>(&e)) heard[i].push_back(data->data);
        if (auto* failed = std::get_if<failedEvent>(&e)) ADD_FAILURE() << "peer " << i << ": " << failed->why.text;
    };
    auto moved = [&] { return pair[0]->session().relayMoved() && pair[1]->session().relayMoved(); };
    ASSERT_TRUE(runPeers(pair, onEvent, moved, 20s));

    ASSERT_TRUE(pair[0]->instanceNumber());
    std::size_t instance = *pair[0]->instanceNumber();
    EXPECT_EQ(pair[1]->instanceNumber(), instance);
    EXPECT_EQ(occurrences((*servers.relays[instance])->logText(), " assigned to P1"), 2u);
    EXPECT_EQ(occurrences((*servers.relays[1 - instance])->logText(), " assigned to P1"), 0u);

    std::string shareCode = pair[0]->session().matchCode();
    auto instanceAt = peerAddress::fromIpText("127.0.0.1", static_cast<std::uint16_t>(servers.relays[instance]->port));
    ASSERT_TRUE(instanceAt.ok());
    std::vector<std::string> sent[2];
    for (int second = 0; second < 4; ++second) {
        auto thirdParty = udpSocket::open(0);
        ASSERT_TRUE(thirdParty.ok()) << thirdParty.error().text;
        ASSERT_FALSE(thirdParty.value().sendTo("join " + shareCode, instanceAt.value()));
        for (int line = 0; line < 5; ++line) {
            for (std::size_t i = 0; i < 2; ++i) {
                sent[i].push_back(std::to_string(i) + ":" + std::to_string(second) + "." + std::to_string(line));
                ASSERT_FALSE(pair[i]->send(sent[i].back()));
            }
            auto until = clock_::now() + 200ms;
            (void)runPeers(pair, onEvent, [&] { return clock_::now() >= until; }, 1s);
        }
    }
    ASSERT_TRUE(runPeers(pair, onEvent, [&] { return heard[0].size() >= sent[1].size() && heard[1].size() >= sent[0].size(); },
                         10s));
    EXPECT_EQ(heard[0], sent[1]);
    EXPECT_EQ(heard[1], sent[0]);
    // Each join was taken: hosted, joined by the guest, then by each third party.
    EXPECT_EQ(occurrences((*servers.relays[instance])->logText(), shareCode + ": "), 2u + 4u);
    EXPECT_EQ(pair[1]->session().rejoinCount(), 0u);
}

TEST(relayPoolOnLoopback, anInstanceKilledWhileInTheMapIsSkipped) {
    runningPool servers(4);
    ASSERT_EQ(servers.pool.size(), 4u);
    servers.relays[2]->stop();
    int silent = 0;
    std::vector<std::unique_ptr<peer>> hosts;
    for (int i = 0; i < 12; ++i) {
        auto p = peer::open(servers.pool);
        ASSERT_TRUE(p.ok());
        auto code = p.value()->host(30s);
        ASSERT_TRUE(code.ok()) << code.error().text;
        EXPECT_NE(p.value()->instanceNumber(), 2u);
        silent += p.value()->lastHosting().silent;
        hosts.push_back(std::move(p.value()));
    }
    // Tried once at most: then the pool remembers it as silent.
    EXPECT_LE(silent, 1);

    // A guest told to join on the dead instance hears nothing.
    sessionTimings quick;
    quick.requestRetry = 100ms;
    quick.requestAttempts = 2;
    auto guest = peer::open(servers.pool, quick);
    ASSERT_TRUE(guest.ok());
    auto joined = guest.value()->join(servers.pool.instanceCode(2) + "-7QX2MA-QWERTYXN", joinMode::relay, 10s);
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->kind, errorKind::noServerAnswer) << joined->text;
}

TEST(relayPoolOnLoopback, aGuestWithAnotherMapIsToldSo) {
    runningPool servers(3);
    ASSERT_EQ(servers.pool.size(), 3u);
    auto host = peer::open(servers.pool);
    ASSERT_TRUE(host.ok());
    auto code = host.value()->host(30s);
    ASSERT_TRUE(code.ok()) << code.error().text;

    // The same instance under another number: the guest's map has them in another order.
    auto reordered = relayPool::parse(servers.mapText.substr(servers.mapText.find('\n') + 1) +
                                      servers.mapText.substr(0, servers.mapText.find('\n') + 1));
    ASSERT_TRUE(reordered.ok());
    auto guest = peer::open(reordered.value());
    ASSERT_TRUE(guest.ok());
    auto joined = guest.value()->join(code.value(), joinMode::relay, 10s);
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->kind, errorKind::unknownCode);
    EXPECT_NE(joined->text.find("the two sides use different pool maps"), std::string::npos) << joined->text;
}

}  // namespace
}  // namespace quon::client
