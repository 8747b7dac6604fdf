#pragma once

// Sockets that a NAT test opens inside one of its lab's namespaces, from a
// thread that joins the namespace, so that the test itself stays where it
// is: a third party that speaks UDP (to the server or anyone in the lab),
// a raw sender that writes IPv4 and UDP headers itself (any source address
// and port: forgeries), and a watcher that sees the UDP datagrams passing a
// device of the namespace, either way.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quon::client {

// An IPv4 address and a port, as text and numbers.
struct labEndpoint {
    std::string ip;
    std::uint16_t port = 0;
    std::string text() const { return ip + ":" + std::to_string(port); }
    bool operator==(const labEndpoint&) const = default;
};

// The socket, made inside namespace `netns`: a function run on a thread
// that joined it; -1 when anything failed.
int socketIn(const std::string& netns, int domain, int type, int protocol, const std::string& device = "");

class thirdParty {
public:
    // Speaks to the server at serverIpText:serverPort; bound to `port` (0: any).
    thirdParty(const std::string& netns, const char* serverIpText, std::uint16_t serverPort, std::uint16_t port = 0);
    ~thirdParty();
    thirdParty(const thirdParty&) = delete;
    thirdParty& operator=(const thirdParty&) = delete;

    bool ok() const { return fd >= 0; }
    void send(std::string_view bytes);
    void sendTo(const labEndpoint& to, std::string_view bytes);
    // Waits up to `limit` for anything, then takes what arrived (at most 256 datagrams).
    std::vector<std::string> receive(std::chrono::milliseconds limit);
    struct datagram {
        labEndpoint from;
        std::string bytes;
    };
    std::vector<datagram> receiveFrom(std::chrono::milliseconds limit);
    // Joins the code and waits for the server's START.
    bool join(const std::string& relayCode);

private:
    int fd = -1;
    sockaddr_in serverAt{};
};

// Sends UDP datagrams with the source it is told, from a raw socket.
class rawSender {
public:
    explicit rawSender(const std::string& netns);
    ~rawSender();
    rawSender(const rawSender&) = delete;
    rawSender& operator=(const rawSender&) = delete;
    bool ok() const { return fd >= 0; }
    bool send(const labEndpoint& from, const labEndpoint& to, std::string_view payload);

private:
    int fd = -1;
};

// What passes one device of a namespace: IPv4 UDP datagrams, in and out.
class packetWatcher {
public:
    packetWatcher(const std::string& netns, const std::string& device);
    ~packetWatcher();
    packetWatcher(const packetWatcher&) = delete;
    packetWatcher& operator=(const packetWatcher&) = delete;
    bool ok() const { return fd >= 0; }
    struct seen {
        labEndpoint from, to;
        std::string payload;
    };
    // Waits up to `limit` for the first, then takes what is there (256 at most).
    std::vector<seen> take(std::chrono::milliseconds limit);

private:
    int fd = -1;
};

}  // namespace quon::client
