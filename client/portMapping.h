#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quon/peerAddress.h"
#include "quon/result.h"

namespace quon::client {

// What a router said about a mapping it made: its public address, as text,
// the public port it gave to our UDP port, and the lease it granted
// (0: none, the mapping stays until removed).
struct routerAnswer {
    std::string externalIp;
    std::int64_t externalPort = 0;
    std::chrono::seconds lease{0};
};

// One way of asking the local router for a UDP port mapping (NAT-PMP,
// UPnP-IGD). Each call blocks for a bounded time, a second or a few; they
// run on the mapping's own thread, never on the caller's.
class mappingProtocol {
public:
    virtual ~mappingProtocol() = default;
    virtual std::string_view name() const = 0;
    // A mapping of internalPort (UDP) to the same public port, or to any
    // the router picks, for lease (0: no limit).
    virtual result<routerAnswer> map(std::uint16_t internalPort, std::chrono::seconds lease) = 0;
    // Removes what the last map() made; nothing when it made nothing.
    virtual void unmap() = 0;
};

// Asks the router for a mapping of the peer's UDP port in a thread of its
// own, so that opening a peer never waits for a router that does not answer:
// a mapping found later is taken later (mapped(), with news() counting the
// changes). The mapping is renewed before its lease ends and removed when
// the portMapping is destroyed; that waits removalLimit at most, after
// which the thread finishes what it is doing and the removal on its own.
//
// The router's answer is only a candidate for the partner to punch, like
// any other: an address that leads nowhere costs a punch, nothing more.
// candidateFrom refuses what cannot be a public UDP endpoint at all.
class portMapping {
public:
    static constexpr std::chrono::seconds defaultLease{3600};
    static constexpr std::chrono::milliseconds removalLimit{1000};

    // Whether this build can ask routers (libnatpmp and libminiupnpc were
    // found; not in the Windows build).
    static bool built();
    // NAT-PMP first (one datagram to the default gateway), then UPnP-IGD
    // (SSDP discovery for discoveryWait). Empty where built() is false.
    static std::vector<std::unique_ptr<mappingProtocol>> routerProtocols(
        std::chrono::milliseconds discoveryWait = std::chrono::milliseconds(1000));

    // Starts asking at once, trying the protocols in order until one answers.
    // removalWait: how long the destructor waits for the removal.
    portMapping(std::uint16_t internalPort, std::vector<std::unique_ptr<mappingProtocol>> protocols,
                std::chrono::seconds lease = defaultLease, std::chrono::milliseconds removalWait = removalLimit);
    ~portMapping();
    portMapping(const portMapping&) = delete;
    portMapping& operator=(const portMapping&) = delete;

    // The public address and port the router gave us; none before, or when
    // no router mapped the port.
    std::optional<peerAddress> mapped() const;
    // Which protocol made it ("NAT-PMP", "UPnP-IGD"); empty when none.
    std::string mappedBy() const;
    // Counts every change of mapped(): a caller offers the address again
    // when it differs from the count it saw last.
    std::uint64_t news() const;
    // No protocol is being tried any more: mapped() holds what came of it
    // (renewals may still change it). For tests and reports.
    bool settled() const;
    // Waits until settled() or timeout; true when settled. For tests.
    bool waitSettled(std::chrono::milliseconds timeout) const;

    // The pure parts, for tests.
    // A router's answer as a candidate: an IPv4 unicast address with a port;
    // none for an unspecified, loopback, link-local, multicast or broadcast
    // address, a port of 0 or past 65535, or text that is no address.
    static std::optional<peerAddress> candidateFrom(const routerAnswer& answer);
    // When to ask again for a mapping granted for lease: at half of it, at
    // least a minute on (a router granting seconds is asked once a minute,
    // not in a loop); never (none) for a lease of 0.
    static std::optional<std::chrono::seconds> renewAfter(std::chrono::seconds lease);

private:
    struct shared;
    static void run(const std::shared_ptr<shared>& s);
    std::chrono::milliseconds removalWait;
    std::shared_ptr<shared> state;  // the thread's too: it may outlive us by finishing a removal
    std::thread worker;
};

}  // namespace quon::client
