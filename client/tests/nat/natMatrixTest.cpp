// The network lab (natLab.h) as a matrix of NAT kinds and a set of events on
// a running session: which pairs of NATs open a direct path, what a change
// of a router's public address or port, an outage of the direct path and a
// paused process cost, and what forged server replies (raw packets with the
// server's source address and port) and a reader of the server's event log
// can do to a connected pair. Each case builds its own lab and server, so
// ctest may run the cases in parallel; QUON_LAB_TRIES=N runs every pair of
// the matrix N times and prints a summary (direct k/N, median time).
//
// The behaviour asserted is what a session must do: after an address change
// data flows again within 2 s (plus a round trip) and no reliable line is
// lost; after an outage the direct path is back within 3 s; a process paused
// for 8 s resumes; no forgery makes the pair stop delivering, stay on a path
// that drops data, or show a code the server did not give.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "client/tests/nat/labSockets.h"
#include "client/tests/nat/natLab.h"
#include "tests/support/serverProcess.h"

namespace quon::client {
namespace {

using namespace std::chrono_literals;
using quon::testing::childProcess;
using quon::testing::peerBinary;
using quon::testing::runningServer;
using steady = std::chrono::steady_clock;

long long ms(steady::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

std::string shownGap(const std::optional<steady::duration>& d) { return d ? std::to_string(ms(*d)) + " ms" : "never"; }

// How often a side's path changed: "direct 2, fell back 1".
std::string pathStory(const std::string& errors) {
    return "direct " + std::to_string(occurrences(errors, "switched to the direct path")) + ", fell back " +
           std::to_string(occurrences(errors, "back on the relay"));
}

// One lab, its server and a pair of quon-peer processes in it.
class labPair {
public:
    explicit labPair(const labLayout& layout) { lab.emplace(layout); }

    // The lab and the server; false (with a failure recorded) when either did not start.
    void open() {
        ASSERT_FALSE(lab->setupError()) << lab->setupError()->text;
        auto started = runningServer::start({.prefix = lab->in("srv")});
        ASSERT_TRUE(started.ok()) << started.error().text;
        relay = std::move(started.value());
    }
    std::string server() const { return std::string{serverIp} + ":" + std::to_string(relay->port); }
    labEndpoint serverEndpoint() const { return {serverIp, static_cast<std::uint16_t>(relay->port)}; }

    std::unique_ptr<childProcess> start(const std::string& role, std::vector<std::string> args) {
        auto argv = lab->in(role);
        argv.push_back(peerBinary());
        argv.insert(argv.end(), args.begin(), args.end());
        auto child = childProcess::start(argv);
        EXPECT_TRUE(child.ok()) << child.error().text;
        return child.ok() ? std::move(child.value()) : nullptr;
    }
    void startHost(bool reliable) {
        std::vector<std::string> args{"host", server(), "--linger", "1"};
        if (reliable) args.push_back("--reliable");
        host = start("peerA", args);
        ASSERT_TRUE(host);
        ASSERT_TRUE(host->waitForError("waiting for a partner", 15s)) << host->errors();
        joinedAt = steady::now();
    }
    void startGuest(bool direct, bool reliable) {
        std::vector<std::string> args{"join", server(), codeFrom(host->errors()), "--linger", "1"};
        if (direct) args.push_back("--direct");
        if (reliable) args.push_back("--reliable");
        joinedAt = steady::now();
        guest = start("peerB", args);
        ASSERT_TRUE(guest);
    }
    // Both connected, and with `direct` both on the direct path.
    void connect(bool direct, bool reliable) {
        ASSERT_NO_FATAL_FAILURE(startHost(reliable));
        ASSERT_NO_FATAL_FAILURE(startGuest(direct, reliable));
        ASSERT_TRUE(guest->waitForError("connected to the partner", 20s)) << guest->errors();
        ASSERT_TRUE(host->waitForError("connected to the partner", 5s)) << host->errors();
        if (direct) {
            ASSERT_TRUE(guest->waitForError("switched to the direct path", 20s)) << guest->errors();
            ASSERT_TRUE(host->waitForError("switched to the direct path", 10s)) << host->errors();
        }
    }
    std::string both() const {
        return "\n--- host:\n" + (host ? host->errors() : "") + "--- guest:\n" + (guest ? guest->errors() : "");
    }

    // Declared in this order so that the peers and the server go before their lab.
    std::optional<natLab> lab;
    std::unique_ptr<runningServer> relay;
    std::unique_ptr<childProcess> host, guest;
    steady::time_point joinedAt;
};

// Numbered lines each way, one every `interval` from each side, and when
// each arrived: "H<n>" from the host, "G<n>" from the guest.
class lineStream {
public:
    struct direction {
        char tag;
        std::vector<steady::time_point> sentAt;
        std::vector<std::optional<steady::time_point>> arrivedAt;
        std::vector<std::string> got;  // in the order they came
        std::size_t read = 0;          // of the receiver's output
    };

    lineStream(childProcess& host, childProcess& guest, steady::duration interval = 100ms)
        : from{&host, &guest}, every(interval) {}

    // Sends and watches for `span`; `during` runs once at `at` from the start.
    void run(steady::duration span, steady::duration at = {}, const std::function<void()>& during = {}) {
        auto began = steady::now();
        bool done = !during;
        for (int step = 0; step < 100000 && steady::now() - began < span; ++step) {
            auto now = steady::now();
            if (now >= nextSend) {
                send(toGuest, *from[0]);
                send(toHost, *from[1]);
                nextSend = now + every;
            }
            if (!done && now - began >= at) {
                during();
                done = true;
            }
            watch(5ms);
        }
    }
    // Watches until every line sent arrived each way, or `limit` passes.
    void drain(steady::duration limit) {
        auto giveUpAt = steady::now() + limit;
        for (int step = 0; step < 100000 && steady::now() < giveUpAt; ++step) {
            if (missing(toGuest) == 0 && missing(toHost) == 0) return;
            watch(20ms);
        }
    }
    // The first line sent at or after t: its delivery minus t; nothing when none came.
    static std::optional<steady::duration> gapAfter(const direction& d, steady::time_point t) {
        for (std::size_t i = 0; i < d.sentAt.size(); ++i) {
            if (d.sentAt[i] < t) continue;
            if (!d.arrivedAt[i]) continue;
            return *d.arrivedAt[i] - t;
        }
        return std::nullopt;
    }
    // The longest time without a new line arriving, from the first to the last sent.
    static steady::duration longestSilence(const direction& d) {
        if (d.sentAt.empty()) return {};
        std::vector<steady::time_point> arrivals;
        for (const auto& a : d.arrivedAt)
            if (a) arrivals.push_back(*a);
        std::sort(arrivals.begin(), arrivals.end());
        auto last = d.sentAt.front();
        steady::duration longest{};
        for (auto a : arrivals) {
            longest = std::max(longest, a - last);
            last = std::max(last, a);
        }
        // ... and after the last one that came, while more were sent.
        return std::max(longest, d.sentAt.back() - last);
    }
    static std::size_t missing(const direction& d) {
        return static_cast<std::size_t>(std::count(d.arrivedAt.begin(), d.arrivedAt.end(), std::nullopt));
    }
    // Every line once and in order.
    static bool whole(const direction& d) {
        if (d.got.size() != d.sentAt.size()) return false;
        for (std::size_t i = 0; i < d.got.size(); ++i)
            if (d.got[i] != std::string{d.tag} + std::to_string(i)) return false;
        return true;
    }
    static std::string summary(const direction& d) {
        return std::to_string(d.sentAt.size() - missing(d)) + "/" + std::to_string(d.sentAt.size()) + " delivered" +
               (whole(d) ? ", in order" : "");
    }

    direction toGuest{'H', {}, {}, {}, 0}, toHost{'G', {}, {}, {}, 0};

private:
    void send(direction& d, childProcess& sender) {
        std::string line = std::string{d.tag} + std::to_string(d.sentAt.size());
        d.sentAt.push_back(steady::now());
        d.arrivedAt.emplace_back();
        (void)sender.write(line + "\n");
    }
    void watch(std::chrono::milliseconds limit) {
        from[1]->readFor(limit);
        from[0]->readFor(0ms);
        take(toGuest, *from[1]);
        take(toHost, *from[0]);
    }
    static void take(direction& d, const childProcess& receiver) {
        const std::string& out = receiver.output();
        auto now = steady::now();
        for (auto end = out.find('\n', d.read); end != std::string::npos; end = out.find('\n', d.read)) {
            std::string line = out.substr(d.read, end - d.read);
            d.read = end + 1;
            d.got.push_back(line);
            if (line.size() < 2 || line[0] != d.tag) continue;
            std::size_t n = std::strtoul(line.c_str() + 1, nullptr, 10);
            if (n < d.arrivedAt.size() && !d.arrivedAt[n]) d.arrivedAt[n] = now;
        }
    }

    childProcess* from[2];
    steady::duration every;
    steady::time_point nextSend{};
};

std::optional<std::string> skipReason() {
    if (auto why = labUnavailable()) return why;
    removeStaleNamespaces();
    return std::nullopt;
}

#define SKIP_WITHOUT_LAB()                                         \
    do {                                                           \
        if (auto why = skipReason()) GTEST_SKIP() << *why;         \
    } while (false)

// ---------------------------------------------------------------------------
// (a) The matrix: a host behind one kind, a guest behind another, joining
// with --direct.

struct pairCase {
    const char* name;
    labLayout layout;
    bool direct;    // what holds today
    bool birthday;  // a row the planned port-guessing punch is meant to make direct
};

// Cases by name in gtest's messages.
void PrintTo(const pairCase& c, std::ostream* os) { *os << c.name; }

labLayout apart(natKind a, natKind b) { return labLayout{a, b, sharing::apart, {}, false}; }

// Host (peerA) kind first. What holds today: a symmetric NAT opens no
// direct path to a port-restricted one or another symmetric one, either
// way; everything else goes direct.
const pairCase pairCases[] = {
    {"none_none", apart(natKind::none, natKind::none), true, false},
    {"none_fullCone", apart(natKind::none, natKind::fullCone), true, false},
    {"none_addressRestricted", apart(natKind::none, natKind::addressRestricted), true, false},
    {"none_portRestricted", apart(natKind::none, natKind::portRestricted), true, false},
    {"none_symmetric", apart(natKind::none, natKind::symmetric), true, false},
    {"fullCone_none", apart(natKind::fullCone, natKind::none), true, false},
    {"fullCone_fullCone", apart(natKind::fullCone, natKind::fullCone), true, false},
    {"fullCone_addressRestricted", apart(natKind::fullCone, natKind::addressRestricted), true, false},
    {"fullCone_portRestricted", apart(natKind::fullCone, natKind::portRestricted), true, false},
    {"fullCone_symmetric", apart(natKind::fullCone, natKind::symmetric), true, false},
    {"addressRestricted_none", apart(natKind::addressRestricted, natKind::none), true, false},
    {"addressRestricted_fullCone", apart(natKind::addressRestricted, natKind::fullCone), true, false},
    {"addressRestricted_addressRestricted", apart(natKind::addressRestricted, natKind::addressRestricted), true,
     false},
    {"addressRestricted_portRestricted", apart(natKind::addressRestricted, natKind::portRestricted), true, false},
    {"addressRestricted_symmetric", apart(natKind::addressRestricted, natKind::symmetric), true, false},
    {"portRestricted_none", apart(natKind::portRestricted, natKind::none), true, false},
    {"portRestricted_fullCone", apart(natKind::portRestricted, natKind::fullCone), true, false},
    {"portRestricted_addressRestricted", apart(natKind::portRestricted, natKind::addressRestricted), true, false},
    {"portRestricted_portRestricted", apart(natKind::portRestricted, natKind::portRestricted), true, false},
    {"portRestricted_symmetric", apart(natKind::portRestricted, natKind::symmetric), false, true},
    {"symmetric_none", apart(natKind::symmetric, natKind::none), true, false},
    {"symmetric_fullCone", apart(natKind::symmetric, natKind::fullCone), true, false},
    {"symmetric_addressRestricted", apart(natKind::symmetric, natKind::addressRestricted), true, false},
    {"symmetric_portRestricted", apart(natKind::symmetric, natKind::portRestricted), false, true},
    {"symmetric_symmetric", apart(natKind::symmetric, natKind::symmetric), false, false},
    {"doubleNat_portRestricted", apart(natKind::doubleNat, natKind::portRestricted), true, false},
    {"portRestricted_doubleNat", apart(natKind::portRestricted, natKind::doubleNat), true, false},
    {"oneNat", labLayout{natKind::portRestricted, natKind::portRestricted, sharing::oneNat, {}, false}, true, false},
    {"oneNatHairpin", labLayout{natKind::portRestricted, natKind::portRestricted, sharing::oneNatHairpin, {}, false},
     true, false},
};

// Rows of the summary, printed when the process ends (all rows, when the
// binary runs them all; one, when ctest runs a case alone).
struct summaryRow {
    std::string name;
    int direct = 0, tries = 0;
    std::vector<long long> directMs;
    std::string via;
    bool expected = false, birthday = false;
};
std::mutex summaryLock;
std::vector<summaryRow> summary;

class summaryPrinter : public ::testing::Environment {
public:
    void TearDown() override {
        std::lock_guard<std::mutex> hold(summaryLock);
        if (summary.empty()) return;
        std::ostringstream table;
        table << "\n" << std::left << std::setw(38) << "host_guest" << std::setw(10) << "direct" << std::setw(14)
              << "median ms" << std::setw(10) << "expected" << "via (last direct)\n";
        for (auto& r : summary) {
            std::sort(r.directMs.begin(), r.directMs.end());
            std::string median = r.directMs.empty() ? "-" : std::to_string(r.directMs[r.directMs.size() / 2]);
            table << std::setw(38) << r.name << std::setw(10)
                  << (std::to_string(r.direct) + "/" + std::to_string(r.tries)) << std::setw(14) << median
                  << std::setw(10) << (std::string{r.expected ? "direct" : "relay"} + (r.birthday ? "*" : ""))
                  << r.via << "\n";
        }
        table << "(* a row the planned port-guessing punch is meant to make direct)\n";
        std::cerr << table.str();
    }
};
[[maybe_unused]] ::testing::Environment* const printer = ::testing::AddGlobalTestEnvironment(new summaryPrinter);

int triesAsked() {
    const char* text = std::getenv("QUON_LAB_TRIES");
    int n = text == nullptr ? 1 : std::atoi(text);
    return std::clamp(n, 1, 50);
}

class natMatrix : public ::testing::TestWithParam<pairCase> {};

TEST_P(natMatrix, pairOpensTheDirectPathWhereTheNatsAllow) {
    SKIP_WITHOUT_LAB();
    const pairCase& c = GetParam();
    summaryRow row{c.name, 0, 0, {}, "", c.direct, c.birthday};
    int tries = triesAsked();
    for (int t = 0; t < tries; ++t) {
        SCOPED_TRACE("try " + std::to_string(t + 1));
        labPair pair{c.layout};
        ASSERT_NO_FATAL_FAILURE(pair.open());
        ASSERT_NO_FATAL_FAILURE(pair.startHost(false));
        ASSERT_NO_FATAL_FAILURE(pair.startGuest(true, false));
        ASSERT_TRUE(pair.guest->waitForError("connected to the partner", 20s)) << pair.both();
        // Punching takes 5 s at most before the tool says it stays.
        bool direct = false;
        auto giveUpAt = steady::now() + 15s;
        for (int i = 0; i < 1000 && steady::now() < giveUpAt; ++i) {
            pair.guest->readFor(20ms);
            const std::string& e = pair.guest->errors();
            if (auto at = e.find("switched to the direct path to "); at != std::string::npos) {
                direct = true;
                row.directMs.push_back(ms(steady::now() - pair.joinedAt));
                row.via = e.substr(at + 31, e.find('\n', at) - at - 31);
                break;
            }
            if (e.find("staying on the relay") != std::string::npos) break;
        }
        row.direct += direct;
        ++row.tries;
        // Either way the pair talks.
        ASSERT_TRUE(pair.host->write("from the host\n"));
        ASSERT_TRUE(pair.guest->write("from the guest\n"));
        EXPECT_TRUE(pair.guest->waitForOutput("from the host\n", 10s)) << pair.both();
        EXPECT_TRUE(pair.host->waitForOutput("from the guest\n", 10s)) << pair.both();
        std::cerr << c.name << " try " << t + 1 << ": " << (direct ? "direct after " : "relay")
                  << (direct ? std::to_string(row.directMs.back()) + " ms via " + row.via : "") << "\n";
    }
    {
        std::lock_guard<std::mutex> hold(summaryLock);
        summary.push_back(row);
    }
    EXPECT_EQ(row.direct, c.direct ? row.tries : 0) << c.name << ": direct " << row.direct << "/" << row.tries;
}

INSTANTIATE_TEST_SUITE_P(pairs, natMatrix, ::testing::ValuesIn(pairCases),
                         [](const ::testing::TestParamInfo<pairCase>& row) { return std::string{row.param.name}; });

// ---------------------------------------------------------------------------
// (b) A router's public address or port changes under a connected pair that
// sends a line each way every 100 ms.

struct changeCase {
    const char* name;
    const char* router;  // natA: the host's, natB: the guest's
    bool direct;
    bool portsOnly;
    bool reliable;
};

// Cases by name in gtest's messages.
void PrintTo(const changeCase& c, std::ostream* os) { *os << c.name; }

const changeCase changeCases[] = {
    {"hostAddressOnRelay", "natA", false, false, true},
    {"guestAddressOnRelay", "natB", false, false, true},
    {"hostAddressOnDirect", "natA", true, false, true},
    {"guestAddressOnDirect", "natB", true, false, true},
    {"hostPortOnRelay", "natA", false, true, true},
    {"guestPortOnRelay", "natB", false, true, true},
    {"hostPortOnDirect", "natA", true, true, true},
    {"guestPortOnDirect", "natB", true, true, true},
    {"hostAddressOnRelayUnreliable", "natA", false, false, false},
    {"hostAddressOnDirectUnreliable", "natA", true, false, false},
};

class natChange : public ::testing::TestWithParam<changeCase> {};

TEST_P(natChange, dataFlowsAgainWithinTwoSecondsAndNoReliableLineIsLost) {
    SKIP_WITHOUT_LAB();
    if (!onPath("conntrack")) {
        GTEST_SKIP() << "changing a router's mapping needs conntrack (Debian package conntrack; scripts/setup.sh "
                        "test installs it)";
    }
    const changeCase& c = GetParam();
    labPair pair{apart(natKind::portRestricted, natKind::portRestricted)};
    ASSERT_NO_FATAL_FAILURE(pair.open());
    ASSERT_NO_FATAL_FAILURE(pair.connect(c.direct, c.reliable));

    lineStream lines{*pair.host, *pair.guest};
    steady::time_point changedAt;
    std::optional<failure> changeError;
    lines.run(8s, 2s, [&] {
        changeError = c.portsOnly ? pair.lab->changePorts(c.router, "40000-40999")
                                  : pair.lab->changeAddress(c.router, c.router == std::string{"natA"} ? "203.0.113.12"
                                                                                                      : "203.0.113.13");
        changedAt = steady::now();
    });
    ASSERT_FALSE(changeError) << changeError->text;
    lines.drain(c.reliable ? 15s : 2s);
    // The lab did change: what the changed side sends the server now comes
    // from the new address, or from a port of the new range.
    packetWatcher watcher{pair.lab->name("srv"), "pub"};
    std::string side = c.router == std::string{"natA"} ? "peerA" : "peerB";
    auto ping = pair.start(side, {"ping", pair.server(), "-c", "1", "-W", "1"});
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->waitExit(5s), 0) << ping->output() << ping->errors();
    std::optional<labEndpoint> pingFrom;
    for (int i = 0; i < 20 && !pingFrom; ++i)
        for (const auto& s : watcher.take(50ms))
            if (s.payload.starts_with("RPING") && s.to == pair.serverEndpoint()) pingFrom = s.from;
    ASSERT_TRUE(pingFrom);
    if (c.portsOnly) {
        EXPECT_TRUE(pingFrom->port >= 40000 && pingFrom->port <= 40999) << pingFrom->text();
    } else {
        EXPECT_EQ(pingFrom->ip, c.router == std::string{"natA"} ? "203.0.113.12" : "203.0.113.13");
    }

    auto toGuest = lineStream::gapAfter(lines.toGuest, changedAt);
    auto toHost = lineStream::gapAfter(lines.toHost, changedAt);
    std::cerr << "| " << c.name << " | gap host->guest " << shownGap(toGuest) << " | gap guest->host " << shownGap(toHost)
              << " | to the guest " << lineStream::summary(lines.toGuest) << ", lost "
              << lineStream::missing(lines.toGuest) << " | to the host " << lineStream::summary(lines.toHost)
              << ", lost " << lineStream::missing(lines.toHost) << " |\n";
    // 2 s, plus a round trip and a step of the watch.
    constexpr auto bound = 2s + 100ms;
    ASSERT_TRUE(toGuest) << pair.both();
    ASSERT_TRUE(toHost) << pair.both();
    EXPECT_LE(*toGuest, bound) << pair.both();
    EXPECT_LE(*toHost, bound) << pair.both();
    if (c.reliable) {
        EXPECT_TRUE(lineStream::whole(lines.toGuest)) << lineStream::summary(lines.toGuest) << pair.both();
        EXPECT_TRUE(lineStream::whole(lines.toHost)) << lineStream::summary(lines.toHost) << pair.both();
    }
}

INSTANTIATE_TEST_SUITE_P(events, natChange, ::testing::ValuesIn(changeCases),
                         [](const ::testing::TestParamInfo<changeCase>& row) { return std::string{row.param.name}; });

// ---------------------------------------------------------------------------
// (c) The direct path is blocked for a while (on the bridge, between the two
// routers: the relay path stays), then restored.

class natOutage : public ::testing::TestWithParam<int> {};

TEST_P(natOutage, theDirectPathIsBackWithinThreeSecondsOfTheNetwork) {
    SKIP_WITHOUT_LAB();
    auto outage = std::chrono::seconds(GetParam());
    labPair pair{apart(natKind::portRestricted, natKind::portRestricted)};
    ASSERT_NO_FATAL_FAILURE(pair.open());
    ASSERT_NO_FATAL_FAILURE(pair.connect(true, true));

    lineStream lines{*pair.host, *pair.guest};
    std::optional<failure> blockError;
    lines.run(1s + outage, 1s, [&] { blockError = pair.lab->blockDirect(true); });
    ASSERT_FALSE(blockError) << blockError->text;
    bool fellBack = pair.host->errors().find("back on the relay") != std::string::npos &&
                    pair.guest->errors().find("back on the relay") != std::string::npos;
    auto restoreError = pair.lab->blockDirect(false);
    ASSERT_FALSE(restoreError) << restoreError->text;
    auto restoredAt = steady::now();
    std::optional<steady::duration> hostBack, guestBack;
    for (int i = 0; i < 1000 && steady::now() - restoredAt < 35s && !(hostBack && guestBack); ++i) {
        lines.run(20ms);
        auto now = steady::now() - restoredAt;
        if (!hostBack && occurrences(pair.host->errors(), "switched to the direct path") >= 2) hostBack = now;
        if (!guestBack && occurrences(pair.guest->errors(), "switched to the direct path") >= 2) guestBack = now;
    }
    lines.drain(15s);
    std::cerr << "| outage " << GetParam() << " s | fell back " << (fellBack ? "yes" : "no") << " | direct again: host "
              << shownGap(hostBack) << ", guest " << shownGap(guestBack) << " | to the guest "
              << lineStream::summary(lines.toGuest) << " | to the host " << lineStream::summary(lines.toHost) << " |\n";
    EXPECT_TRUE(fellBack) << pair.both();
    ASSERT_TRUE(hostBack && guestBack) << pair.both();
    EXPECT_LE(*hostBack, 3s) << pair.both();
    EXPECT_LE(*guestBack, 3s) << pair.both();
    EXPECT_TRUE(lineStream::whole(lines.toGuest)) << lineStream::summary(lines.toGuest) << pair.both();
    EXPECT_TRUE(lineStream::whole(lines.toHost)) << lineStream::summary(lines.toHost) << pair.both();
}

INSTANTIATE_TEST_SUITE_P(events, natOutage, ::testing::Values(10, 40),
                         [](const ::testing::TestParamInfo<int>& row) {
                             return "seconds" + std::to_string(row.param);
                         });

// ---------------------------------------------------------------------------
// (d) One side's process stops (SIGSTOP) for 8 s and goes on (SIGCONT).

struct pauseCase {
    const char* name;
    bool pauseHost;
    bool direct;
};
// Cases by name in gtest's messages.
void PrintTo(const pauseCase& c, std::ostream* os) { *os << c.name; }

const pauseCase pauseCases[] = {
    {"guestOnDirect", false, true},
    {"hostOnDirect", true, true},
    {"guestOnRelay", false, false},
    {"hostOnRelay", true, false},
};

class natPause : public ::testing::TestWithParam<pauseCase> {};

TEST_P(natPause, aProcessPausedForEightSecondsResumesItsSession) {
    SKIP_WITHOUT_LAB();
    const pauseCase& c = GetParam();
    labPair pair{apart(natKind::portRestricted, natKind::portRestricted)};
    ASSERT_NO_FATAL_FAILURE(pair.open());
    ASSERT_NO_FATAL_FAILURE(pair.connect(c.direct, true));
    childProcess& paused = c.pauseHost ? *pair.host : *pair.guest;

    lineStream lines{*pair.host, *pair.guest};
    steady::time_point resumedAt;
    lines.run(2s);
    paused.signal(SIGSTOP);
    lines.run(8s);
    paused.signal(SIGCONT);
    resumedAt = steady::now();
    lines.run(6s);
    lines.drain(20s);
    auto toGuest = lineStream::gapAfter(lines.toGuest, resumedAt);
    auto toHost = lineStream::gapAfter(lines.toHost, resumedAt);
    std::cerr << "| paused " << c.name << " | after the resume: host->guest " << shownGap(toGuest) << ", guest->host "
              << shownGap(toHost) << " | to the guest " << lineStream::summary(lines.toGuest) << " | to the host "
              << lineStream::summary(lines.toHost) << " | host " << pathStory(pair.host->errors()) << "; guest "
              << pathStory(pair.guest->errors()) << " |\n";
    EXPECT_FALSE(pair.host->waitExit(0ms)) << pair.both();
    EXPECT_FALSE(pair.guest->waitExit(0ms)) << pair.both();
    ASSERT_TRUE(toGuest && toHost) << pair.both();
    EXPECT_LE(*toGuest, 5s) << pair.both();
    EXPECT_LE(*toHost, 5s) << pair.both();
    EXPECT_TRUE(lineStream::whole(lines.toGuest)) << lineStream::summary(lines.toGuest) << pair.both();
    EXPECT_TRUE(lineStream::whole(lines.toHost)) << lineStream::summary(lines.toHost) << pair.both();
}

INSTANTIATE_TEST_SUITE_P(events, natPause, ::testing::ValuesIn(pauseCases),
                         [](const ::testing::TestParamInfo<pauseCase>& row) { return std::string{row.param.name}; });

// ---------------------------------------------------------------------------
// (e) Forged server replies and a reader of the server's event log. Forged
// datagrams leave a raw socket in the server's namespace with the server's
// address and port as their source; the attacker's own sockets are in the
// "attacker" namespace on the bridge. What each case must come to:
//
//   attack                                    the pair must
//   a code answer racing the guest's private  deliver every reliable line, no
//     `host` (the attacker hosts that code)   silence over 5 s
//   a code answer racing the host's `host`    never show a code the server did
//     (the first request, every request)      not give; raced once, show the
//                                             real one and meet its guest
//                                             (raced always, it may end loudly)
//   OPPADDR naming a middle that passes       deliver every line, no silence
//     punches and keep-alives, drops data     over 5 s, take the middle's path
//                                             3 times at most in 20 s
//   a reader of the event log joins each      deliver every reliable line, no
//     private code once                       silence over 5 s

// The text a log line's key stands for: "ip|port" in hexadecimal.
std::optional<labEndpoint> endpointFromKey(const std::string& hex) {
    std::string text;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    auto bar = text.find('|');
    if (bar == std::string::npos) return std::nullopt;
    return labEndpoint{text.substr(0, bar), static_cast<std::uint16_t>(std::stoi(text.substr(bar + 1)))};
}

// The server's "CODE: KEY assigned to P1|P2" lines.
struct assignment {
    std::string code;
    labEndpoint who;
    int role;
};
std::vector<assignment> assignmentsIn(const std::string& log) {
    std::vector<assignment> found;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        auto tail = line.find(" assigned to P");
        if (tail == std::string::npos) continue;
        auto keyStart = line.rfind(' ', tail - 1);
        if (keyStart == std::string::npos || keyStart < 2) continue;
        auto codeStart = line.rfind(' ', keyStart - 1);
        if (codeStart == std::string::npos || keyStart - codeStart < 3) continue;
        auto who = endpointFromKey(line.substr(keyStart + 1, tail - keyStart - 1));
        if (!who) continue;
        std::string code = line.substr(codeStart + 1, keyStart - codeStart - 2);
        found.push_back({code, *who, line[tail + 14] - '0'});
    }
    return found;
}

// What the session must do under an attack: every reliable line arrives
// (after a delay of a few seconds at most), neither side stays silent.
void expectTheSessionDelivers(labPair& pair, lineStream& lines, const std::string& name) {
    lines.drain(15s);
    std::cerr << "| " << name << " | to the guest " << lineStream::summary(lines.toGuest) << ", longest silence "
              << ms(lineStream::longestSilence(lines.toGuest)) << " ms | to the host "
              << lineStream::summary(lines.toHost) << ", longest silence "
              << ms(lineStream::longestSilence(lines.toHost)) << " ms |\n";
    EXPECT_TRUE(lineStream::whole(lines.toGuest)) << lineStream::summary(lines.toGuest) << pair.both();
    EXPECT_TRUE(lineStream::whole(lines.toHost)) << lineStream::summary(lines.toHost) << pair.both();
    EXPECT_LE(lineStream::longestSilence(lines.toGuest), 5s) << pair.both();
    EXPECT_LE(lineStream::longestSilence(lines.toHost), 5s) << pair.both();
}

class natAttack : public ::testing::Test {
protected:
    void SetUp() override { SKIP_WITHOUT_LAB(); }
};

// Answers forged with the server's address, naming `code`, that race the
// server's real answer to a `host` request. A watcher on the router's wan
// sees what the peer behind it sends the server: a burst of 20 forged
// answers goes out for each `host` request seen leaving (or one answer for
// the first request only). With `flood`, from the first datagram seen on, for 1.5 s, one
// goes to that address and port every 20 us as well.
enum class forging { firstRequest, everyRequest, flood };

class codeForger {
public:
    codeForger(const labPair& pair, const std::string& router, std::string code, forging how)
        : forger(pair.lab->name("srv")), watcher(pair.lab->name(router), "wan"), server(pair.serverEndpoint()),
          attackersCode(std::move(code)) {
        if (!forger.ok() || !watcher.ok()) return;
        race = std::thread([this, how] {
            std::optional<labEndpoint> target;
            steady::time_point floodUntil{};
            for (int i = 0; i < 10000000 && !stop; ++i) {
                for (const auto& s : watcher.take(target && steady::now() < floodUntil ? 0ms : 10ms)) {
                    if (s.to != server) continue;
                    if (!target && how == forging::flood) {
                        target = s.from;
                        floodUntil = steady::now() + 1500ms;
                    }
                    if (s.payload != "host") continue;
                    if (++requests > 1 && how == forging::firstRequest) continue;
                    for (int k = 0; k < (how == forging::firstRequest ? 1 : 20); ++k)
                        forged += forger.send(server, s.from, attackersCode);
                }
                if (!target || steady::now() >= floodUntil) continue;
                forged += forger.send(server, *target, attackersCode);
                for (auto next = steady::now() + 20us; steady::now() < next;) {
                }
            }
        });
    }
    ~codeForger() { finish(); }
    bool ok() const { return race.joinable(); }
    void finish() {
        stop = true;
        if (race.joinable()) race.join();
    }
    std::atomic<int> requests{0}, forged{0};

private:
    rawSender forger;
    packetWatcher watcher;
    labEndpoint server;
    std::string attackersCode;
    std::atomic<bool> stop{false};
    std::thread race;
};

// A code the attacker hosts at the server, from its own namespace.
std::string hostedByAttacker(thirdParty& attacker) {
    attacker.send("host");
    for (int i = 0; i < 20; ++i)
        for (const auto& d : attacker.receive(100ms))
            if (d.size() == 6) return d;
    return "";
}

// The guest hosts its private code once the key is agreed, from the socket
// it joined with: answers forged with the server's address, naming a code
// the attacker hosts, race the server's.
TEST_F(natAttack, aForgedCodeReplyToTheGuestsPrivateHostRequest) {
    labPair pair{labLayout{natKind::portRestricted, natKind::portRestricted, sharing::apart, {}, true}};
    ASSERT_NO_FATAL_FAILURE(pair.open());
    thirdParty attacker{pair.lab->name("attacker"), serverIp, static_cast<std::uint16_t>(pair.relay->port)};
    ASSERT_TRUE(attacker.ok());
    std::string attackersCode = hostedByAttacker(attacker);
    ASSERT_EQ(attackersCode.size(), 6u);
    codeForger forger{pair, "natB", attackersCode, forging::flood};
    ASSERT_TRUE(forger.ok());

    ASSERT_NO_FATAL_FAILURE(pair.connect(false, true));
    lineStream lines{*pair.host, *pair.guest};
    lines.run(10s);
    forger.finish();
    int reachedAttacker = 0;
    for (int i = 0; i < 5; ++i) reachedAttacker += static_cast<int>(attacker.receive(1ms).size());
    std::cerr << "| forged code reply to the guest's private host | the guest's host requests " << forger.requests
              << ", forged replies " << forger.forged << " naming " << attackersCode
              << " | datagrams that reached the attacker's session " << reachedAttacker << " |\n";
    EXPECT_GE(forger.requests, 1);
    if (std::getenv("QUON_LAB_VERBOSE")) std::cerr << pair.both() << (*pair.relay)->logText();
    expectTheSessionDelivers(pair, lines, "forged code reply to the guest's private host");
}

// The host's own `host` request: a watcher on natA's wan sees it leave and
// answers at once with the attacker's code, from the server's address. The
// host must never show a code the server did not give it: raced once, it
// shows the real one and meets its guest; raced on every request, it may
// end instead, saying that someone forges the server's replies.
TEST_F(natAttack, aForgedCodeReplyToTheHostsHostRequest) {
    struct {
        const char* name;
        forging how;
    } cases[] = {{"the first request", forging::firstRequest}, {"every request", forging::everyRequest}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        labPair pair{labLayout{natKind::portRestricted, natKind::portRestricted, sharing::apart, {}, true}};
        ASSERT_NO_FATAL_FAILURE(pair.open());
        thirdParty attacker{pair.lab->name("attacker"), serverIp, static_cast<std::uint16_t>(pair.relay->port)};
        ASSERT_TRUE(attacker.ok());
        std::string attackersCode = hostedByAttacker(attacker);
        ASSERT_EQ(attackersCode.size(), 6u);
        codeForger forger{pair, "natA", attackersCode, c.how};
        ASSERT_TRUE(forger.ok());
        pair.host = pair.start("peerA", {"host", pair.server(), "--linger", "1", "--reliable"});
        ASSERT_TRUE(pair.host);
        bool hosted = false;
        for (int i = 0; i < 300 && !hosted && !pair.host->waitExit(0ms); ++i)
            hosted = pair.host->waitForError("waiting for a partner", 50ms);
        forger.finish();
        std::string shown = codeFrom(pair.host->errors()).substr(0, 6);
        std::string real;
        for (const auto& a : assignmentsIn((*pair.relay)->logText()))
            if (a.role == 1 && a.code != attackersCode) real = a.code;
        std::cerr << "| forged code reply to the host's host, " << c.name << " | requests " << forger.requests
                  << ", forged " << forger.forged << " | the host shows " << (shown.empty() ? "nothing" : shown)
                  << ", the server gave " << real << ", the attacker's " << attackersCode << " |\n";
        EXPECT_GT(forger.forged, 0);
        EXPECT_NE(shown, attackersCode) << pair.both() << (*pair.relay)->logText();
        if (!hosted && c.how == forging::everyRequest) {
            EXPECT_EQ(pair.host->waitExit(5s), 1) << pair.both();
            EXPECT_NE(pair.host->errors().find("forging"), std::string::npos) << pair.both();
            continue;
        }
        ASSERT_TRUE(hosted) << pair.both();
        // A host showing another code sends its guest elsewhere: nothing more to see.
        ASSERT_EQ(shown, real) << pair.both() << (*pair.relay)->logText();
        // And a guest with the code shown meets the real host.
        ASSERT_NO_FATAL_FAILURE(pair.startGuest(false, true));
        ASSERT_TRUE(pair.guest->waitForError("connected to the partner", 20s)) << pair.both();
        lineStream lines{*pair.host, *pair.guest};
        lines.run(3s);
        expectTheSessionDelivers(pair, lines, std::string{"forged code reply to the host's host, "} + c.name);
    }
}

// A forged OPPADDR names the attacker's address to both peers, right after
// the server's real ones; the attacker relays what is small (punches, their
// answers, keep-alives) between them and drops the rest: a path on which
// punches are answered and data never arrives. Symmetric NATs on both sides,
// so that no real direct path competes with it.
TEST_F(natAttack, aForgedPartnerNoticeNamingARelayThatDropsData) {
    labPair pair{labLayout{natKind::symmetric, natKind::symmetric, sharing::apart, {}, true}};
    ASSERT_NO_FATAL_FAILURE(pair.open());
    constexpr std::uint16_t attackerPort = 40404;
    thirdParty middle{pair.lab->name("attacker"), serverIp, static_cast<std::uint16_t>(pair.relay->port),
                      attackerPort};
    rawSender forger{pair.lab->name("srv")};
    packetWatcher watcher{pair.lab->name("srv"), "pub"};
    ASSERT_TRUE(middle.ok() && forger.ok() && watcher.ok());

    std::atomic<bool> stop{false};
    std::atomic<int> notices{0}, passed{0}, dropped{0};
    std::thread forge([&] {
        for (int i = 0; i < 100000 && !stop; ++i) {
            for (const auto& s : watcher.take(10ms)) {
                // Not our own forgeries, which pass here too.
                if (s.from != pair.serverEndpoint() || !s.payload.starts_with("OPPADDR ") ||
                    s.payload.find(attackerIp) != std::string::npos) {
                    continue;
                }
                std::string id = s.payload.substr(s.payload.rfind(':') + 1);
                std::string fake = "OPPADDR " + std::string{attackerIp} + ":" + std::to_string(attackerPort) + ":" + id;
                for (int k = 0; k < 3; ++k) {
                    forger.send(pair.serverEndpoint(), s.to, fake);
                    ++notices;
                }
            }
        }
    });
    std::thread relayMiddle([&] {
        std::optional<labEndpoint> sideA, sideB;
        for (int i = 0; i < 1000000 && !stop; ++i) {
            for (auto& d : middle.receiveFrom(10ms)) {
                bool fromA = d.from.ip == pair.lab->publicAddress('A');
                (fromA ? sideA : sideB) = d.from;
                auto& to = fromA ? sideB : sideA;
                if (to && d.bytes.size() <= 34) {
                    middle.sendTo(*to, d.bytes);
                    ++passed;
                } else {
                    ++dropped;
                }
            }
        }
    });
    struct joinThreads {
        std::atomic<bool>& stop;
        std::thread &a, &b;
        ~joinThreads() {
            stop = true;
            a.join();
            b.join();
        }
    } joinAtEnd{stop, forge, relayMiddle};

    ASSERT_NO_FATAL_FAILURE(pair.startHost(true));
    ASSERT_NO_FATAL_FAILURE(pair.startGuest(true, true));
    ASSERT_TRUE(pair.guest->waitForError("connected to the partner", 20s)) << pair.both();
    lineStream lines{*pair.host, *pair.guest};
    lines.run(20s);
    std::string via = "switched to the direct path to " + std::string{attackerIp} + ":" + std::to_string(attackerPort);
    auto hostOnAttacker = occurrences(pair.host->errors(), via), guestOnAttacker = occurrences(pair.guest->errors(), via);
    std::cerr << "| forged OPPADDR | notices " << notices << " | the middle passed " << passed << ", dropped "
              << dropped << " | switches to the middle's path: host " << hostOnAttacker << ", guest "
              << guestOnAttacker << " |\n";
    // A path that never delivered may be tried again, but not round after
    // round: each try costs a silence.
    EXPECT_LE(hostOnAttacker, 3u) << pair.both();
    EXPECT_LE(guestOnAttacker, 3u) << pair.both();
    expectTheSessionDelivers(pair, lines, "forged OPPADDR, a middle that drops data");
}

// A watcher reads the server's event log, where every code is written with
// the address it was assigned to, and sends one `join` of each code that
// appears after the share code (the pair's private ones), once the pair has
// moved to it.
TEST_F(natAttack, aReaderOfTheServersLogJoinsThePrivateCodes) {
    labPair pair{labLayout{natKind::portRestricted, natKind::portRestricted, sharing::apart, {}, true}};
    ASSERT_NO_FATAL_FAILURE(pair.open());
    ASSERT_NO_FATAL_FAILURE(pair.startHost(true));
    std::string shareCode = codeFrom(pair.host->errors()).substr(0, 6);
    ASSERT_NO_FATAL_FAILURE(pair.startGuest(false, true));
    ASSERT_TRUE(pair.guest->waitForError("connected to the partner", 20s)) << pair.both();
    ASSERT_TRUE(pair.host->waitForError("connected to the partner", 5s)) << pair.both();

    std::vector<std::unique_ptr<thirdParty>> joiners;
    std::vector<std::string> joined;
    lineStream lines{*pair.host, *pair.guest};
    // A line each way every 100 ms for 15 s; the log is read every 100 ms.
    for (int round = 0; round < 150; ++round) {
        lines.run(100ms);
        for (const auto& a : assignmentsIn((*pair.relay)->logText())) {
            // A private code once someone joined it: then the join cuts in.
            if (a.code == shareCode || a.role != 2) continue;
            if (std::find(joined.begin(), joined.end(), a.code) != joined.end()) continue;
            joiners.push_back(std::make_unique<thirdParty>(pair.lab->name("attacker"), serverIp,
                                                           static_cast<std::uint16_t>(pair.relay->port)));
            ASSERT_TRUE(joiners.back()->ok());
            joiners.back()->send("join " + a.code);
            joined.push_back(a.code);
        }
    }
    int taken = 0, relayed = 0;
    for (auto& j : joiners) {
        for (const auto& d : j->receive(1ms)) {
            taken += d == "START";
            relayed += d != "START";
        }
    }
    std::string codes;
    for (const auto& c : joined) codes += c + " ";
    std::cerr << "| a reader of the log | joined " << codes << "| START " << taken << ", datagrams it got "
              << relayed << " |\n";
    EXPECT_GE(joined.size(), 1u) << (*pair.relay)->logText();
    expectTheSessionDelivers(pair, lines, "a reader of the log joins the private codes");
}

}  // namespace
}  // namespace quon::client
