// A peer behind a router that runs Debian's miniupnpd asks it for a port
// mapping, and the partner reaches it there although both routers give every
// flow a random public port, where hole punching alone fails. All inside
// network namespaces that this test builds and removes:
//
//   peerA 192.168.77.2 -- 192.168.77.1 natA 11.0.0.2 --+   (miniupnpd: NAT-PMP, UPnP-IGD)
//                                                      bridge "pub" in srv, 11.0.0.1 (quon-relay)
//   peerB 192.168.78.2 -- 192.168.78.1 natB 11.0.0.3 --+
//
// miniupnpd takes a documentation or private address on its public side
// for one behind another NAT and maps nothing, so the public side here is
// 11.0.0.0/24; those links exist inside these namespaces alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include "client/tests/nat/natLab.h"
#include "tests/support/serverProcess.h"

namespace quon::client {
namespace {

using namespace std::chrono_literals;
using quon::testing::childProcess;
using quon::testing::peerBinary;
using quon::testing::runningServer;
using quon::testing::scratchDir;

constexpr std::string_view namePrefix = "quon-pm-";
constexpr const char* serverIp = "11.0.0.1";

// Which of its protocols the router's miniupnpd answers.
struct routerProtocols {
    bool natPmp = true, upnp = true;
};

// The five namespaces and miniupnpd in natA; the destructor ends every
// process in them and removes them all, whatever state the setup reached.
class mappingLab {
public:
    explicit mappingLab(routerProtocols answers) {
        std::random_device seed;
        std::string base = std::string{namePrefix} + std::to_string(::getpid()) + "-" + std::to_string(seed() % 100000);
        for (const char* role : {"srv", "natA", "natB", "peerA", "peerB"}) names[role] = base + "-" + role;
        error = build();
        if (!error) error = startMiniupnpd(answers);
    }
    ~mappingLab() {
        for (const auto& [role, name] : created) endProcessesIn(name);
        for (const auto& [role, name] : created) (void)run({"ip", "netns", "del", name});
    }
    mappingLab(const mappingLab&) = delete;
    mappingLab& operator=(const mappingLab&) = delete;

    const std::optional<failure>& setupError() const { return error; }
    std::vector<std::string> in(const std::string& role) const { return {"ip", "netns", "exec", names.at(role)}; }
    // natA's redirections, as miniupnpd keeps them in its chain.
    std::string redirections() const {
        auto listed = run({"ip", "netns", "exec", names.at("natA"), "nft", "list", "chain", "inet", "quonlab",
                           "prerouting_upnp"});
        return listed.ok() ? listed.value() : listed.error().text;
    }
    std::string routerLog() const {
        std::ifstream in(dir.path() / "miniupnpd.log");
        return std::string{std::istreambuf_iterator<char>(in), {}};
    }

private:
    std::optional<failure> step(std::vector<std::string> argv) {
        auto r = run(argv);
        if (!r.ok()) return r.error();
        return std::nullopt;
    }
    std::optional<failure> inNs(const std::string& role, std::vector<std::string> argv) {
        auto full = in(role);
        full.insert(full.end(), argv.begin(), argv.end());
        return step(full);
    }
    std::optional<failure> build() {
        for (const auto& [role, name] : names) {
            if (auto e = step({"ip", "netns", "add", name})) return e;
            created[role] = name;
            if (auto e = step({"ip", "-n", name, "link", "set", "lo", "up"})) return e;
        }
        const std::string& srv = names["srv"];
        for (std::vector<std::string> argv : {std::vector<std::string>{"link", "add", "pub", "type", "bridge"},
                                              {"addr", "add", "11.0.0.1/24", "dev", "pub"},
                                              {"link", "set", "pub", "up"}}) {
            argv.insert(argv.begin(), {"ip", "-n", srv});
            if (auto e = step(argv)) return e;
        }
        struct link {
            const char *a, *aDev, *aAddr, *b, *bDev, *bAddr;
        } links[] = {
            {"natA", "wan", "11.0.0.2/24", "srv", "toA", nullptr},
            {"natB", "wan", "11.0.0.3/24", "srv", "toB", nullptr},
            {"peerA", "eth0", "192.168.77.2/24", "natA", "lan", "192.168.77.1/24"},
            {"peerB", "eth0", "192.168.78.2/24", "natB", "lan", "192.168.78.1/24"},
        };
        for (const auto& l : links) {
            if (auto e = step({"ip", "-n", names[l.a], "link", "add", l.aDev, "type", "veth", "peer", "name", l.bDev,
                               "netns", names[l.b]})) {
                return e;
            }
            for (auto [role, dev, addr] : {std::tuple{l.a, l.aDev, l.aAddr}, std::tuple{l.b, l.bDev, l.bAddr}}) {
                if (addr == nullptr) {
                    if (auto e = step({"ip", "-n", names[role], "link", "set", dev, "master", "pub"})) return e;
                } else if (auto e = step({"ip", "-n", names[role], "addr", "add", addr, "dev", dev})) {
                    return e;
                }
                if (auto e = step({"ip", "-n", names[role], "link", "set", dev, "up"})) return e;
            }
        }
        if (auto e = step({"ip", "-n", names["peerA"], "route", "add", "default", "via", "192.168.77.1"})) return e;
        if (auto e = step({"ip", "-n", names["peerB"], "route", "add", "default", "via", "192.168.78.1"})) return e;
        for (const char* router : {"natA", "natB"}) {
            if (auto e = inNs(router, {"sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"})) return e;
            // Every flow gets a random public port (fully-random), so that
            // punching the address the server saw fails; what arrives
            // unasked is dropped, as at a home router. miniupnpd's chains
            // are empty until it maps: natB has no miniupnpd, the same table.
            std::ofstream rules(dir.path() / "rules.nft");
            rules << "table inet quonlab {\n"
                     "  chain forward_upnp { }\n"
                     "  chain prerouting_upnp { }\n"
                     "  chain postrouting_upnp { }\n"
                     "  chain forward { type filter hook forward priority 0; policy accept;\n"
                     "    ct state established,related accept; iifname \"wan\" jump forward_upnp;\n"
                     "    iifname \"wan\" drop; }\n"
                     "  chain input { type filter hook input priority 0; policy accept;\n"
                     "    iifname \"wan\" ct state new drop; }\n"
                     "  chain prerouting { type nat hook prerouting priority -100; policy accept;\n"
                     "    jump prerouting_upnp; }\n"
                     "  chain postrouting { type nat hook postrouting priority 100; policy accept;\n"
                     "    jump postrouting_upnp; oifname \"wan\" masquerade fully-random; }\n"
                     "}\n";
            rules.close();
            if (auto e = inNs(router, {"nft", "-f", (dir.path() / "rules.nft").string()})) return e;
        }
        return std::nullopt;
    }

    // miniupnpd in the foreground (-d) with its own configuration, its log
    // in our directory; the lab's end ends it.
    std::optional<failure> startMiniupnpd(routerProtocols answers) {
        auto conf = dir.path() / "miniupnpd.conf";
        std::ofstream out(conf);
        out << "ext_ifname=wan\n"
               "listening_ip=lan\n"
               "enable_natpmp="
            << (answers.natPmp ? "yes" : "no") << "\nenable_upnp=" << (answers.upnp ? "yes" : "no")
            << "\nsecure_mode=yes\n"
               "system_uptime=yes\n"
               "uuid=3e6c1c4a-3f5b-4d6e-9d55-1f2a3b4c5d6e\n"
               "upnp_table_name=quonlab\n"
               "upnp_nat_table_name=quonlab\n"
               "upnp_forward_chain=forward_upnp\n"
               "upnp_nat_chain=prerouting_upnp\n"
               "upnp_nat_postrouting_chain=postrouting_upnp\n"
               "allow 1024-65535 192.168.77.0/24 1024-65535\n"
               "deny 0-65535 0.0.0.0/0 0-65535\n";
        out.close();
        std::string command = "exec miniupnpd -d -f " + conf.string() + " -P " + (dir.path() / "pid").string() +
                              " >" + (dir.path() / "miniupnpd.log").string() + " 2>&1";
        auto argv = in("natA");
        argv.insert(argv.end(), {"sh", "-c", command});
        auto started = childProcess::start(argv);
        if (!started.ok()) return started.error();
        daemon = std::move(started.value());
        // Ready once it listens for what it was asked to answer.
        std::string ready = answers.natPmp ? "Listening for NAT-PMP" : "HTTP listening on port";
        for (int i = 0; i < 100; ++i) {
            if (routerLog().find(ready) != std::string::npos) return std::nullopt;
            if (daemon->waitExit(50ms)) break;
        }
        return failure{"miniupnpd did not start:\n" + routerLog()};
    }

    scratchDir dir;  // the rules, miniupnpd's configuration, pid file and log
    std::map<std::string, std::string> names;
    std::map<std::string, std::string> created;
    std::unique_ptr<childProcess> daemon;
    std::optional<failure> error;
};

bool ranFine(const std::vector<std::string>& argv) { return run(argv).ok(); }

struct labRow {
    const char* protocol;  // as the tool names it
    routerProtocols answers;
};
void PrintTo(const labRow& row, std::ostream* out) { *out << row.protocol; }

class portMappingLabTest : public ::testing::TestWithParam<labRow> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the port mapping lab builds network namespaces and needs root";
        if (!ranFine({"ip", "-V"})) GTEST_SKIP() << "the port mapping lab needs ip (Debian package iproute2)";
        if (!ranFine({"nft", "--version"})) GTEST_SKIP() << "the port mapping lab needs nft (Debian package nftables)";
        if (!ranFine({"sh", "-c", "command -v miniupnpd"})) {
            GTEST_SKIP() << "the port mapping lab needs miniupnpd (Debian packages miniupnpd, miniupnpd-nftables)";
        }
        removeStaleNamespaces(namePrefix);
    }

    std::unique_ptr<childProcess> start(const std::string& role, std::vector<std::string> args) {
        auto argv = lab->in(role);
        argv.push_back(peerBinary());
        argv.insert(argv.end(), args.begin(), args.end());
        auto child = childProcess::start(argv);
        EXPECT_TRUE(child.ok()) << child.error().text;
        return child.ok() ? std::move(child.value()) : nullptr;
    }

    static std::string codeFrom(const childProcess& peer) { return quon::client::codeFrom(peer.errors()); }

    std::string server() const { return std::string{serverIp} + ":" + std::to_string(relay->port); }

    // Declared in this order so that the peers and the server go before their lab.
    std::optional<mappingLab> lab;
    std::unique_ptr<runningServer> relay;
    std::unique_ptr<childProcess> host, guest;
};

TEST_P(portMappingLabTest, theRoutersMappingIsTheDirectPathAndGoesWithTheSession) {
    auto [protocol, answers] = GetParam();
    lab.emplace(answers);
    ASSERT_FALSE(lab->setupError()) << lab->setupError()->text;
    auto started = runningServer::start({.prefix = lab->in("srv")});
    ASSERT_TRUE(started.ok()) << started.error().text;
    relay = std::move(started.value());

    host = start("peerA", {"host", server(), "--linger", "1"});
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->waitForError("waiting for a partner", 15s)) << host->errors();
    ASSERT_TRUE(host->waitForError("to this peer (" + std::string{protocol} + ")", 10s))
        << host->errors() << "\nminiupnpd:\n" << lab->routerLog();
    std::smatch found;
    std::string said = host->errors();
    ASSERT_TRUE(std::regex_search(said, found, std::regex{"the router maps 11\\.0\\.0\\.2:([0-9]+) to this peer"}))
        << said;
    std::string mappedPort = found[1];
    // The router forwards that port to the host's inside address.
    EXPECT_NE(lab->redirections().find("dport " + mappedPort + " dnat ip to 192.168.77.2:"), std::string::npos)
        << lab->redirections();

    guest = start("peerB", {"join", server(), codeFrom(*host), "--linger", "1", "--direct"});
    ASSERT_TRUE(guest);
    // Only the mapped port leads through natA: its masquerade gives the
    // flow to the server a random one.
    EXPECT_TRUE(guest->waitForError("switched to the direct path to 11.0.0.2:" + mappedPort, 20s)) << guest->errors();
    ASSERT_TRUE(host->write("from A\n"));
    ASSERT_TRUE(guest->write("from B\n"));
    EXPECT_TRUE(guest->waitForOutput("from A\n", 10s)) << guest->errors();
    EXPECT_TRUE(host->waitForOutput("from B\n", 10s)) << host->errors();

    host->closeInput();
    guest->closeInput();
    EXPECT_EQ(host->waitExit(10s), 0) << host->errors();
    EXPECT_EQ(guest->waitExit(10s), 0) << guest->errors();
    // The session's end removed the mapping.
    EXPECT_EQ(lab->redirections().find("192.168.77.2"), std::string::npos)
        << lab->redirections() << "\nminiupnpd:\n" << lab->routerLog();
}

INSTANTIATE_TEST_SUITE_P(eachProtocol, portMappingLabTest,
                         ::testing::Values(labRow{"NAT-PMP", {true, false}}, labRow{"UPnP-IGD", {false, true}}),
                         [](const auto& row) { return std::string{row.param.protocol} == "NAT-PMP" ? "natPmp" : "upnpIgd"; });

}  // namespace
}  // namespace quon::client
