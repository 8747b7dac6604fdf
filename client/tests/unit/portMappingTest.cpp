/*
 * Checks how a router's port mapping is judged, renewed, retried and removed, with scripted
 * answers in place of a router. Three table tests call plain functions: which answer is a usable
 * endpoint, when a lease is renewed, and what to try after a UPnP refusal. Two more run a
 * portMapping, which asks its protocols on a thread of its own, and the scripted protocols record
 * each call in a shared log. The tests compare that log after the portMapping is destroyed,
 * because a kept mapping is removed only then.
 */
#include "client/portMapping.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "client/routerProtocols.h"

namespace quon::client {
namespace {

using namespace std::chrono_literals;

TEST(portMapping, takesOnlyWhatCanBeAPublicUdpEndpoint) {
    struct row {
        const char* ip;
        // Wider than a port, so that out-of-range values reach the check as they are: cut to 16
        // bits, 65536 would become 0 and -1 would pass as 65535.
        std::int64_t port;
        const char* expected;  // nullptr: refused
    } rows[] = {
        {"203.0.113.7", 40000, "203.0.113.7:40000"},
        {"10.1.2.3", 5000, "10.1.2.3:5000"},  // a router behind another NAT: still worth a punch
        {"203.0.113.7", 65535, "203.0.113.7:65535"},
        {"203.0.113.7", 0, nullptr},
        {"203.0.113.7", 65536, nullptr},
        {"203.0.113.7", -1, nullptr},
        {"0.0.0.0", 40000, nullptr},
        {"0.1.2.3", 40000, nullptr},
        {"127.0.0.1", 40000, nullptr},
        {"169.254.10.1", 40000, nullptr},
        {"224.0.0.1", 40000, nullptr},
        {"240.0.0.1", 40000, nullptr},
        {"255.255.255.255", 40000, nullptr},
        {"2001:db8::1", 40000, nullptr},  // the protocols map IPv4 only
        {"", 40000, nullptr},
        {"not an address", 40000, nullptr},
        {"203.0.113.7 ", 40000, nullptr},
    };
    for (const auto& r : rows) {
        auto got = portMapping::candidateFrom({r.ip, r.port, 3600s});
        if (r.expected == nullptr) {
            EXPECT_FALSE(got) << r.ip << ":" << r.port << " taken as " << got->text();
        } else {
            ASSERT_TRUE(got) << r.ip << ":" << r.port;
            EXPECT_EQ(got->text(), r.expected);
        }
    }
}

// The wait is half the lease but at least 60 s: 3600 s gives 1800 s, while 30 s gives 60 s and not
// 15 s. Without that floor a 1 s lease would halve to 0 whole seconds and renew without pause. A
// zero or negative lease gives no renewal time.
TEST(portMapping, renewsAtHalfTheLeaseAndNotInALoop) {
    struct row {
        std::chrono::seconds lease;
        std::optional<std::chrono::seconds> renew;
    } rows[] = {
        {0s, std::nullopt},  // permanent (UPnP's lease 0)
        {-5s, std::nullopt},
        {3600s, 1800s},
        {7200s, 3600s},
        {30s, 60s},
        {1s, 60s},
    };
    for (const auto& r : rows) EXPECT_EQ(portMapping::renewAfter(r.lease), r.renew) << r.lease.count();
}

// The two flags work independently: 725 looks only at triedPermanent and 718 only at triedAnyPort.
// A router that refuses with 725 and then 718 therefore gets both retries, and a repeat of either
// code ends the attempts.
TEST(portMapping, upnpRefusalsLeadToOneRetryOfEachKind) {
    struct row {
        int code;
        bool triedPermanent, triedAnyPort;
        upnpRetry expected;
    } rows[] = {
        {725, false, false, upnpRetry::permanentLease},
        {725, false, true, upnpRetry::permanentLease},
        {725, true, false, upnpRetry::giveUp},
        {718, false, false, upnpRetry::anyPort},
        {718, true, false, upnpRetry::anyPort},
        {718, false, true, upnpRetry::giveUp},
        {606, false, false, upnpRetry::giveUp},  // not authorised (secure mode, another client's address)
        {402, false, false, upnpRetry::giveUp},
        {-3, false, false, upnpRetry::giveUp},   // HTTP error
    };
    for (const auto& r : rows) {
        EXPECT_EQ(afterUpnpRefusal(r.code, r.triedPermanent, r.triedAnyPort), r.expected)
            << r.code << " " << r.triedPermanent << " " << r.triedAnyPort;
    }
}

// What a scripted router saw; shared, as a protocol may outlive the test's
// portMapping on its thread.
struct routerLog {
    std::mutex mu;
    // Signals three different changes (a map() begun, the hold released, an unmap() done), so
    // notifiers wake all waiters and each rechecks its own condition.
    std::condition_variable changed;
    int maps = 0, unmaps = 0;
    bool holdMaps = false;  // map() blocks until released
    std::uint16_t askedPort = 0;
    std::chrono::seconds askedLease{0};

    void release() {
        std::lock_guard lock(mu);
        holdMaps = false;
        changed.notify_all();
    }
    // False if the count is not reached within 10 s. An unmap() that came before this call still
    // counts, as the condition is tested before sleeping.
    bool waitUnmaps(int count) {
        std::unique_lock lock(mu);
        return changed.wait_for(lock, 10s, [&] { return unmaps >= count; });
    }
    std::pair<int, int> counts() {
        std::lock_guard lock(mu);
        return {maps, unmaps};
    }
};

class scriptedProtocol final : public mappingProtocol {
public:
    scriptedProtocol(std::string called, result<routerAnswer> gives, std::shared_ptr<routerLog> into)
        : label(std::move(called)), answer(std::move(gives)), log(std::move(into)) {}
    std::string_view name() const override { return label; }
    // The call is counted before it blocks, so a test can see that the router was asked while the
    // answer is still held back. Waiting gives up the mutex, which lets release() and counts() run
    // meanwhile.
    result<routerAnswer> map(std::uint16_t port, std::chrono::seconds lease) override {
        std::unique_lock lock(log->mu);
        ++log->maps;
        log->askedPort = port;
        log->askedLease = lease;
        log->changed.notify_all();
        log->changed.wait(lock, [&] { return !log->holdMaps; });
        return answer;
    }
    void unmap() override {
        std::lock_guard lock(log->mu);
        ++log->unmaps;
        log->changed.notify_all();
    }

private:
    std::string label;
    result<routerAnswer> answer;
    std::shared_ptr<routerLog> log;
};

const result<routerAnswer> silent = failure{"no answer", errorKind::timeout};
// The 3600 s lease puts renewal 1800 s away, so no second map() disturbs the counts.
result<routerAnswer> answering(const char* ip, std::int64_t port) { return routerAnswer{ip, port, 3600s}; }

// The protocols are tried in order until one gives a usable answer; only the
// one whose mapping is kept is asked to remove it at the end, and one whose
// answer was refused is asked at once.
TEST(portMapping, triesInOrderAndRemovesWhatItMade) {
    struct row {
        const char* name;
        result<routerAnswer> first, second;
        const char *expected, *by;
        std::pair<int, int> firstCounts, secondCounts;  // maps, unmaps once destroyed
    } rows[] = {
        {"the first answers", answering("203.0.113.9", 4000), answering("198.51.100.9", 5000), "203.0.113.9:4000",
         "NAT-PMP", {1, 1}, {0, 0}},
        {"the first is silent", silent, answering("198.51.100.9", 5000), "198.51.100.9:5000", "UPnP-IGD", {1, 0},
         {1, 1}},
        {"the first gives a bogus address", answering("0.0.0.0", 4000), answering("198.51.100.9", 5000),
         "198.51.100.9:5000", "UPnP-IGD", {1, 1}, {1, 1}},
        {"the first gives port 0", answering("203.0.113.9", 0), silent, nullptr, "", {1, 1}, {1, 0}},
        {"none answers", silent, silent, nullptr, "", {1, 0}, {1, 0}},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto firstLog = std::make_shared<routerLog>(), secondLog = std::make_shared<routerLog>();
        {
            // The inner block destroys m before the counts are compared. No limit is passed here,
            // so the destructor's default one must leave time for unmap() to finish.
            std::vector<std::unique_ptr<mappingProtocol>> protocols;
            protocols.push_back(std::make_unique<scriptedProtocol>("NAT-PMP", r.first, firstLog));
            protocols.push_back(std::make_unique<scriptedProtocol>("UPnP-IGD", r.second, secondLog));
            portMapping m(41000, std::move(protocols), 1800s);
            ASSERT_TRUE(m.waitSettled(10s));
            if (r.expected == nullptr) {
                EXPECT_FALSE(m.mapped());
                EXPECT_EQ(m.news(), 0u);
            } else {
                ASSERT_TRUE(m.mapped());
                EXPECT_EQ(m.mapped()->text(), r.expected);
                EXPECT_EQ(m.news(), 1u);
            }
            EXPECT_EQ(m.mappedBy(), r.by);
        }
        EXPECT_EQ(firstLog->counts(), r.firstCounts);
        EXPECT_EQ(secondLog->counts(), r.secondCounts);
        // Holds for every row, since the first protocol is asked even when its answer is not used.
        // The lease is the 1800 s requested, not the 3600 s answered.
        EXPECT_EQ(firstLog->askedPort, 41000);
        EXPECT_EQ(firstLog->askedLease, 1800s);
    }
}

// The caller does not wait for a router that takes its time: the
// destructor gives up after its limit (here none), and a mapping that the
// router makes after that is removed by the thread as soon as it is made.
TEST(portMapping, aSlowRouterHoldsNobodyAndItsLateMappingIsRemoved) {
    auto log = std::make_shared<routerLog>();
    // Set before the portMapping exists: its thread could otherwise pass through map() before the
    // hold took effect.
    log->holdMaps = true;
    {
        std::vector<std::unique_ptr<mappingProtocol>> protocols;
        protocols.push_back(std::make_unique<scriptedProtocol>("NAT-PMP", answering("203.0.113.9", 4000), log));
        portMapping m(41000, std::move(protocols), 3600s, 0ms);
        EXPECT_FALSE(m.settled());
        EXPECT_FALSE(m.mapped());
        {
            std::unique_lock lock(log->mu);
            // Without this wait the destructor could run before the thread had asked at all, and
            // there would be no late mapping to remove.
            ASSERT_TRUE(log->changed.wait_for(lock, 10s, [&] { return log->maps == 1; }));
        }
    }
    EXPECT_EQ(log->counts(), std::make_pair(1, 0));  // still asking when the caller went on
    log->release();
    EXPECT_TRUE(log->waitUnmaps(1));
    EXPECT_EQ(log->counts(), std::make_pair(1, 1));
}

}  // namespace
}  // namespace quon::client
