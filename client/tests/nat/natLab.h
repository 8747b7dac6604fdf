#pragma once

// The network lab of the NAT tests: network namespaces that the lab builds
// and removes, joined by veth links and one bridge, the simulated public
// network. Only documentation address ranges are used (and the shared
// carrier range 100.64.0.0/10 between the two routers of a double NAT), on
// links that exist inside those namespaces alone:
//
//   peerA 192.0.2.2 -- 192.0.2.1 natA 203.0.113.2 --+
//                                                   bridge "pub" in srv, 203.0.113.1 (quon-relay)
//   peerB 198.51.100.2 -- 198.51.100.1 natB 203.0.113.3 --+
//
// Each side's router is one of the NAT kinds below. A side without NAT puts
// its peer on the bridge itself, at the router's public address; a double
// NAT puts a second router, innerA (or innerB), between the peer and its
// router:
//
//   peerA 192.0.2.2 -- 192.0.2.1 innerA 100.64.1.2 -- 100.64.1.1 natA 203.0.113.2 --+
//
// Two peers behind one NAT share natA's lan, a bridge there: peerB is
// 192.0.2.3 and there is no natB; with hairpinning, natA sends what its lan
// sends to its own public address back inside, to the inside host that
// holds the public port, from its public address and the sender's port.
// A fifth party, "attacker", may sit on the bridge at 203.0.113.66.
//
// One bridged segment stands for the public network, so the server answers
// from the one address the peers sent to. A lab with a delay puts natA's
// link behind a user-space wire (Debian's vde_switch and wirefilter, where
// the kernel has no netem), both ways:
//
//   natA wan -- toA in bridge "slowA" with tap "wireA" -- vde_switch (a hub)
//            -- wirefilter -- tap "wireB" in bridge "pub"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quon/result.h"

namespace quon::client {

inline constexpr const char* serverIp = "203.0.113.1";
inline constexpr const char* attackerIp = "203.0.113.66";

// Runs a program to its end (30 s at most); its standard output, or why it failed.
result<std::string> run(const std::vector<std::string>& argv);
bool haveTool(const std::string& name, const std::string& versionFlag);
bool onPath(const std::string& program);
// The lab's namespaces are named prefix, pid, a number, a role.
inline constexpr std::string_view labPrefix = "quon-nat-";
// Namespaces (and their directories) of earlier runs whose process is gone.
void removeStaleNamespaces(std::string_view prefix = labPrefix);
// Ends every process still inside the namespace.
void endProcessesIn(const std::string& netns);
// Why the lab cannot run here (not root, ip or nft missing), or nothing.
std::optional<std::string> labUnavailable();

// What a side's router does:
//   none               no router: the peer is on the public bridge
//   fullCone           keeps the inside port; anything that arrives on the
//                      wan for a port goes to the inside host
//   addressRestricted  keeps the inside port; lets in what comes from any
//                      port of an address the inside host sent to
//   portRestricted     keeps the inside port; lets in only answers to what
//                      went out (connection tracking), like a home router
//   symmetric          a fresh random port for every flow
//   doubleNat          two port-restricted routers one behind the other
enum class natKind { none, fullCone, addressRestricted, portRestricted, symmetric, doubleNat };
std::string_view kindName(natKind kind);

// Where the two peers sit.
enum class sharing { apart, oneNat, oneNatHairpin };

// A delay on natA's link, each way: `delay` plus or minus up to `jitter`,
// packets kept in order unless `reorder`.
struct wireDelay {
    std::chrono::milliseconds delay{0}, jitter{0};
    bool reorder = false;
};

struct labLayout {
    natKind a = natKind::portRestricted, b = natKind::portRestricted;
    sharing share = sharing::apart;  // behind one NAT: natA of kind `a` (b is not used)
    wireDelay slow{};                // on side A's link to the bridge
    bool attacker = false;           // a namespace "attacker" on the bridge
};

// The namespaces and their links; the destructor removes them all, whatever
// state the setup reached, and ends the processes in them.
class natLab {
public:
    explicit natLab(natKind kind, wireDelay slow = {}) : natLab(labLayout{kind, kind, sharing::apart, slow}) {}
    explicit natLab(const labLayout& layout);
    ~natLab();
    natLab(const natLab&) = delete;
    natLab& operator=(const natLab&) = delete;

    const std::optional<failure>& setupError() const { return error; }
    // What the delay's switch and wire said, for a failure's message.
    std::string wireLogs() const;
    std::vector<std::string> in(const std::string& role) const { return {"ip", "netns", "exec", names.at(role)}; }
    const std::string& name(const std::string& role) const { return names.at(role); }
    bool has(const std::string& role) const { return names.count(role) > 0; }
    const labLayout& layout() const { return plan; }
    // Runs a program inside a namespace of the lab.
    std::optional<failure> inNs(const std::string& role, std::vector<std::string> argv);

    // Operations on the running lab, on a router ("natA", "natB"; a double
    // NAT's outer one). The public address becomes `address` (added beside
    // the old one, which takes nothing in any more), or only the public
    // ports change to `ports` ("40000-40999"); either way connection
    // tracking forgets every mapping, so every flow gets a new one.
    std::optional<failure> changeAddress(const std::string& router, const std::string& address);
    std::optional<failure> changePorts(const std::string& router, const std::string& ports);
    // Drops everything between the two routers' public addresses (or, with
    // `blocked` false, stops dropping): the relay path stays open.
    std::optional<failure> blockDirect(bool blocked);
    // The public address of a side's router (or of its peer without NAT).
    std::string publicAddress(char side) const { return side == 'A' ? publicA : publicB; }

private:
    std::optional<failure> step(std::vector<std::string> argv);
    std::optional<failure> build();
    std::optional<failure> addNamespace(const std::string& role);
    std::optional<failure> linkPair(const std::string& a, const std::string& aDev, const char* aAddr,
                                    const std::string& b, const std::string& bDev, const char* bAddr);
    std::optional<failure> buildSide(char side, natKind kind);
    std::optional<failure> router(const std::string& role, natKind kind, const std::string& wan,
                                  const std::string& insideHost, bool hairpin);
    std::optional<failure> outboundRules(const std::string& role, const std::string& translation);
    std::optional<failure> delayNatA(const wireDelay& slow);

    labLayout plan;
    std::string base;
    std::map<std::string, std::string> names;
    std::map<std::string, std::string> created;
    // Per router: its kind and what its outbound rules need.
    struct routerState {
        natKind kind;
        std::string wan;
        bool hairpin = false;
    };
    std::map<std::string, routerState> routers;
    std::string publicA = "203.0.113.2", publicB = "203.0.113.3";
    std::filesystem::path dir;  // rule files, the delay's socket, pid file and logs
    std::optional<failure> error;
};

// Text helpers for the tools' output.
std::string codeFrom(const std::string& errors);  // after "match code: "
std::size_t occurrences(const std::string& text, std::string_view of);
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix);

}  // namespace quon::client
