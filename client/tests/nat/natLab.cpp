#include "client/tests/nat/natLab.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>
#include <tuple>

#include "tests/support/childProcess.h"

namespace quon::client {

using namespace std::chrono_literals;
using quon::testing::childProcess;

// Ends every process still inside the namespace (a delay's switch and
// wire, a peer left running), all of them started by the lab.
void endProcessesIn(const std::string& netns) {
    for (int round = 0; round < 40; ++round) {
        auto pids = run({"ip", "netns", "pids", netns});
        if (!pids.ok() || pids.value().empty()) return;
        std::istringstream in(pids.value());
        for (pid_t pid = 0; in >> pid;) {
            ::kill(pid, SIGCONT);  // a paused one, too
            ::kill(pid, SIGKILL);
        }
        std::this_thread::sleep_for(50ms);
    }
}

namespace {


struct sideAddresses {
    const char* lanNet;  // the first three numbers of its /24
    const char* wan;
    const char* carrier;  // a double NAT's link between its routers
};

sideAddresses addressesOf(char side) {
    return side == 'A' ? sideAddresses{"192.0.2", "203.0.113.2", "100.64.1"}
                       : sideAddresses{"198.51.100", "203.0.113.3", "100.64.2"};
}

}  // namespace

result<std::string> run(const std::vector<std::string>& argv) {
    auto child = childProcess::start(argv);
    if (!child.ok()) return child.error();
    auto status = child.value()->waitExit(30s);
    std::string shown;
    for (const auto& a : argv) shown += a + " ";
    if (!status) return failure{shown + "did not finish"};
    if (*status != 0) return failure{shown + "failed (" + std::to_string(*status) + "): " + child.value()->errors()};
    return child.value()->output();
}

bool haveTool(const std::string& name, const std::string& versionFlag) { return run({name, versionFlag}).ok(); }

bool onPath(const std::string& program) { return run({"sh", "-c", "command -v " + program}).ok(); }

void removeStaleNamespaces(std::string_view prefix) {
    auto list = run({"ip", "netns", "list"});
    if (!list.ok()) return;
    std::istringstream lines(list.value());
    std::string line;
    for (int i = 0; i < 1000 && std::getline(lines, line); ++i) {
        std::string name = line.substr(0, line.find(' '));
        if (!name.starts_with(prefix)) continue;
        std::string pid = name.substr(prefix.size(), name.find('-', prefix.size()) - prefix.size());
        std::error_code ec;
        if (!std::filesystem::exists("/proc/" + pid, ec)) {
            endProcessesIn(name);
            (void)run({"ip", "netns", "del", name});
            // ... and its directory, named like its namespaces without the role.
            std::filesystem::remove_all(std::filesystem::temp_directory_path() / name.substr(0, name.rfind('-')), ec);
        }
    }
}

std::optional<std::string> labUnavailable() {
    if (::geteuid() != 0) return "the NAT lab builds network namespaces and needs root";
    if (!haveTool("ip", "-V")) return "the NAT lab needs the ip command (Debian package iproute2)";
    if (!haveTool("nft", "--version")) return "the NAT lab needs nft (Debian package nftables)";
    return std::nullopt;
}

std::string_view kindName(natKind kind) {
    switch (kind) {
        case natKind::none: return "none";
        case natKind::fullCone: return "full cone";
        case natKind::addressRestricted: return "address-restricted";
        case natKind::portRestricted: return "port-restricted";
        case natKind::symmetric: return "symmetric";
        case natKind::doubleNat: return "double NAT";
    }
    return "?";
}

natLab::natLab(const labLayout& layout) : plan(layout) {
    std::random_device seed;
    base = std::string{labPrefix} + std::to_string(::getpid()) + "-" + std::to_string(seed() % 100000);
    dir = std::filesystem::temp_directory_path() / base;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        error = failure{"cannot make " + dir.string() + ": " + ec.message()};
        return;
    }
    error = build();
    if (!error && plan.slow.delay.count() > 0) error = delayNatA(plan.slow);
}

natLab::~natLab() {
    for (const auto& [role, name] : created) endProcessesIn(name);
    for (const auto& [role, name] : created) (void)run({"ip", "netns", "del", name});
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

std::string natLab::wireLogs() const {
    std::string logs;
    for (const char* log : {"switch.log", "wire.log"}) {
        std::ifstream in(dir / log);
        logs += std::string{log} + ": " + std::string{std::istreambuf_iterator<char>(in), {}} + "\n";
    }
    return logs;
}

std::optional<failure> natLab::step(std::vector<std::string> argv) {
    auto r = run(argv);
    if (!r.ok()) return r.error();
    return std::nullopt;
}

std::optional<failure> natLab::inNs(const std::string& role, std::vector<std::string> argv) {
    auto full = in(role);
    full.insert(full.end(), argv.begin(), argv.end());
    return step(full);
}

std::optional<failure> natLab::addNamespace(const std::string& role) {
    names[role] = base + "-" + role;
    if (auto e = step({"ip", "netns", "add", names[role]})) return e;
    created[role] = names[role];
    return step({"ip", "-n", names[role], "link", "set", "lo", "up"});
}

// A veth pair between two namespaces; an end without an address joins the
// bridge named "pub" in its namespace (or `master=NAME` in the address).
std::optional<failure> natLab::linkPair(const std::string& a, const std::string& aDev, const char* aAddr,
                                        const std::string& b, const std::string& bDev, const char* bAddr) {
    if (auto e = step({"ip", "-n", names[a], "link", "add", aDev, "type", "veth", "peer", "name", bDev, "netns",
                       names[b]})) {
        return e;
    }
    for (auto [role, dev, addr] : {std::tuple{a, aDev, aAddr}, std::tuple{b, bDev, bAddr}}) {
        std::string text = addr == nullptr ? "master=pub" : addr;
        if (text.starts_with("master=")) {
            if (auto e = step({"ip", "-n", names[role], "link", "set", dev, "master", text.substr(7)})) return e;
        } else if (auto e = step({"ip", "-n", names[role], "addr", "add", text, "dev", dev})) {
            return e;
        }
        if (auto e = step({"ip", "-n", names[role], "link", "set", dev, "up"})) return e;
    }
    return std::nullopt;
}

std::optional<failure> natLab::build() {
    if (auto e = addNamespace("srv")) return e;
    const std::string& srv = names["srv"];
    if (auto e = step({"ip", "-n", srv, "link", "add", "pub", "type", "bridge"})) return e;
    if (auto e = step({"ip", "-n", srv, "addr", "add", "203.0.113.1/24", "dev", "pub"})) return e;
    if (auto e = step({"ip", "-n", srv, "link", "set", "pub", "up"})) return e;
    if (auto e = buildSide('A', plan.a)) return e;
    if (plan.share == sharing::apart) {
        if (auto e = buildSide('B', plan.b)) return e;
    } else {
        // Beside peerA on natA's lan, a bridge there.
        publicB = publicA;
        if (auto e = addNamespace("peerB")) return e;
        if (auto e = linkPair("peerB", "eth0", "192.0.2.3/24", "natA", "lanB", "master=lan")) return e;
        if (auto e = step({"ip", "-n", names["peerB"], "route", "add", "default", "via", "192.0.2.1"})) return e;
    }
    if (plan.attacker) {
        if (auto e = addNamespace("attacker")) return e;
        std::string address = std::string{attackerIp} + "/24";
        if (auto e = linkPair("attacker", "eth0", address.c_str(), "srv", "toX", nullptr)) return e;
    }
    return std::nullopt;
}

std::optional<failure> natLab::buildSide(char side, natKind kind) {
    std::string s{side};
    auto at = addressesOf(side);
    std::string peer = "peer" + s, nat = "nat" + s, inner = "inner" + s;
    std::string lanNet = at.lanNet, carrier = at.carrier;
    std::string wanAddr = std::string{at.wan} + "/24";
    if (auto e = addNamespace(peer)) return e;
    if (kind == natKind::none) return linkPair(peer, "eth0", wanAddr.c_str(), "srv", "to" + s, nullptr);

    if (auto e = addNamespace(nat)) return e;
    if (auto e = linkPair(nat, "wan", wanAddr.c_str(), "srv", "to" + s, nullptr)) return e;
    std::string gateway = lanNet + ".1", peerAddr = lanNet + ".2/24";
    std::string routerLan = gateway + "/24";
    bool shared = side == 'A' && plan.share != sharing::apart;
    if (kind == natKind::doubleNat) {
        // The outer router's lan is the carrier link; the inner one is the peer's.
        if (auto e = addNamespace(inner)) return e;
        std::string outerLan = carrier + ".1/24", innerWan = carrier + ".2/24";
        if (auto e = linkPair(inner, "wan", innerWan.c_str(), nat, "lan", outerLan.c_str())) return e;
        if (auto e = step({"ip", "-n", names[inner], "route", "add", "default", "via", carrier + ".1"})) return e;
        if (auto e = linkPair(peer, "eth0", peerAddr.c_str(), inner, "lan", routerLan.c_str())) return e;
        if (auto e = router(nat, natKind::portRestricted, at.wan, carrier + ".2", false)) return e;
        if (auto e = router(inner, natKind::portRestricted, carrier + ".2", lanNet + ".2", false)) return e;
    } else {
        if (shared) {
            if (auto e = step({"ip", "-n", names[nat], "link", "add", "lan", "type", "bridge"})) return e;
            if (auto e = step({"ip", "-n", names[nat], "addr", "add", routerLan, "dev", "lan"})) return e;
            if (auto e = step({"ip", "-n", names[nat], "link", "set", "lan", "up"})) return e;
            if (auto e = linkPair(peer, "eth0", peerAddr.c_str(), nat, "lanA", "master=lan")) return e;
        } else if (auto e = linkPair(peer, "eth0", peerAddr.c_str(), nat, "lan", routerLan.c_str())) {
            return e;
        }
        if (auto e = router(nat, kind, at.wan, lanNet + ".2", plan.share == sharing::oneNatHairpin && shared)) {
            return e;
        }
    }
    return step({"ip", "-n", names[peer], "route", "add", "default", "via", gateway});
}

// One nftables table, "lab", per router: the translation out of the wan,
// what may come in, and the sets that the kind keeps.
std::optional<failure> natLab::router(const std::string& role, natKind kind, const std::string& wan,
                                      const std::string& insideHost, bool hairpin) {
    // Written inside the namespace: each has its own forwarding switch.
    if (auto e = inNs(role, {"sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"})) return e;
    routers[role] = routerState{kind, wan, hairpin};
    std::ostringstream rules;
    rules << "table ip lab {\n";
    if (kind == natKind::addressRestricted) {
        rules << "  set contacted { type ipv4_addr; flags dynamic,timeout; timeout 120s; }\n";
    }
    if (hairpin) {
        // Which inside host holds a public port: the masquerade keeps the
        // inside port, so the source port of what went out says it.
        rules << "  map owner { type inet_service : ipv4_addr; flags dynamic,timeout; timeout 120s; }\n";
    }
    rules << "  chain forwarded { type filter hook forward priority 0;\n";
    if (kind == natKind::addressRestricted) rules << "    iifname \"lan\" oifname \"wan\" update @contacted { ip daddr }\n";
    if (hairpin) rules << "    iifname \"lan\" oifname \"wan\" update @owner { udp sport : ip saddr }\n";
    rules << "  }\n";
    rules << "  chain inbound { type nat hook prerouting priority -100;\n";
    if (kind == natKind::fullCone) rules << "    iifname \"wan\" meta l4proto udp dnat to " << insideHost << "\n";
    if (kind == natKind::addressRestricted) {
        rules << "    iifname \"wan\" meta l4proto udp ip saddr @contacted dnat to " << insideHost << "\n";
    }
    if (hairpin) rules << "    iifname \"lan\" ip daddr " << wan << " dnat to udp dport map @owner\n";
    rules << "  }\n";
    // Filled by outboundRules.
    rules << "  chain outbound { type nat hook postrouting priority 100; }\n";
    // Like a home router, drop what arrives unasked. It also matters for
    // punching: dropped here, an early punch from the partner leaves no
    // connection-tracking entry behind, which would otherwise hold the very
    // port pair our own punch needs and make the masquerade pick another
    // port for it.
    rules << "  chain guard { type filter hook input priority 0; iifname \"wan\" ct state new drop; }\n";
    rules << "}\n";
    auto file = dir / (role + ".nft");
    {
        std::ofstream out(file);
        out << rules.str();
        if (!out) return failure{"cannot write " + file.string()};
    }
    if (auto e = inNs(role, {"nft", "-f", file.string()})) return e;
    // Linux keeps the inside port where it can; fully-random draws a new one
    // for every flow, so the partner's port is not the one the server saw.
    return outboundRules(role, kind == natKind::symmetric ? "masquerade fully-random" : "masquerade");
}

std::optional<failure> natLab::outboundRules(const std::string& role, const std::string& translation) {
    const auto& state = routers.at(role);
    if (auto e = inNs(role, {"nft", "flush", "chain", "ip", "lab", "outbound"})) return e;
    std::vector<std::string> rule{"nft", "add", "rule", "ip", "lab", "outbound", "oifname", "wan"};
    std::istringstream words(translation);
    for (std::string w; words >> w;) rule.push_back(w);
    if (auto e = inNs(role, rule)) return e;
    if (state.hairpin) {
        // Sent back inside: from the public address and the sender's port,
        // as the partner's public mapping looks from outside.
        if (auto e = inNs(role, {"nft", "add", "rule", "ip", "lab", "outbound", "oifname", "lan", "ct", "status",
                                 "dnat", "snat", "to", state.wan})) {
            return e;
        }
    }
    return std::nullopt;
}

std::optional<failure> natLab::changeAddress(const std::string& role, const std::string& address) {
    if (!routers.count(role)) return failure{role + " is no router of this lab"};
    if (auto e = inNs(role, {"ip", "addr", "add", address + "/24", "dev", "wan"})) return e;
    bool random = routers.at(role).kind == natKind::symmetric;
    routers.at(role).wan = address;
    if (auto e = outboundRules(role, "snat to " + address + (random ? " fully-random" : ""))) return e;
    if (role == "natA") publicA = address;
    if (role == "natB" || (role == "natA" && plan.share != sharing::apart)) publicB = address;
    return inNs(role, {"conntrack", "-F"});
}

std::optional<failure> natLab::changePorts(const std::string& role, const std::string& ports) {
    if (!routers.count(role)) return failure{role + " is no router of this lab"};
    const auto& wan = routers.at(role).wan;
    if (auto e = outboundRules(role, "meta l4proto udp snat to " + wan + ":" + ports)) return e;
    return inNs(role, {"conntrack", "-F"});
}

std::optional<failure> natLab::blockDirect(bool blocked) {
    const std::string& srv = names.at("srv");
    // On the bridge, between the two sides' ports: the server's own traffic passes.
    (void)step({"ip", "netns", "exec", srv, "nft", "delete", "table", "bridge", "cut"});
    if (!blocked) return std::nullopt;
    for (std::vector<std::string> argv : {
             std::vector<std::string>{"add", "table", "bridge", "cut"},
             {"add", "chain", "bridge", "cut", "block", "{ type filter hook forward priority -10 ; }"},
             {"add", "rule", "bridge", "cut", "block", "iifname", "{ toA, toB, wireB }", "oifname", "{ toA, toB, wireB }",
              "drop"},
         }) {
        argv.insert(argv.begin(), {"ip", "netns", "exec", srv, "nft"});
        if (auto e = step(argv)) return e;
    }
    return std::nullopt;
}

// The recipe in the comment at the top: two taps, a bridge for natA's
// link, a hub on one tap and the wire between the hub and the other tap.
std::optional<failure> natLab::delayNatA(const wireDelay& slow) {
    const std::string& srv = names["srv"];
    for (std::vector<std::string> argv : {
             std::vector<std::string>{"link", "add", "slowA", "type", "bridge"},
             {"tuntap", "add", "dev", "wireA", "mode", "tap"},
             {"tuntap", "add", "dev", "wireB", "mode", "tap"},
             {"link", "set", "toA", "nomaster"},
             {"link", "set", "toA", "master", "slowA"},
             {"link", "set", "wireA", "master", "slowA"},
             {"link", "set", "wireB", "master", "pub"},
             {"link", "set", "slowA", "up"},
             {"link", "set", "wireA", "up"},
             {"link", "set", "wireB", "up"},
         }) {
        argv.insert(argv.begin(), {"ip", "-n", srv});
        if (auto e = step(argv)) return e;
    }
    std::string d = dir.string();
    std::string spread = std::to_string(slow.delay.count()) + "+" + std::to_string(slow.jitter.count());
    // Both leave the foreground at once; their output goes to files, so
    // that nothing keeps our pipes open.
    if (auto e = inNs("srv", {"sh", "-c",
                              "vde_switch --daemon --hub --tap wireA --sock " + d + "/switch --pidfile " + d +
                                  "/switch.pid </dev/null >" + d + "/switch.log 2>&1"})) {
        return e;
    }
    if (auto e = inNs("srv", {"sh", "-c",
                              "setsid -f sh -c 'sleep infinity | wirefilter -v " + d + "/switch:tap://wireB -d " +
                                  spread + (slow.reorder ? " --nofifo" : "") + "' </dev/null >" + d +
                                  "/wire.log 2>&1"})) {
        return e;
    }
    // A tap has a carrier once a process holds it: then the wire is up.
    for (int i = 0; i < 100; ++i) {
        auto links = run({"ip", "-n", srv, "link", "show"});
        if (!links.ok()) return links.error();
        bool waiting = false;
        std::istringstream lines(links.value());
        for (std::string line; std::getline(lines, line);) {
            if ((line.find(" wireA:") != std::string::npos || line.find(" wireB:") != std::string::npos) &&
                line.find("NO-CARRIER") != std::string::npos) {
                waiting = true;
            }
        }
        if (!waiting) return std::nullopt;
        std::this_thread::sleep_for(50ms);
    }
    return failure{"the delay's wire did not come up within 5 s\n" + wireLogs()};
}

std::string codeFrom(const std::string& errors) {
    const std::string marker = "match code: ";
    auto at = errors.find(marker);
    if (at == std::string::npos) return "";
    auto start = at + marker.size();
    return errors.substr(start, errors.find('\n', start) - start);
}

std::size_t occurrences(const std::string& text, std::string_view of) {
    std::size_t n = 0;
    for (auto at = text.find(of); at != std::string::npos; at = text.find(of, at + 1)) ++n;
    return n;
}

std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(prefix)) lines.push_back(line);
    return lines;
}

}  // namespace quon::client
