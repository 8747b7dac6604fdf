#include "bench/enetWorkload.h"

#include <enet/enet.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace quon::bench {

namespace {

constexpr std::size_t channelCount = 2;

struct hostDeleter {
    void operator()(ENetHost* h) const { enet_host_destroy(h); }
};
using hostHandle = std::unique_ptr<ENetHost, hostDeleter>;

// One endpoint: its host and its one peer.
struct enetEndpoint {
    ENetHost* host = nullptr;
    ENetPeer* peer = nullptr;

    std::string send(std::size_t channel, std::string_view bytes) {
        ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
        if (packet == nullptr) return "enet_packet_create failed";
        if (enet_peer_send(peer, static_cast<enet_uint8>(channel), packet) != 0) {
            enet_packet_destroy(packet);
            return "enet_peer_send failed";
        }
        enet_host_flush(host);
        return {};
    }

    template <class onMessage>
    std::string wait(std::int64_t until, onMessage deliver) {
        std::int64_t left = until - nowNs();
        // ENet waits in whole milliseconds: round up, so the next send is not early.
        auto timeoutMs = static_cast<enet_uint32>(left > 0 ? (left + 999'999) / 1'000'000 : 0);
        ENetEvent event;
        int got = enet_host_service(host, &event, timeoutMs);
        for (int round = 0; got > 0 && round < 1000; ++round) {
            if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                deliver(event.channelID,
                        std::string_view(reinterpret_cast<const char*>(event.packet->data), event.packet->dataLength));
                enet_packet_destroy(event.packet);
            } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
                return "ENet peer disconnected";
            }
            got = enet_host_service(host, &event, 0);
        }
        if (got < 0) return "enet_host_service failed";
        return {};
    }
};

std::string peerFigures(const char* name, const ENetPeer* p) {
    char line[320];
    std::snprintf(line, sizeof line,
                  "%s: rtt %u ms (variance %u), lowest %u ms, packets sent %u, lost %u, throttle %u/32, window %u",
                  name, p->roundTripTime, p->roundTripTimeVariance, p->lowestRoundTripTime, p->packetsSent,
                  p->packetsLost, p->packetThrottle, p->windowSize);
    return line;
}

}  // namespace

workloadResult runEnet(const linkShape& shape, const workloadPlan& plan) {
    workloadResult result;
    static bool initialized = enet_initialize() == 0;
    if (!initialized) {
        result.failure = "enet_initialize failed";
        return result;
    }
    ENetAddress serverAddress{};
    enet_address_set_host_ip(&serverAddress, "127.0.0.1");
    serverAddress.port = 0;  // the system picks; enet_host_create reads it back
    hostHandle server{enet_host_create(&serverAddress, 1, channelCount, 0, 0)};
    ENetAddress clientAddress{};
    enet_address_set_host_ip(&clientAddress, "127.0.0.1");
    clientAddress.port = 0;
    hostHandle client{enet_host_create(&clientAddress, 1, channelCount, 0, 0)};
    if (!server || !client) {
        result.failure = "enet_host_create failed";
        return result;
    }
    std::string why;
    auto link = linkEmulator::start(static_cast<std::uint16_t>(server->address.port), shape, why);
    if (!link) {
        result.failure = "link: " + why;
        return result;
    }
    ENetAddress via{};
    enet_address_set_host_ip(&via, "127.0.0.1");
    via.port = link->port();

    enetEndpoint a{client.get(), enet_host_connect(client.get(), &via, channelCount, 0)};
    enetEndpoint b{server.get(), nullptr};
    if (a.peer == nullptr) {
        result.failure = "enet_host_connect failed";
        return result;
    }
    // Both hosts from this thread until both saw the connection, bounded.
    bool aUp = false;
    std::int64_t giveUp = nowNs() + 10 * nsPerSecond;
    while ((!aUp || b.peer == nullptr) && nowNs() < giveUp) {
        ENetEvent event;
        if (enet_host_service(client.get(), &event, 1) > 0 && event.type == ENET_EVENT_TYPE_CONNECT) aUp = true;
        if (enet_host_service(server.get(), &event, 1) > 0 && event.type == ENET_EVENT_TYPE_CONNECT)
            b.peer = event.peer;
    }
    if (!aUp || b.peer == nullptr) {
        result.failure = "ENet did not connect";
        return result;
    }

    // ENet's default limits drop a peer whose reliable command went unanswered
    // through about seven doublings of its timeout and 5 s: at 20 % loss each
    // way that happens within a run. The limits only end the connection;
    // delays and retransmissions are ENet's own.
    for (ENetPeer* p : {a.peer, b.peer}) enet_peer_timeout(p, 0, 30000, 60000);

    runPair(a, b, plan, result);
    result.details = describe(link->stats()) + "\n" + peerFigures("ENet A (client)", a.peer) + "\n" +
                     peerFigures("ENet B (server)", b.peer);
    enet_peer_reset(a.peer);
    enet_peer_reset(b.peer);
    return result;
}

}  // namespace quon::bench
