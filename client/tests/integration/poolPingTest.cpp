// quon-peer ping --pool against a thousand instances on loopback: one
// thread answering RPING on a thousand sockets as the server does (a
// thousand quon-relay processes would cost far more than what they show).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/wireWords.h"
#include "relay/protocol.h"
#include "relay/relayServer.h"
#include "tests/support/peerTool.h"

namespace quon::client {
namespace {

using namespace std::chrono_literals;
using quon::testing::peerTool;

// Sockets on 127.0.0.1 at ports the system picks, answered from one thread
// with one epoll until the object goes. Per socket: answer, drop the first
// few pings, or be closed (a dead instance: the port answers nothing).
class pongResponder {
public:
    explicit pongResponder(std::size_t count) : dropFirst(count, 0) {
        poll = ::epoll_create1(EPOLL_CLOEXEC);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
                if (fd >= 0) ::close(fd);
                return;
            }
            epoll_event watch{};
            watch.events = EPOLLIN;
            watch.data.u64 = i;
            ::epoll_ctl(poll, EPOLL_CTL_ADD, fd, &watch);
            fds.push_back(fd);
            ports.push_back(ntohs(address.sin_port));
        }
    }
    ~pongResponder() {
        stop = true;
        if (worker.joinable()) worker.join();
        for (int fd : fds) {
            if (fd >= 0) ::close(fd);
        }
        if (poll >= 0) ::close(poll);
    }
    bool ready() const { return poll >= 0 && fds.size() == dropFirst.size(); }

    // Before start().
    void close(std::size_t i) {
        ::close(fds[i]);
        fds[i] = -1;
    }
    void drop(std::size_t i, int pings) { dropFirst[i] = pings; }

    void start() {
        worker = std::thread([this] { serve(); });
    }

    // "eu 127.0.0.1 PORT" per instance, two regions.
    std::string map() const {
        std::string out;
        for (std::size_t i = 0; i < ports.size(); ++i) {
            out += (i % 2 == 0 ? "eu 127.0.0.1 " : "us 127.0.0.1 ") + std::to_string(ports[i]) + "\n";
        }
        return out;
    }
    std::string endpoint(std::size_t i) const { return "127.0.0.1:" + std::to_string(ports[i]); }

private:
    void serve() {
        // Bounded in time: the test's own limit on the tool is far shorter.
        auto giveUpAt = std::chrono::steady_clock::now() + 120s;
        std::vector<epoll_event> events(256);
        char buffer[2048];
        while (!stop && std::chrono::steady_clock::now() < giveUpAt) {
            int n = ::epoll_wait(poll, events.data(), static_cast<int>(events.size()), 20);
            for (int e = 0; e < n; ++e) {
                auto i = static_cast<std::size_t>(events[e].data.u64);
                // Bounded per wake-up, so one socket cannot hold the others up.
                for (int k = 0; k < 64; ++k) {
                    sockaddr_storage from{};
                    socklen_t length = sizeof from;
                    ssize_t got = ::recvfrom(fds[i], buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
                    if (got < 0) break;
                    auto [word, argument] =
                        relayServer::parseCommand(trimWhiteSpace({buffer, static_cast<std::size_t>(got)}));
                    if (word != pingWord) continue;
                    if (dropFirst[i] > 0) {
                        --dropFirst[i];
                        continue;
                    }
                    std::string pong = std::string{pongPrefix} + std::string{argument};
                    (void)::sendto(fds[i], pong.data(), pong.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
                }
            }
        }
    }

    int poll = -1;
    std::vector<int> fds;
    std::vector<int> ports;
    std::vector<int> dropFirst;  // the serving thread's once started
    std::atomic<bool> stop{false};
    std::thread worker;
};

// The map in a temporary file, removed at the end.
struct mapFile {
    std::string path;
    explicit mapFile(const std::string& text) {
        std::error_code ec;
        std::string pattern = (std::filesystem::temp_directory_path(ec) / "quon-pool-ping-XXXXXX").string();
        int fd = ::mkstemp(pattern.data());
        if (fd < 0) return;
        ::close(fd);
        path = pattern;
        std::ofstream(path) << text;
    }
    ~mapFile() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove(path, ec);
    }
};

constexpr std::size_t thousand = 1000;

TEST(quonPeerPoolPing, aThousandInstancesOnOneHostAllAnswer) {
    pongResponder instances(thousand);
    ASSERT_TRUE(instances.ready());
    instances.start();
    mapFile map(instances.map());
    ASSERT_FALSE(map.path.empty());
    auto tool = peerTool({"ping", "--pool", map.path});
    ASSERT_TRUE(tool);
    EXPECT_EQ(tool->waitExit(60s), 0) << tool->errors();
    const std::string& out = tool->output();
    EXPECT_NE(out.find("1000 instances in 2 regions"), std::string::npos) << out.substr(0, 200);
    EXPECT_EQ(out.find("no answer"), std::string::npos) << tool->errors();
    EXPECT_NE(out.find("instance 999  us  " + instances.endpoint(999) + "  "), std::string::npos);
    EXPECT_NE(out.find("--- 1000 of 1000 instances answered\n"), std::string::npos) << tool->errors();
}

// Only the instances that are really down are reported, and one that lost
// a ping answers when asked again.
TEST(quonPeerPoolPing, onlyTheInstancesReallyDownAreReportedDown) {
    pongResponder instances(thousand);
    ASSERT_TRUE(instances.ready());
    const std::vector<std::size_t> down = {3, 500, 998};
    for (std::size_t i : down) instances.close(i);
    instances.drop(10, 1);  // answers the second request
    instances.drop(11, 2);  // answers the third
    instances.start();
    mapFile map(instances.map());
    ASSERT_FALSE(map.path.empty());
    auto tool = peerTool({"ping", "--pool", map.path, "-W", "0.5"});
    ASSERT_TRUE(tool);
    EXPECT_EQ(tool->waitExit(60s), 1) << tool->errors();
    const std::string& out = tool->output();
    std::size_t noAnswers = 0;
    for (auto at = out.find("no answer"); at != std::string::npos; at = out.find("no answer", at + 1)) ++noAnswers;
    EXPECT_EQ(noAnswers, down.size());
    for (std::size_t i : down) {
        std::string region = i % 2 == 0 ? "eu" : "us";
        EXPECT_NE(out.find("instance " + std::to_string(i) + "  " + region + "  " + instances.endpoint(i) + "  no answer\n"),
                  std::string::npos)
            << i;
    }
    EXPECT_NE(out.find("instance 10  eu  " + instances.endpoint(10)), std::string::npos);
    EXPECT_NE(out.find(" ms (1 of 2 answered)\n"), std::string::npos);
    EXPECT_NE(out.find(" ms (1 of 3 answered)\n"), std::string::npos);
    EXPECT_NE(out.find("--- 997 of 1000 instances answered\n"), std::string::npos);
    EXPECT_NE(out.find("--- asked 5 instances again: 2 answered\n"), std::string::npos);
    EXPECT_NE(tool->errors().find("3 of 1000 instances did not answer"), std::string::npos) << tool->errors();
}

}  // namespace
}  // namespace quon::client
