// Two quon-peer instances, each behind its own NAT router, meet through
// quon-relay on a simulated public network, all inside network namespaces
// that the lab (natLab.h) builds and removes. Loss comes from nftables in
// natA's forward hook (numgen random), so that both the relay path and the
// direct path lose the same share each way.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <tuple>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client/frame.h"
#include "client/keyExchange.h"
#include "client/tests/nat/labSockets.h"
#include "client/tests/nat/natLab.h"
#include "tests/support/serverProcess.h"

namespace quon::client {
namespace {

using namespace std::chrono_literals;
using quon::testing::childProcess;
using quon::testing::peerBinary;
using quon::testing::runningServer;

class natTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the NAT test builds network namespaces and needs root";
        if (!haveTool("ip", "-V")) GTEST_SKIP() << "the NAT test needs the ip command (Debian package iproute2)";
        if (!haveTool("nft", "--version")) GTEST_SKIP() << "the NAT test needs nft (Debian package nftables)";
        removeStaleNamespaces();
    }

    std::unique_ptr<childProcess> start(const natLab& inLab, const std::string& role, std::vector<std::string> args) {
        auto argv = inLab.in(role);
        argv.push_back(peerBinary());
        argv.insert(argv.end(), args.begin(), args.end());
        auto child = childProcess::start(argv);
        EXPECT_TRUE(child.ok()) << child.error().text;
        return child.ok() ? std::move(child.value()) : nullptr;
    }

    static std::string codeFrom(const childProcess& peer) { return quon::client::codeFrom(peer.errors()); }

    // The lab (the one built before, if asked and there is one), a fresh
    // server in it and a host behind one NAT; with `reliable`, the host and
    // the guest send their lines as reliable messages.
    void startHost(natKind kind, bool reuseLab = false, bool reliable = false) {
        guest.reset();
        host.reset();
        relay.reset();
        if (!reuseLab || !lab) {
            lab.reset();
            lab.emplace(kind);
        }
        ASSERT_FALSE(lab->setupError()) << lab->setupError()->text;
        auto started = runningServer::start({.prefix = lab->in("srv")});
        ASSERT_TRUE(started.ok()) << started.error().text;
        relay = std::move(started.value());
        std::vector<std::string> args{"host", server(), "--linger", "1"};
        if (reliable) args.push_back("--reliable");
        host = start(*lab, "peerA", args);
        ASSERT_TRUE(host);
        ASSERT_TRUE(host->waitForError("waiting for a partner", 15s)) << host->errors();
    }

    // A guest that joins from behind the other NAT, asking for a direct path or not.
    void startGuest(bool direct, bool reliable = false) {
        std::vector<std::string> args{"join", server(), codeFrom(*host), "--linger", "1"};
        if (direct) args.push_back("--direct");
        if (reliable) args.push_back("--reliable");
        guest = start(*lab, "peerB", args);
        ASSERT_TRUE(guest);
    }

    void startPair(natKind kind, bool direct = true, bool reliable = false) {
        ASSERT_NO_FATAL_FAILURE(startHost(kind, false, reliable));
        ASSERT_NO_FATAL_FAILURE(startGuest(direct, reliable));
    }

    // Sends a line each way and expects both to arrive.
    void exchange(const std::string& fromHost, const std::string& fromGuest) {
        ASSERT_TRUE(host->write(fromHost + "\n"));
        ASSERT_TRUE(guest->write(fromGuest + "\n"));
        EXPECT_TRUE(guest->waitForOutput(fromHost + "\n", 10s)) << guest->errors();
        EXPECT_TRUE(host->waitForOutput(fromGuest + "\n", 10s)) << host->errors();
    }

    void expectBothEndCleanly() {
        host->closeInput();
        guest->closeInput();
        EXPECT_EQ(host->waitExit(10s), 0) << host->errors();
        EXPECT_EQ(guest->waitExit(10s), 0) << guest->errors();
    }

    std::string server() const { return std::string{serverIp} + ":" + std::to_string(relay->port); }

    // Runs a command inside one of the lab's namespaces.
    void inLab(const std::string& role, std::vector<std::string> argv) {
        auto full = lab->in(role);
        full.insert(full.end(), argv.begin(), argv.end());
        auto r = run(full);
        ASSERT_TRUE(r.ok()) << r.error().text;
    }

    // Declared in this order so that the peers and the server go before their lab.
    std::optional<natLab> lab;
    std::unique_ptr<runningServer> relay;
    std::unique_ptr<childProcess> host, guest;
};

TEST_F(natTest, portPreservingNatsGoDirectAndOutliveTheServer) {
    ASSERT_NO_FATAL_FAILURE(startPair(natKind::portRestricted));

    // Each sees the other's NAT, not the other's inside address.
    EXPECT_TRUE(host->waitForError("switched to the direct path to 203.0.113.3:", 20s)) << host->errors();
    EXPECT_TRUE(guest->waitForError("switched to the direct path to 203.0.113.2:", 20s)) << guest->errors();

    relay->stop();
    exchange("direct from A", "direct from B");
    // Longer than the 20 s after which a peer that hears nothing gives up:
    // the direct keep-alives alone keep both ends going.
    EXPECT_FALSE(host->waitForError("quon-peer:", 25s)) << host->errors();
    EXPECT_FALSE(guest->waitForError("quon-peer:", 1s)) << guest->errors();
    exchange("still direct from A", "still direct from B");
    expectBothEndCleanly();
}

TEST_F(natTest, portRandomisingNatsFallBackToTheRelay) {
    ASSERT_NO_FATAL_FAILURE(startPair(natKind::symmetric));

    EXPECT_TRUE(host->waitForError("staying on the relay", 20s)) << host->errors();
    EXPECT_TRUE(guest->waitForError("staying on the relay", 20s)) << guest->errors();
    EXPECT_EQ(host->errors().find("switched to the direct path"), std::string::npos) << host->errors();
    EXPECT_EQ(guest->errors().find("switched to the direct path"), std::string::npos) << guest->errors();

    exchange("relayed from A", "relayed from B");
    expectBothEndCleanly();
}

// Reads the child's standard error until `of` shows up `n` times; false at the limit.
bool waitForNth(childProcess& p, std::string_view of, std::size_t n, std::chrono::milliseconds limit) {
    auto giveUpAt = std::chrono::steady_clock::now() + limit;
    while (occurrences(p.errors(), of) < n) {
        if (std::chrono::steady_clock::now() >= giveUpAt) return false;
        (void)p.waitForError("\n\n\n", 50ms);  // never written: just reads for 50 ms
    }
    return true;
}

// Lines sent as reliable messages: what the dead direct path swallowed is
// sent again on the relay, and each side's output is the other's input.
TEST_F(natTest, brokenDirectPathFallsBackAtOnceLosesNoLineAndRecovers) {
    ASSERT_NO_FATAL_FAILURE(startPair(natKind::portRestricted, true, true));
    ASSERT_TRUE(host->waitForError("switched to the direct path", 20s)) << host->errors();
    ASSERT_TRUE(guest->waitForError("switched to the direct path", 20s)) << guest->errors();
    exchange("direct from A", "direct from B");

    // Between the two NATs only: the relay path stays open.
    inLab("natA", {"nft", "add", "table", "ip", "cut"});
    inLab("natA", {"nft", "add", "chain", "ip", "cut", "block", "{ type filter hook forward priority -10 ; }"});
    inLab("natA", {"nft", "add", "rule", "ip", "cut", "block", "ip", "saddr", "203.0.113.3", "drop"});
    inLab("natA", {"nft", "add", "rule", "ip", "cut", "block", "ip", "daddr", "203.0.113.3", "drop"});
    auto brokeAt = std::chrono::steady_clock::now();

    // A line each way every 200 ms through the break and the fallback.
    std::string fromA, fromB;
    std::optional<std::chrono::steady_clock::duration> hostBack, guestBack;
    for (int i = 0; i < 35; ++i) {
        std::string a = "A" + std::to_string(i) + "\n", b = "B" + std::to_string(i) + "\n";
        ASSERT_TRUE(host->write(a));
        ASSERT_TRUE(guest->write(b));
        fromA += a;
        fromB += b;
        (void)host->waitForError("\n\n\n", 100ms);
        (void)guest->waitForError("\n\n\n", 100ms);
        auto now = std::chrono::steady_clock::now() - brokeAt;
        if (!hostBack && host->errors().find("back on the relay") != std::string::npos) hostBack = now;
        if (!guestBack && guest->errors().find("back on the relay") != std::string::npos) guestBack = now;
    }
    ASSERT_TRUE(hostBack && guestBack) << host->errors() << guest->errors();
    EXPECT_LE(*hostBack, 4s + 300ms) << host->errors();  // one polling step of slack
    EXPECT_LE(*guestBack, 4s + 300ms) << guest->errors();
    std::cerr << "fell back after " << std::chrono::duration_cast<std::chrono::milliseconds>(*hostBack).count()
              << " ms (host), " << std::chrono::duration_cast<std::chrono::milliseconds>(*guestBack).count()
              << " ms (guest)\n";
    // Every line, once and in order, whichever path carried it.
    (void)guest->waitForOutput("A34\n", 10s);
    (void)host->waitForOutput("B34\n", 10s);
    EXPECT_EQ(guest->output(), "direct from A\n" + fromA);
    EXPECT_EQ(host->output(), "direct from B\n" + fromB);

    inLab("natA", {"nft", "delete", "table", "ip", "cut"});
    auto healedAt = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitForNth(*host, "switched to the direct path", 2, 40s)) << host->errors();
    std::cerr << "direct again after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - healedAt)
                     .count()
              << " ms\n";
    EXPECT_TRUE(waitForNth(*guest, "switched to the direct path", 2, 5s)) << guest->errors();
    exchange("direct again from A", "direct again from B");
    // Nothing was lost, so both end with status 0 without --lossy.
    expectBothEndCleanly();
    EXPECT_NE(host->errors().find(" 0 lost"), std::string::npos) << host->errors();
}

TEST_F(natTest, aThirdHostWithTheServersCodeReadsNothingAndInjectsNothing) {
    ASSERT_NO_FATAL_FAILURE(startPair(natKind::portRestricted));
    ASSERT_TRUE(host->waitForError("switched to the direct path", 20s)) << host->errors();
    ASSERT_TRUE(guest->waitForError("connected to the partner", 20s)) << guest->errors();
    std::string code = codeFrom(*host);
    std::string relayPart = code.substr(0, 6);

    // The six characters alone are refused before anything is sent.
    auto bare = start(*lab, "srv", {"join", server(), relayPart, "--direct"});
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->waitExit(10s), 2) << bare->errors();

    // With a made-up secret it becomes the server's guest, and the host's
    // relayed frames reach it: sealed, they give it nothing, and what it
    // sends the host drops.
    std::string guessed = relayPart + "-" + (code.substr(7) == "ACDEFGHJ" ? "ACDEFGHK" : "ACDEFGHJ");
    auto intruder = start(*lab, "srv", {"join", server(), guessed, "--direct"});
    ASSERT_TRUE(intruder);
    ASSERT_TRUE(intruder->write("injected line\n"));
    exchange("for B only", "for A only");
    EXPECT_EQ(intruder->waitExit(20s), 1) << intruder->errors();
    EXPECT_EQ(intruder->output(), "") << intruder->output();
    EXPECT_EQ(intruder->errors().find("connected"), std::string::npos) << intruder->errors();
    exchange("still for B only", "still for A only");
    EXPECT_EQ(host->output().find("injected"), std::string::npos) << host->output();
    EXPECT_EQ(guest->output().find("injected"), std::string::npos) << guest->output();
    expectBothEndCleanly();
}

// The number in the tool's "N key exchanges failed", or 0 without that line.
int failedExchangesIn(const std::string& errors) {
    auto at = errors.find(" key exchanges failed");
    if (at == std::string::npos) return 0;
    auto start = errors.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return std::stoi(errors.substr(start, at - start));
}

// The number in the tool's "dropped N datagrams that failed authentication", or 0.
int droppedIn(const std::string& errors) {
    auto at = errors.find("dropped ");
    if (at == std::string::npos) return 0;
    return std::stoi(errors.substr(at + 8));
}

// A third party with the six characters joins first and sends a fresh,
// well-formed offer about every millisecond, each one a guess at the secret;
// the real guest joins 0.5 s into it and becomes the server's guest, so the
// answers to the third party's offers reach it. A burst that stays under the
// host's bound cannot keep the pair apart: the guest ignores answers to
// offers it did not make, and the host keeps the real run. A flood that goes
// on passes the bound and ends the hosting loudly, as documented, within
// about 14 s; the real guest is never told its code is wrong.
TEST_F(natTest, aThirdPartyFloodingOffersCannotFailTheRealGuestAndIsStoppedByTheBound) {
    struct {
        const char* name;
        int offers;  // about one a millisecond
        bool passesTheBound;
    } cases[] = {
        {"a burst of 2 s", 2000, false},
        {"a flood of up to 16 s", 16000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(startHost(natKind::portRestricted, true));
        std::string code = codeFrom(*host);
        std::string relayPart = code.substr(0, 6);
        std::string wrongSecret = code.substr(7) == "ACDEFGHJ" ? "ACDEFGHK" : "ACDEFGHJ";
        thirdParty attacker{lab->name("srv"), serverIp, static_cast<std::uint16_t>(relay->port)};
        ASSERT_TRUE(attacker.ok());
        ASSERT_TRUE(attacker.join(relayPart));

        auto began = std::chrono::steady_clock::now();
        std::optional<std::chrono::steady_clock::duration> hostEndedAfter;
        int answers = 0;
        std::string firstOffer;
        for (int i = 0; i < c.offers && !hostEndedAfter; ++i) {
            keyExchange guess{keyExchange::role::guest, wrongSecret, relayPart};
            attacker.send(encodeOffer(guess.offer()));
            // Once the real guest is the server's guest, an offer the host
            // answered already is answered again at once, unpaced: to it.
            if (firstOffer.empty()) firstOffer = encodeOffer(guess.offer());
            if (guest && i % 100 == 0) attacker.send(firstOffer);
            for (const auto& d : attacker.receive(1ms)) answers += d.starts_with('!');
            if (!guest && std::chrono::steady_clock::now() - began >= 500ms) {
                ASSERT_NO_FATAL_FAILURE(startGuest(false));
            }
            if (i % 64 == 0 && host->waitExit(0ms)) hostEndedAfter = std::chrono::steady_clock::now() - began;
        }
        // Answers went to the third party only while it was the server's guest.
        EXPECT_GE(answers, 1);
        ASSERT_TRUE(guest);

        bool connected = guest->waitForError("connected to the partner", hostEndedAfter ? 200ms : 15s);
        if (!c.passesTheBound || connected) {
            // A lucky resend of the real offer may take a paced slot before the bound.
            ASSERT_TRUE(connected) << guest->errors() << host->errors();
            ASSERT_TRUE(host->waitForError("connected to the partner", 5s)) << host->errors();
            exchange("despite the offers from A", "despite the offers from B");
            expectBothEndCleanly();
            EXPECT_LT(failedExchangesIn(host->errors()), 10) << host->errors();
        } else {
            if (!hostEndedAfter) {
                ASSERT_TRUE(host->waitExit(15s)) << host->errors();
                hostEndedAfter = std::chrono::steady_clock::now() - began;
            }
            EXPECT_EQ(host->waitExit(1s), 1) << host->errors();
            EXPECT_NE(host->errors().find("someone may be guessing the code; host again for a new code"),
                      std::string::npos)
                << host->errors();
            EXPECT_EQ(failedExchangesIn(host->errors()), 10) << host->errors();
            EXPECT_LE(*hostEndedAfter, 15s);
            std::cerr << "the flood ended the hosting after "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(*hostEndedAfter).count() << " ms\n";
            // The guest hears no answer to its own offer: it times out, never "wrong code".
            EXPECT_EQ(guest->waitExit(15s), 1) << guest->errors();
            EXPECT_NE(guest->errors().find("did not answer"), std::string::npos) << guest->errors();
        }
        EXPECT_EQ(guest->errors().find("authentication failed"), std::string::npos) << guest->errors();
        EXPECT_EQ(guest->errors().find("check the code"), std::string::npos) << guest->errors();
        // ... though answers to the third party's offers did reach it, and were dropped.
        EXPECT_GE(droppedIn(guest->errors()), 1) << guest->errors();
    }
}

// The pair is connected on the relay alone when a third party starts to send
// `join CODE` once a second, each from a fresh port, so that the server takes
// every join and makes it the share code's guest. The pair moved its relay
// path to a code only the two know when the key was agreed: lines (reliable
// messages) flow both ways throughout, none is lost, both end cleanly.
TEST_F(natTest, aThirdPartyJoiningEverySecondCannotCutARelayOnlySession) {
    ASSERT_NO_FATAL_FAILURE(startPair(natKind::portRestricted, false, true));
    ASSERT_TRUE(guest->waitForError("connected to the partner", 20s)) << guest->errors();
    ASSERT_TRUE(host->waitForError("connected to the partner", 5s)) << host->errors();
    exchange("before from A", "before from B");
    std::string relayPart = codeFrom(*host).substr(0, 6);

    // 45 s, a line each way every 500 ms; the old recovery lost the path for
    // 30 s at the first join and again after each.
    using clock = std::chrono::steady_clock;
    std::vector<std::unique_ptr<thirdParty>> joiners;
    std::vector<std::string> fromA, fromB;
    std::size_t guestHad = 0, hostHad = 0;
    auto began = clock::now(), guestHeardAt = began, hostHeardAt = began;
    clock::duration longestAtGuest{}, longestAtHost{};
    auto gapsSoFar = [&] {
        auto now = clock::now();
        if (auto n = linesStartingWith(guest->output(), "L").size(); n > guestHad) {
            longestAtGuest = std::max(longestAtGuest, now - guestHeardAt);
            guestHeardAt = now;
            guestHad = n;
        }
        if (auto n = linesStartingWith(host->output(), "M").size(); n > hostHad) {
            longestAtHost = std::max(longestAtHost, now - hostHeardAt);
            hostHeardAt = now;
            hostHad = n;
        }
    };
    for (int i = 0; i < 90; ++i) {
        if (i % 2 == 0) {
            joiners.push_back(std::make_unique<thirdParty>(lab->name("srv"), serverIp,
                                                           static_cast<std::uint16_t>(relay->port)));
            ASSERT_TRUE(joiners.back()->ok());
            joiners.back()->send("join " + relayPart);
        }
        fromA.push_back("L" + std::to_string(i));
        fromB.push_back("M" + std::to_string(i));
        ASSERT_TRUE(host->write(fromA.back() + "\n")) << host->errors();
        ASSERT_TRUE(guest->write(fromB.back() + "\n")) << guest->errors();
        for (int step = 0; step < 5; ++step) {
            (void)guest->waitForError("\n\n\n", 50ms);  // never written: just reads
            (void)host->waitForError("\n\n\n", 50ms);
            gapsSoFar();
        }
    }
    (void)guest->waitForOutput(fromA.back() + "\n", 10s);
    (void)host->waitForOutput(fromB.back() + "\n", 10s);
    gapsSoFar();
    int taken = 0;
    for (auto& j : joiners)
        for (const auto& d : j->receive(1ms)) taken += d == "START";
    auto ms = [](clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::cerr << joiners.size() << " third-party joins, " << taken << " taken; lines delivered "
              << linesStartingWith(guest->output(), "L").size() << " of " << fromA.size() << " to the guest, "
              << linesStartingWith(host->output(), "M").size() << " of " << fromB.size()
              << " to the host; longest gap " << ms(longestAtGuest) << " ms at the guest, " << ms(longestAtHost)
              << " ms at the host\n";
    // The joins were real: the share code lived until the guest said that
    // the host's keep-alives through it no longer reached it (the third
    // party held it), and the host hosted again from there, tearing it down.
    EXPECT_GE(taken, 5);
    EXPECT_EQ(linesStartingWith(guest->output(), "L"), fromA) << guest->errors();
    EXPECT_EQ(linesStartingWith(host->output(), "M"), fromB) << host->errors();
    EXPECT_LE(longestAtGuest, 5s) << guest->errors();
    EXPECT_LE(longestAtHost, 5s) << host->errors();
    exchange("after from A", "after from B");
    expectBothEndCleanly();
    EXPECT_NE(guest->errors().find(" 0 lost"), std::string::npos) << guest->errors();
}

// Drops `percent` of the packets natA forwards, each way: on the relay path
// and on the direct path alike. 0 removes the rule.
void setLoss(natLab& lab, int percent) {
    auto nft = [&](std::vector<std::string> argv) {
        auto full = lab.in("natA");
        full.push_back("nft");
        full.insert(full.end(), argv.begin(), argv.end());
        return run(full);
    };
    (void)nft({"delete", "table", "ip", "loss"});
    if (percent == 0) return;
    for (auto argv : {std::vector<std::string>{"add", "table", "ip", "loss"},
                      {"add", "chain", "ip", "loss", "lossy", "{ type filter hook forward priority -20 ; }"},
                      {"add", "rule", "ip", "loss", "lossy", "numgen", "random", "mod", "100", "<",
                       std::to_string(percent), "drop"}}) {
        auto r = nft(argv);
        ASSERT_TRUE(r.ok()) << r.error().text;
    }
}

// The transport across loss, delay, reordering and both kinds of path.
// labPeer runs the same script each way: 200 reliable ordered messages 10 ms
// apart, among them messages of 100, 200 and 300 kB, and an unreliable
// sequenced message with each; it checks that every reliable one arrives
// exactly once, in order and whole, and that the sequenced ones never go
// backwards. natA's link is 20 ms each way, give or take 5: in order for
// the whole table, then reordered for its corners (which is what makes the
// sequenced channel drop older messages). The loss starts once the pair is
// connected (and direct, in the direct rows), so that the table measures the
// transport, not the rendezvous.
TEST_F(natTest, reliableMessagesArriveOnceInOrderAndWholeUnderLossDelayAndEitherPath) {
    if (!onPath("vde_switch") || !onPath("wirefilter")) {
        GTEST_SKIP() << "the lab's delay needs vde_switch and wirefilter (Debian packages vde-switch and "
                        "vde-wirefilter; scripts/setup.sh test installs them)";
    }
    struct {
        int loss;  // percent, each way
        bool direct;
        bool reorder = false;
    } cases[] = {
        {0, false},       {5, false},        {20, false},     {30, false},      // relay only, in order
        {0, true},        {5, true},         {20, true},      {30, true},       // direct, in order
        {0, false, true}, {30, false, true}, {0, true, true}, {30, true, true},  // reordered
    };
    std::optional<bool> wireReorders;  // in the lab built last
    auto labPeer = [&](const std::string& role, std::vector<std::string> args) {
        auto argv = lab->in(role);
        argv.push_back(QUON_LAB_PEER_BINARY);
        argv.insert(argv.end(), args.begin(), args.end());
        auto child = childProcess::start(argv);
        EXPECT_TRUE(child.ok()) << child.error().text;
        return child.ok() ? std::move(child.value()) : nullptr;
    };
    std::string table;
    auto tableBegan = std::chrono::steady_clock::now();
    for (const auto& c : cases) {
        std::string row = std::to_string(c.loss) + "% loss, " + (c.direct ? "direct" : "relay only") +
                          (c.reorder ? ", reordered" : "");
        SCOPED_TRACE(row);
        // A server of its own: a pair holds two of its slots for 30 s after it left.
        relay.reset();
        if (wireReorders != c.reorder) {
            lab.reset();
            lab.emplace(natKind::portRestricted, wireDelay{std::chrono::milliseconds(20), std::chrono::milliseconds(5),
                                                          c.reorder});
            ASSERT_FALSE(lab->setupError()) << lab->setupError()->text;
            wireReorders = c.reorder;
        }
        setLoss(*lab, 0);
        auto started = runningServer::start({.prefix = lab->in("srv")});
        ASSERT_TRUE(started.ok()) << started.error().text;
        relay = std::move(started.value());
        auto a = labPeer("peerA", {"host", server()});
        ASSERT_TRUE(a);
        ASSERT_TRUE(a->waitForError("waiting for a partner", 15s)) << a->errors();
        std::vector<std::string> joinArgs{"join", server(), codeFrom(*a)};
        if (c.direct) joinArgs.push_back("--direct");
        auto b = labPeer("peerB", joinArgs);
        ASSERT_TRUE(b);
        ASSERT_TRUE(b->waitForError("ready", 20s)) << b->errors();
        ASSERT_TRUE(a->waitForError("ready", 10s)) << a->errors();
        if (c.direct) {
            ASSERT_TRUE(b->waitForError("switched to the direct path", 20s)) << b->errors();
            ASSERT_TRUE(a->waitForError("switched to the direct path", 10s)) << a->errors();
        }
        ASSERT_NO_FATAL_FAILURE(setLoss(*lab, c.loss));
        auto rowBegan = std::chrono::steady_clock::now();
        ASSERT_TRUE(a->write("go\n"));
        ASSERT_TRUE(b->write("go\n"));
        auto aEnded = a->waitExit(100s), bEnded = b->waitExit(20s);
        (void)a->waitForOutput("\n", 1s);
        (void)b->waitForOutput("\n", 1s);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - rowBegan);
        EXPECT_EQ(aEnded, 0) << a->output() << a->errors() << lab->wireLogs();
        EXPECT_EQ(bEnded, 0) << b->output() << b->errors() << lab->wireLogs();
        if (c.direct) {
            // Either side may fall back for a while under loss; it went direct first.
            EXPECT_EQ(b->errors().find("no direct path"), std::string::npos) << b->errors();
        }
        // What each side's transport measured: the round trip and the loss.
        auto measured = [](const childProcess& p) {
            auto lines = linesStartingWith(p.errors(), "statistics: round trip");
            return lines.empty() ? std::string{"no statistics"} : lines.front().substr(12);
        };
        table += row + " (" + std::to_string(took.count()) + " ms):\n  A got: " + a->output() + "    A measured " +
                 measured(*a) + "\n  B got: " + b->output() + "    B measured " + measured(*b) + "\n";
    }
    setLoss(*lab, 0);
    std::cerr << table << "the table took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tableBegan)
                     .count()
              << " ms\n";
}

TEST_F(natTest, unresolvableServerNameIsAClearError) {
    // The server's namespace has no route beyond the lab's own segment, so
    // the lookup cannot leave the machine, whatever resolver is configured.
    lab.emplace(natKind::portRestricted);
    ASSERT_FALSE(lab->setupError()) << lab->setupError()->text;
    auto ping = start(*lab, "srv", {"ping", "no-such-relay.invalid:7000", "-c", "1"});
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->waitExit(30s), 1) << ping->errors();
    EXPECT_NE(ping->errors().find("cannot resolve no-such-relay.invalid"), std::string::npos) << ping->errors();
}

}  // namespace
}  // namespace quon::client
