#include "client/poolHosting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>

#include "client/instanceHealth.h"
#include "client/matchCode.h"
#include "common/wireWords.h"
#include "tests/support/fakeNetwork.h"

namespace quon::client {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Real servers, one per instance, behind links with a delay each way, and
// the hosting's driver; the manual clock jumps from one event to the next.
class fakePool {
public:
    struct instance {
        std::unique_ptr<fakeRelay> relay;  // made when first needed: pools of thousands stay cheap
        milliseconds oneWay{10};
        milliseconds hostReplyExtra{0};  // a server slow to answer host
        bool up = true;
        bool refuses = false;  // answers pings, and MAXCN to every host, without a server
    };

    explicit fakePool(std::string mapText) {
        auto parsed = relayPool::parse(mapText);
        EXPECT_TRUE(parsed.ok()) << parsed.error().text;
        pool = parsed.value();
        instances.resize(pool.size());
        for (std::size_t i = 0; i < pool.size(); ++i) byAddress[addressOf(i).text()] = i;
    }

    peerAddress addressOf(std::size_t i) const { return peerAddress::fromIpText(pool[i].host, pool[i].port).value(); }
    std::size_t instanceAt(const peerAddress& a) const { return byAddress.at(a.text()); }
    fakeRelay& relayOf(std::size_t i) {
        auto& r = instances[i].relay;
        if (!r) r = std::make_unique<fakeRelay>(clock, addressOf(i));
        return *r;
    }

    // One hosting until it found an instance or gave up (bounded by its limit).
    std::unique_ptr<poolHosting> host(std::string region = "", milliseconds limit = 20s, std::uint64_t seed = 1) {
        auto h = std::make_unique<poolHosting>(
            pool,
            [this](std::size_t i) -> result<peerAddress> {
                if (auto bad = unresolvable.find(i); bad != unresolvable.end()) return bad->second;
                return addressOf(i);
            },
            region, limit, seed);
        startedAt = clock.monotonicNow();
        self.port = static_cast<std::uint16_t>(self.port + 1);  // each hosting from a socket of its own
        h->start(clock.monotonicNow());
        sendQueued(*h);
        for (int step = 0; step < 100000 && !h->finished(); ++step) {
            if (h->hearsNothing(clock.monotonicNow()) && !heardNothingAt) heardNothingAt = clock.monotonicNow();
            auto next = h->dueAt();
            if (!inFlight.empty()) next = std::min(next, inFlight.begin()->first);
            if (next == std::chrono::steady_clock::time_point::max()) break;
            if (next > clock.monotonicNow()) clock.advance(next - clock.monotonicNow());
            deliverDue(*h);
            if (!h->finished()) {
                (void)h->service(clock.monotonicNow());
                sendQueued(*h);
            }
        }
        return h;
    }

    // A datagram with any source, to the hosting's socket, `after` from now:
    // what a forger who knows the instances' addresses can send.
    void forge(const peerAddress& from, std::string bytes, milliseconds after = 1ms) {
        inFlight.emplace(clock.monotonicNow() + after, datagramOnWire{from, self, std::move(bytes)});
    }
    // Sessions the instances opened, over all hostings: each took a slot.
    int sessionsOpened() const {
        int n = 0;
        for (const auto& i : instances) {
            if (!i.relay) continue;
            for (const auto& m : i.relay->log.messages()) n += m.ends_with("assigned to P1");
        }
        return n;
    }

    milliseconds elapsed() const { return std::chrono::duration_cast<milliseconds>(clock.monotonicNow() - startedAt); }

    std::vector<datagramOnWire> sent;  // by the hosting, in order
    std::map<std::size_t, failure> unresolvable;  // what the resolver says of these
    std::optional<std::chrono::steady_clock::time_point> heardNothingAt;  // when hearsNothing() first held
    std::function<void(const datagramOnWire&)> onSend;  // sees each as it leaves
    std::vector<instance> instances;
    relayPool pool;
    manualClock clock;

private:
    void sendQueued(poolHosting& h) {
        for (const auto& d : h.takeOutgoing()) fromHost(d.bytes, d.to);
    }

    void fromHost(std::string_view bytes, const peerAddress& to) {
        datagramOnWire d{self, to, std::string{bytes}, clock.monotonicNow()};
        sent.push_back(d);
        if (onSend) onSend(d);
        auto& i = instances[byAddress.at(to.text())];
        inFlight.emplace(clock.monotonicNow() + i.oneWay, d);
    }

    void deliverDue(poolHosting& h) {
        auto now = clock.monotonicNow();
        while (!inFlight.empty() && inFlight.begin()->first <= now) {
            datagramOnWire d = std::move(inFlight.begin()->second);
            inFlight.erase(inFlight.begin());
            if (sameEndpoint(d.to, self)) {
                h.handleDatagram(d.bytes, d.from, now);
                sendQueued(h);
                continue;
            }
            std::size_t index = byAddress.at(d.to.text());
            auto& i = instances[index];
            if (!i.up) continue;
            std::vector<datagramOnWire> answers;
            if (i.refuses) {
                std::string_view ping = d.bytes;
                if (ping.starts_with(pingWord) && ping.size() > pingWord.size()) {
                    answers.push_back({d.to, d.from, std::string{pongPrefix} + std::string{ping.substr(pingWord.size() + 1)}});
                } else if (d.bytes == hostWord) {
                    answers.push_back({d.to, d.from, std::string{serverFullPrefix} + "8"});
                }
            } else {
                relayOf(index).handle(d, answers);
            }
            for (auto& a : answers) {
                auto delay = i.oneWay + (d.bytes == hostWord ? i.hostReplyExtra : milliseconds{0});
                inFlight.emplace(now + delay, a);
            }
        }
    }

    peerAddress self = peerAddress::fromIPv4({192, 0, 2, 1}, 40000);
    std::chrono::steady_clock::time_point startedAt{};
    std::map<std::string, std::size_t> byAddress;
    std::multimap<std::chrono::steady_clock::time_point, datagramOnWire> inFlight;
};

std::vector<std::size_t> hostRequests(const fakePool& net) {
    std::vector<std::size_t> out;
    for (const auto& d : net.sent) {
        if (d.bytes == hostWord) out.push_back(net.instanceAt(d.to));
    }
    return out;
}

constexpr const char* twoRegions =
    "eu 10.0.1.1 7000-7003\n"  // instances 0-3
    "us 10.0.2.1 7000-7003\n";  // instances 4-7

TEST(poolHosting, hostsInTheRegionThatAnswersFirst) {
    for (std::uint64_t seed = 1; seed <= 5; ++seed) {
        SCOPED_TRACE(seed);
        fakePool net(twoRegions);
        for (std::size_t i = 0; i < 4; ++i) net.instances[i].oneWay = 40ms;
        for (std::size_t i = 4; i < 8; ++i) net.instances[i].oneWay = 5ms;
        auto h = net.host("", 20s, seed);
        ASSERT_TRUE(h->found()) << h->error()->text;
        EXPECT_EQ(net.pool[h->found()->instance].region, "us");
        EXPECT_EQ(h->tries(), 1);
        EXPECT_TRUE(isMatchCode(h->found()->code));
    }
}

TEST(poolHosting, aForcedRegionIsTheOnlyOneAsked) {
    fakePool net(twoRegions);
    for (std::size_t i = 4; i < 8; ++i) net.instances[i].oneWay = 1ms;  // us is nearer
    for (std::size_t i = 0; i < 4; ++i) net.relayOf(i).fillAllSessions();
    auto h = net.host("eu");
    ASSERT_TRUE(h->error());
    EXPECT_EQ(h->error()->kind, errorKind::poolFull);
    EXPECT_EQ(h->error()->text, "region eu of the pool is full: all 4 instances answered MAXCN; try again later");
    for (const auto& d : net.sent) EXPECT_EQ(net.pool[0].host, d.to.ipText()) << d.bytes;
}

TEST(poolHosting, spillsOverFullInstancesOneRequestAtATime) {
    fakePool net(twoRegions);
    for (std::size_t i = 4; i < 8; ++i) net.instances[i].oneWay = 50ms;  // eu nearer
    for (std::size_t i : {0, 1, 3}) net.relayOf(i).fillAllSessions();
    auto h = net.host();
    ASSERT_TRUE(h->found());
    EXPECT_EQ(h->found()->instance, 2u);
    EXPECT_EQ(h->refused() + 1, h->tries());
    // Each request went out only once the one before was answered.
    auto asked = hostRequests(net);
    ASSERT_EQ(asked.size(), static_cast<std::size_t>(h->tries()));
    EXPECT_EQ(asked.back(), 2u);
    for (std::size_t i = 0; i + 1 < asked.size(); ++i) EXPECT_NE(asked[i], 2u);
}

TEST(poolHosting, spillsIntoTheNextNearestRegionAndNamesTheCountsWhenAllIsFull) {
    fakePool net(twoRegions + std::string{"ap 10.0.3.1 7000\n"});
    for (std::size_t i = 0; i < 4; ++i) net.instances[i].oneWay = 5ms;
    for (std::size_t i = 4; i < 8; ++i) net.instances[i].oneWay = 30ms;
    net.instances[8].oneWay = 80ms;
    for (std::size_t i = 0; i < 8; ++i) net.relayOf(i).fillAllSessions();
    auto spilled = net.host();
    ASSERT_TRUE(spilled->found());
    EXPECT_EQ(spilled->found()->instance, 8u);
    auto asked = hostRequests(net);
    ASSERT_EQ(asked.size(), 9u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_LT(asked[i], 4u) << "eu, the nearest, first";
    for (std::size_t i = 4; i < 8; ++i) EXPECT_GE(asked[i], 4u) << "then us";

    net.relayOf(8).fillAllSessions();
    auto full = net.host();
    ASSERT_TRUE(full->error());
    EXPECT_EQ(full->error()->kind, errorKind::poolFull);
    EXPECT_EQ(full->error()->text, "the pool is full: all 9 instances answered MAXCN; try again later");
}

// Instances marked drain keep their numbers, but nothing of a hosting goes
// to them: not a ping, not a host request, even when the rest is full.
TEST(poolHosting, drainedInstancesAreNeverPingedNorAsked) {
    constexpr const char* map =
        "eu 10.0.1.1 7000-7001\n"        // 0-1
        "eu 10.0.1.2 7000-7001 drain\n"  // 2-3
        "us 10.0.2.1 7000 drain\n"       // 4, the nearest
        "us 10.0.2.2 7000\n";            // 5
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE(seed);
        for (bool restFull : {false, true}) {
            SCOPED_TRACE(restFull ? "the rest full" : "room");
            fakePool net(map);
            net.instances[4].oneWay = 1ms;
            if (restFull) {
                for (std::size_t i : {0, 1, 5}) net.relayOf(i).fillAllSessions();
            }
            auto h = net.host("", 20s, seed);
            ASSERT_TRUE(h->finished());
            if (restFull) {
                ASSERT_TRUE(h->error());
                EXPECT_EQ(h->error()->text, "the pool is full: all 3 instances answered MAXCN; try again later");
            } else {
                ASSERT_TRUE(h->found()) << h->error()->text;
                EXPECT_FALSE(net.pool[h->found()->instance].draining);
            }
            for (const auto& d : net.sent) {
                for (std::size_t drained : {2, 3, 4}) EXPECT_FALSE(sameEndpoint(d.to, net.addressOf(drained))) << d.bytes;
            }
        }
    }
}

TEST(poolHosting, everyCandidateDrainingFailsAtOnceSayingSo) {
    struct {
        const char* map;
        std::string region;
        std::string error;
    } cases[] = {
        {"eu 10.0.1.1 7000-7001 drain\nus 10.0.2.1 7000 drain\n", "",
         "every instance of the pool is draining (marked drain in the map); try again later"},
        {"eu 10.0.1.1 7000-7001 drain\nus 10.0.2.1 7000\n", "eu",
         "every instance of region eu of the pool is draining (marked drain in the map); try again later"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.map);
        fakePool net(c.map);
        auto started = net.clock.monotonicNow();
        auto h = net.host(c.region);
        ASSERT_TRUE(h->error());
        EXPECT_EQ(h->error()->kind, errorKind::poolFull);
        EXPECT_EQ(h->error()->text, c.error);
        EXPECT_TRUE(net.sent.empty());
        EXPECT_EQ(net.clock.monotonicNow(), started);
    }
}

TEST(poolHosting, aSilentInstanceIsPassedOverAndLaterHostingsTryItLast) {
    // For every order the random source gives, the dead instance costs one
    // hosting a timeout at most, and the next hosting none.
    int paidTimeout = 0;
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        fakePool net("eu 10.0.1.1 7000-7001\n");
        net.instances[0].up = false;
        auto first = net.host("", 20s, seed);
        ASSERT_TRUE(first->found());
        EXPECT_EQ(first->found()->instance, 1u);
        paidTimeout += first->silent();
        if (first->silent() == 0) continue;
        EXPECT_TRUE(net.pool.health().silent(0, net.clock.monotonicNow()));
        net.sent.clear();
        auto second = net.host("", 20s, seed + 100);
        ASSERT_TRUE(second->found());
        EXPECT_EQ(second->silent(), 0);
        EXPECT_EQ(hostRequests(net), std::vector<std::size_t>{1});
        // Forgotten after a while: tried in any order again.
        net.clock.advance(poolHosting::silenceMemory);
        EXPECT_FALSE(net.pool.health().silent(0, net.clock.monotonicNow()));
    }
    EXPECT_GT(paidTimeout, 0) << "no seed tried the dead instance first";
}

TEST(poolHosting, noInstanceAnsweringEndsWithTheCounts) {
    fakePool net(twoRegions);
    for (auto& i : net.instances) i.up = false;
    auto started = net.clock.monotonicNow();
    auto h = net.host();
    ASSERT_TRUE(h->error());
    EXPECT_EQ(h->error()->kind, errorKind::noInstanceAnswered);
    EXPECT_EQ(h->error()->text,
              "no instance of the pool issued a code: 0 instances answered MAXCN and 8 instances did not answer; "
              "no instance of the pool answered anything: outgoing UDP to the pool's ports may be blocked");
    // No region answered a ping: a second each, after the second of pinging.
    EXPECT_EQ(net.clock.monotonicNow() - started, poolHosting::measureLimit + 8 * poolHosting::unmeasuredAttempt);
}

TEST(poolHosting, theTotalLimitEndsAHostingThatCannotFinish) {
    fakePool net("eu 10.0.1.1 7000-7019\n");
    for (std::size_t i = 0; i < 20; ++i) {
        if (i % 2 == 0) net.instances[i].hostReplyExtra = 10s;  // answers pings, never host in time
        else net.relayOf(i).fillAllSessions();
    }
    // The region is measured: 250 ms per silent instance.
    auto started = net.clock.monotonicNow();
    auto h = net.host("", 2s);
    ASSERT_TRUE(h->error());
    EXPECT_EQ(h->error()->kind, h->refused() > 0 ? errorKind::poolFull : errorKind::noInstanceAnswered);
    EXPECT_GT(h->silent(), 0);
    EXPECT_NE(h->error()->text.find("within 2 s"), std::string::npos) << h->error()->text;
    EXPECT_EQ(net.clock.monotonicNow() - started, 2s);
    EXPECT_LT(h->tries(), 20);
}

TEST(poolHosting, aLateCodeFromAnInstancePassedOverIsTakenAndCountsNoSilence) {
    // Find an order that asks the slow instance first.
    for (std::uint64_t seed = 1; seed <= 50; ++seed) {
        fakePool net("eu 10.0.1.1 7000-7001\n");
        net.instances[0].hostReplyExtra = 400ms;  // its code comes after the 250 ms wait
        net.instances[1].hostReplyExtra = 200ms;  // ... and before this one's
        auto h = net.host("", 20s, seed);
        if (hostRequests(net).front() != 0) continue;
        ASSERT_TRUE(h->found());
        EXPECT_EQ(h->found()->instance, 0u);
        EXPECT_TRUE(sameEndpoint(h->found()->server, net.addressOf(0)));
        EXPECT_EQ(h->silent(), 0);
        EXPECT_EQ(h->tries(), 2);
        EXPECT_FALSE(net.pool.health().silent(0, net.clock.monotonicNow()));
        // The code asked of instance 1 lapses unused: as instance 0's did
        // when late codes were dropped, one slot for a slow answer.
        EXPECT_EQ(net.sessionsOpened(), 2);
        return;
    }
    FAIL() << "no seed asked the slow instance first";
}

// Anyone who knows an instance's address can send MAXCN from it. The real
// code still comes, and is the one used: no session is left unused.
TEST(poolHosting, aForgedMaxcnBeforeTheRealCodeMovesNothing) {
    struct {
        const char* name;
        std::vector<std::size_t> reallyFull;
        milliseconds hostReplyExtra;  // the real answer's delay beyond the round trip
    } cases[] = {
        {"before each code", {}, 0ms},
        {"before each code, two instances really full", {0, 1}, 0ms},
        {"before a code that takes most of the wait", {}, 200ms},
    };
    for (const auto& c : cases) {
        for (std::uint64_t seed = 1; seed <= 4; ++seed) {
            SCOPED_TRACE(std::string{c.name} + ", seed " + std::to_string(seed));
            fakePool net("eu 10.0.1.1 7000-7003\n");
            for (auto i : c.reallyFull) net.relayOf(i).fillAllSessions();
            for (auto& i : net.instances) i.hostReplyExtra = c.hostReplyExtra;
            int filled = net.sessionsOpened();
            net.onSend = [&net](const datagramOnWire& d) {
                if (d.bytes == hostWord) net.forge(d.to, "MAXCN:8");
            };
            auto started = net.clock.monotonicNow();
            auto h = net.host("", 20s, seed);
            ASSERT_TRUE(h->found()) << h->error()->text;
            std::size_t asked = 0;
            for (auto i : hostRequests(net)) asked += std::count(c.reallyFull.begin(), c.reallyFull.end(), i);
            EXPECT_EQ(h->refused(), static_cast<int>(asked));
            EXPECT_EQ(h->silent(), 0);
            EXPECT_EQ(h->tries(), h->refused() + 1);
            EXPECT_EQ(net.sessionsOpened() - filled, 1);
            if (seed == 1) {
                std::cout << "[ measured ] pool of 4, forged MAXCN " << c.name << ": hosted after "
                          << std::chrono::duration_cast<milliseconds>(net.clock.monotonicNow() - started).count()
                          << " ms\n";
            }
        }
    }
}

// Pongs with guessed tokens (the old predictable ones among them) from the
// far region's addresses, and real tokens echoed from the wrong address:
// the near region still wins, and no far instance is asked or marked.
TEST(poolHosting, forgedPongsDoNotSteerTheRegion) {
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(seed);
        fakePool net(twoRegions);
        for (std::size_t i = 0; i < 4; ++i) net.instances[i].oneWay = 5ms;   // eu near
        for (std::size_t i = 4; i < 8; ++i) net.instances[i].oneWay = 40ms;  // us far
        net.onSend = [&net](const datagramOnWire& d) {
            if (!d.bytes.starts_with("RPING ")) return;
            std::size_t to = 0;
            while (to < 8 && !sameEndpoint(net.addressOf(to), d.to)) ++to;
            if (to < 4) return;
            for (std::string token : {"qp" + std::to_string(to), std::string{"qp"}, std::string{"qp0000000000000000"}}) {
                net.forge(net.addressOf(to), "RPONG " + token);
            }
            // Another instance of the same region echoes the real token.
            net.forge(net.addressOf(4 + (to - 3) % 4), "RPONG " + d.bytes.substr(6));
        };
        auto started = net.clock.monotonicNow();
        auto h = net.host("", 20s, seed);
        ASSERT_TRUE(h->found()) << h->error()->text;
        EXPECT_EQ(net.pool[h->found()->instance].region, "eu");
        EXPECT_EQ(h->tries(), 1);
        for (auto i : hostRequests(net)) EXPECT_LT(i, 4u);
        for (std::size_t i = 4; i < 8; ++i) EXPECT_FALSE(net.pool.health().silent(i, net.clock.monotonicNow())) << i;
        EXPECT_EQ(net.sessionsOpened(), 1);
        if (seed == 1) {
            std::cout << "[ measured ] pool of 2 regions, forged pongs for the far one: hosted after "
                      << std::chrono::duration_cast<milliseconds>(net.clock.monotonicNow() - started).count()
                      << " ms\n";
        }
    }
}

// A pool as docs/scaling.md plans it, or smaller: three regions 20, 120 and
// 300 ms away, the nearest (or the two nearest) full. Each region may spend
// only its share of the limit, so the hosting reaches a region with room
// whatever the size of those before it.
TEST(poolHosting, aFullRegionSpillsIntoTheNextWithinTheLimitAtAnySize) {
    struct {
        std::size_t eu, us, ap;  // instances per region, nearest first
        int fullRegions;
        const char* landsIn;
    } cases[] = {
        {9, 9, 8, 1, "us"},
        {226, 225, 225, 1, "us"},
        {6000, 5000, 5000, 1, "us"},
        {6000, 5000, 5000, 2, "ap"},
    };
    for (const auto& c : cases) {
        std::string map;
        std::size_t next = 0;
        // Hosts of up to 1,000 ports each, as the plan's hosts.
        auto addRegion = [&](const char* name, std::size_t count, int network) {
            for (std::size_t at = 0, host = 1; at < count; at += 1000, ++host) {
                std::size_t ports = std::min<std::size_t>(1000, count - at);
                map += std::string{name} + " 10." + std::to_string(network) + "." + std::to_string(host) + ".1 7000-" +
                       std::to_string(7000 + ports - 1) + "\n";
            }
            next += count;
        };
        addRegion("eu", c.eu, 1);
        addRegion("us", c.us, 2);
        addRegion("ap", c.ap, 3);
        for (std::uint64_t seed = 1; seed <= 2; ++seed) {
            SCOPED_TRACE(std::to_string(next) + " instances, " + std::to_string(c.fullRegions) + " full, seed " +
                         std::to_string(seed));
            fakePool net(map);
            for (std::size_t i = 0; i < net.pool.size(); ++i) {
                const auto& region = net.pool[i].region;
                net.instances[i].oneWay = region == "eu" ? 10ms : region == "us" ? 60ms : 150ms;
                net.instances[i].refuses = region == "eu" || (c.fullRegions == 2 && region == "us");
            }
            auto h = net.host("", 20s, seed);
            ASSERT_TRUE(h->found()) << h->error()->text;
            EXPECT_EQ(net.pool[h->found()->instance].region, c.landsIn);
            EXPECT_LE(net.elapsed(), 20s);
            EXPECT_EQ(h->tries(), h->refused() + 1);
            // Region by region, nearest first; one request in its wait at a time.
            std::string order;
            std::optional<std::chrono::steady_clock::time_point> before;
            for (const auto& d : net.sent) {
                if (d.bytes != hostWord) continue;
                const auto& region = net.pool[net.instanceAt(d.to)].region;
                if (!order.ends_with(region)) order += (order.empty() ? "" : " ") + region;
                if (before) {
                    EXPECT_GE(d.at - *before, poolHosting::attemptFloor);
                }
                before = d.at;
            }
            EXPECT_EQ(order, c.fullRegions == 1 ? "eu us" : "eu us ap");
            if (seed == 1) {
                std::cout << "[ measured ] " << c.eu << "/" << c.us << "/" << c.ap << " instances at 20/120/300 ms, "
                          << c.fullRegions << " full: hosted in " << c.landsIn << " after " << net.elapsed().count()
                          << " ms (simulated), " << h->tries() << " tries\n";
            }
        }
    }
}

// The share: when a region begins, 1/k of what remains of the limit, k the
// regions not begun yet with it; the last region, and regions whose turn
// came, go on with what is left of theirs until the limit.
TEST(poolHosting, eachRegionAsksOnlyWithinItsShareAndLeftoversComeLast) {
    fakePool net("eu 10.0.1.1 7000-7199\n"  // 200, near, full
                 "us 10.0.2.1 7000-7001\n"  // 2, full
                 "ap 10.0.3.1 7000-7199\n");  // 200, far, full
    for (std::size_t i = 0; i < net.pool.size(); ++i) {
        net.instances[i].refuses = true;
        net.instances[i].oneWay = i < 200 ? 10ms : i < 202 ? 60ms : 150ms;
    }
    auto h = net.host("", 20s);
    ASSERT_TRUE(h->error());
    EXPECT_EQ(h->error()->kind, errorKind::poolFull);
    EXPECT_EQ(net.elapsed(), 20s);
    EXPECT_NE(h->error()->text.find("within 20 s"), std::string::npos) << h->error()->text;

    std::vector<std::pair<std::string, milliseconds>> asked;  // region, when
    for (const auto& d : net.sent) {
        if (d.bytes != hostWord) continue;
        asked.emplace_back(net.pool[net.instanceAt(d.to)].region,
                           std::chrono::duration_cast<milliseconds>(d.at - net.sent.front().at));
    }
    ASSERT_FALSE(asked.empty());
    // eu begins at its pong (20 ms): a third of the 19.98 s left.
    milliseconds euEnds = 20ms + (20s - 20ms) / 3;
    std::size_t i = 0;
    for (; i < asked.size() && asked[i].first == "eu"; ++i) EXPECT_LT(asked[i].second, euEnds);
    ASSERT_LT(i + 2, asked.size());
    EXPECT_EQ(asked[i].first, "us");
    EXPECT_EQ(asked[i + 1].first, "us");
    // us ran out before its half; ap, the last to begin, has all that is
    // left, and what is left of eu comes after it: none is ever due.
    for (i += 2; i < asked.size(); ++i) EXPECT_EQ(asked[i].first, "ap") << asked[i].second.count() << " ms";

    // Only eu and us: us is last, and eu's leftovers follow it until the limit.
    fakePool two("eu 10.0.1.1 7000-7199\n"
                 "us 10.0.2.1 7000-7001\n");
    for (std::size_t j = 0; j < two.pool.size(); ++j) {
        two.instances[j].refuses = true;
        two.instances[j].oneWay = j < 200 ? 10ms : 60ms;
    }
    auto h2 = two.host("", 20s);
    ASSERT_TRUE(h2->error());
    std::string order;
    for (auto j : hostRequests(two)) {
        std::string region = two.pool[j].region;
        if (!order.ends_with(region)) order += (order.empty() ? "" : " ") + region;
    }
    EXPECT_EQ(order, "eu us eu");
    EXPECT_EQ(two.elapsed(), 20s);
}

// A forced region is the only one, and has the whole limit: no share.
TEST(poolHosting, aForcedFullRegionUsesTheWholeLimit) {
    fakePool net("eu 10.0.1.1 7000-7999\n"
                 "us 10.0.2.1 7000-7009\n");
    for (std::size_t i = 0; i < net.pool.size(); ++i) net.instances[i].refuses = i < 1000;
    auto h = net.host("eu", 20s);
    ASSERT_TRUE(h->error());
    EXPECT_EQ(h->error()->kind, errorKind::poolFull);
    EXPECT_EQ(h->error()->text.rfind("no instance of region eu of the pool issued a code within 20 s: ", 0), 0u)
        << h->error()->text;
    EXPECT_EQ(net.elapsed(), 20s);
    auto asked = hostRequests(net);
    EXPECT_GE(asked.size(), 70u);  // 20 s of 250 ms waits, less the ping
    for (auto i : asked) EXPECT_LT(i, 1000u);
}

// A name that does not resolve is named in the failure; a resolver error
// about the map itself ends the hosting at once, nothing sent.
TEST(poolHosting, resolverFailuresAreNamed) {
    fakePool net(twoRegions);
    for (std::size_t i = 0; i < 4; ++i) {
        net.unresolvable[i] = failure{"relay9.example.net does not resolve: Name or service not known",
                                      errorKind::nameResolution};
    }
    for (std::size_t i = 4; i < 8; ++i) net.instances[i].up = false;
    auto h = net.host();
    ASSERT_TRUE(h->error());
    EXPECT_EQ(h->error()->kind, errorKind::noInstanceAnswered);
    EXPECT_EQ(h->error()->text.rfind("no instance of the pool issued a code: 0 instances answered MAXCN and 8 instances "
                                     "did not answer (relay9.example.net does not resolve: Name or service not known)",
                                     0),
              0u)
        << h->error()->text;
    for (auto i : hostRequests(net)) EXPECT_GE(i, 4u);

    fakePool bad(twoRegions);
    failure duplicate{"pool map line 2: 10.0.2.1:7000 resolves to the address of instance 0 (line 1)",
                      errorKind::badPoolMap};
    bad.unresolvable[5] = duplicate;
    auto stopped = bad.host();
    ASSERT_TRUE(stopped->error());
    EXPECT_EQ(stopped->error()->text, duplicate.text);
    EXPECT_EQ(stopped->error()->kind, errorKind::badPoolMap);
    EXPECT_EQ(stopped->tries(), 0);
    EXPECT_LT(bad.elapsed(), poolHosting::measureLimit);
}

// Nothing at all back from any instance, while datagrams went out: the
// hint while it lasts and in the failure. An answer of any kind, even
// MAXCN or a pong alone, shows UDP gets through.
TEST(poolHosting, totalSilenceSaysUdpMayBeBlocked) {
    struct {
        const char* name;
        std::function<void(fakePool&)> arrange;
        bool hinted;
    } cases[] = {
        {"all down", [](fakePool& n) { for (auto& i : n.instances) i.up = false; }, true},
        {"all full", [](fakePool& n) { for (auto& i : n.instances) i.refuses = true; }, false},
        {"pongs only",
         [](fakePool& n) { for (auto& i : n.instances) i.hostReplyExtra = 30s; }, false},
        {"no name resolves",
         [](fakePool& n) {
             for (std::size_t i = 0; i < n.pool.size(); ++i)
                 n.unresolvable[i] = failure{"relay.example does not resolve: no", errorKind::nameResolution};
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakePool net(twoRegions);
        c.arrange(net);
        auto h = net.host("", 20s);
        ASSERT_TRUE(h->error());
        EXPECT_EQ(h->error()->text.ends_with(poolHosting::blockedHint), c.hinted) << h->error()->text;
        EXPECT_EQ(net.heardNothingAt.has_value(), c.hinted);
        if (net.heardNothingAt) {
            EXPECT_LE(*net.heardNothingAt - net.sent.front().at, poolHosting::blockedHintAfter + 1s);
        }
    }
}

// Every RPING carries its own 64 random bits; none repeats across hostings.
TEST(poolHosting, probeTokensAreRandom) {
    fakePool net(twoRegions);
    std::set<std::string> tokens;
    int pings = 0;
    for (std::uint64_t seed : {1, 1, 2}) {
        (void)net.host("", 20s, seed);
        for (const auto& d : net.sent) {
            if (!d.bytes.starts_with("RPING ")) continue;
            ++pings;
            std::string token = d.bytes.substr(6);
            EXPECT_TRUE(token.starts_with("qp")) << token;
            EXPECT_EQ(token.size(), 2u + 16) << token;
            tokens.insert(token);
        }
        net.sent.clear();
    }
    EXPECT_EQ(tokens.size(), static_cast<std::size_t>(pings));
}

}  // namespace
}  // namespace quon::client
