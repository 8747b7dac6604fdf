/*
 * Asks a router for a public UDP port, over NAT-PMP or UPnP-IGD, behind the one mappingProtocol
 * interface. Both map() methods fetch the router's external address first, then request the
 * mapping, and block while they wait. Each object remembers its last mapping in made: a later
 * map() asks for the same external port again, and unmap() needs it to delete the mapping. The
 * UPnP side also keeps the gateway it discovered, while the NAT-PMP side opens a fresh socket per
 * call. Without QUON_PORT_MAPPING only the decision about refusals is left, and both factories
 * return null.
 */
#include "client/routerProtocols.h"

#include <charconv>
#include <string>

#if QUON_PORT_MAPPING
#include <arpa/inet.h>
#include <sys/select.h>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <natpmp.h>
#endif

namespace quon::client {

// Each flag lets its fallback be chosen once, so a caller that sets the flag after each answer
// cannot loop. For example, 725 gives permanentLease, a following 718 gives anyPort, and another
// 718 gives giveUp.
upnpRetry afterUpnpRefusal(int code, bool triedPermanent, bool triedAnyPort) {
    constexpr int conflictInMappingEntry = 718;
    constexpr int onlyPermanentLeasesSupported = 725;
    if (code == onlyPermanentLeasesSupported && !triedPermanent) return upnpRetry::permanentLease;
    if (code == conflictInMappingEntry && !triedAnyPort) return upnpRetry::anyPort;
    return upnpRetry::giveUp;
}

#if QUON_PORT_MAPPING
namespace {

using std::chrono::steady_clock;

// One NAT-PMP exchange with the default gateway at a time, each bounded by
// exchangeLimit: libnatpmp's own retries would go on for a minute.
class natPmp final : public mappingProtocol {
public:
    std::string_view name() const override { return "NAT-PMP"; }

    result<routerAnswer> map(std::uint16_t internalPort, std::chrono::seconds lease) override {
        // A lifetime of 0 would delete the mapping: NAT-PMP has no permanent one.
        auto seconds = lease.count() > 0 ? lease.count() : portMapping::defaultLease.count();
        // Opened anew for each call, so the default gateway is looked up again each time. Its
        // destructor closes the socket on every return below.
        gateway g;
        if (initnatpmp(&g.n, 0, 0) < 0) return failure{"NAT-PMP: no default gateway"};
        g.open = true;
        natpmpresp_t answer{};
        if (sendpublicaddressrequest(&g.n) < 0) return failure{"NAT-PMP: cannot send"};
        // The address has to be copied out before the next exchange, which reuses answer.
        if (auto error = g.await(answer, NATPMP_RESPTYPE_PUBLICADDRESS)) return *error;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &answer.pnu.publicaddress.addr, text, sizeof text);
        // A renewal asks for the port the router gave last time, so the address already told to
        // others can stay valid. The first request prefers the same number outside as inside.
        std::uint16_t wanted = made ? made->external : internalPort;
        if (sendnewportmappingrequest(&g.n, NATPMP_PROTOCOL_UDP, internalPort, wanted,
                                      static_cast<std::uint32_t>(seconds)) < 0) {
            return failure{"NAT-PMP: cannot send"};
        }
        if (auto error = g.await(answer, NATPMP_RESPTYPE_UDPPORTMAPPING)) return *error;
        // Taken from the answer, not from wanted: the gateway may grant another port. If an
        // exchange above fails, made keeps the earlier mapping, so unmap() can still delete that
        // one.
        made = mapping{internalPort, answer.pnu.newportmapping.mappedpublicport};
        return routerAnswer{text, answer.pnu.newportmapping.mappedpublicport,
                            std::chrono::seconds(answer.pnu.newportmapping.lifetime)};
    }

    void unmap() override {
        if (!made) return;
        gateway g;
        if (initnatpmp(&g.n, 0, 0) < 0) return;
        g.open = true;
        // Lifetime 0 and public port 0 delete the mapping of our port.
        if (sendnewportmappingrequest(&g.n, NATPMP_PROTOCOL_UDP, made->internal, 0, 0) >= 0) {
            // The wait gives the library a chance to send the request again if it was lost. The
            // outcome is ignored, and made is cleared either way.
            natpmpresp_t answer{};
            (void)g.await(answer, NATPMP_RESPTYPE_UDPPORTMAPPING);
        }
        made.reset();
    }

private:
    // Bounds one await(), not a whole call: map() makes two exchanges and so may take about two
    // seconds, unmap() one.
    static constexpr std::chrono::milliseconds exchangeLimit{1000};
    struct mapping {
        std::uint16_t internal;
        std::uint16_t external;
    };
    std::optional<mapping> made;

    struct gateway {
        natpmp_t n{};
        // Set only after initnatpmp succeeded, so the destructor never closes a handle that was
        // not opened. Copying is deleted because two copies would close the same socket.
        bool open = false;
        gateway() = default;
        gateway(const gateway&) = delete;
        gateway& operator=(const gateway&) = delete;
        ~gateway() {
            if (open) closenatpmp(&n);
        }
        // The answer to the request sent last, within exchangeLimit.
        std::optional<failure> await(natpmpresp_t& answer, int type) {
            auto giveUpAt = steady_clock::now() + exchangeLimit;
            // The deadline normally ends the loop; the count also bounds it if rounds return at
            // once without a usable answer.
            for (int round = 0; round < 64; ++round) {
                timeval wait{};
                // The time until the library wants to send the request again, which is shorter or
                // longer than what remains of our limit.
                if (getnatpmprequesttimeout(&n, &wait) < 0) return failure{"NAT-PMP: no request under way"};
                auto left = std::chrono::duration_cast<std::chrono::microseconds>(giveUpAt - steady_clock::now());
                if (left.count() <= 0) return failure{"NAT-PMP: the gateway did not answer", errorKind::timeout};
                auto libraryWait = std::chrono::seconds(wait.tv_sec) + std::chrono::microseconds(wait.tv_usec);
                // Sleeps no longer than our own deadline. With 400 ms left and a library wait of
                // 500 ms, select gets 0 s and 400000 us.
                if (libraryWait > left) {
                    wait.tv_sec = static_cast<time_t>(left.count() / 1000000);
                    wait.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
                }
                // Built again each round, since select overwrites the set.
                fd_set readable;
                FD_ZERO(&readable);
                FD_SET(n.s, &readable);
                if (select(n.s + 1, &readable, nullptr, nullptr, &wait) < 0) return failure{"NAT-PMP: select failed"};
                // Called after a select timeout as well: this call is what resends the request
                // when it is due, and it then returns NATPMP_TRYAGAIN.
                int r = readnatpmpresponseorretry(&n, &answer);
                if (r == NATPMP_TRYAGAIN) continue;
                if (r < 0) return failure{"NAT-PMP: error " + std::to_string(r)};
                // pnu is a union, so an answer of another type would be read through the wrong
                // member.
                if (answer.type != type) continue;
                return std::nullopt;
            }
            return failure{"NAT-PMP: the gateway did not answer", errorKind::timeout};
        }
    };
};

// SSDP discovery once (discoveryWait), then SOAP calls to the IGD found,
// which libminiupnpc bounds with its own socket timeouts.
class upnpIgd final : public mappingProtocol {
public:
    explicit upnpIgd(std::chrono::milliseconds wait) : discoveryWait(wait) {}
    // Frees the URL strings but sends nothing to the router: unmap() has to be called first if the
    // mapping is to go.
    ~upnpIgd() override {
        if (found) FreeUPNPUrls(&urls);
    }
    upnpIgd(const upnpIgd&) = delete;
    upnpIgd& operator=(const upnpIgd&) = delete;

    std::string_view name() const override { return "UPnP-IGD"; }

    result<routerAnswer> map(std::uint16_t internalPort, std::chrono::seconds lease) override {
        // A gateway once found is used for the object's lifetime; after a failed discovery the
        // next map() searches again.
        if (!found) {
            if (auto error = discover()) return *error;
        }
        char external[40] = {};
        // Asked before any mapping is made, so a failure here leaves the router unchanged.
        int got = UPNP_GetExternalIPAddress(urls.controlURL, data.first.servicetype, external);
        if (got != UPNPCOMMAND_SUCCESS) return failure{"UPnP-IGD: GetExternalIPAddress failed: " + std::to_string(got)};
        std::string inPort = std::to_string(internalPort);
        std::string outPort = made ? made->external : inPort;
        std::string leaseText = std::to_string(lease.count());
        // A requested lease of 0 already is the permanent one, so a 725 then gives up at once
        // instead of repeating the same request.
        bool triedPermanent = lease.count() == 0, anyPort = false, mappedNow = false;
        int r = UPNPCOMMAND_UNKNOWN_ERROR;
        // Each refusal either sets one of the two flags or returns, so at most three requests go
        // out. With a lease of 3600: 725 leads to lease 0, 718 then leads to AddAnyPortMapping,
        // and a third refusal ends it.
        for (int attempt = 0; attempt < 4 && !mappedNow; ++attempt) {
            char reserved[8] = {};
            r = anyPort ? UPNP_AddAnyPortMapping(urls.controlURL, data.first.servicetype, outPort.c_str(),
                                                 inPort.c_str(), lanAddress, description, "UDP", nullptr,
                                                 leaseText.c_str(), reserved)
                        : UPNP_AddPortMapping(urls.controlURL, data.first.servicetype, outPort.c_str(),
                                              inPort.c_str(), lanAddress, description, "UDP", nullptr,
                                              leaseText.c_str());
            if (r == UPNPCOMMAND_SUCCESS) {
                // The router picked the port and wrote it here as text; from now on that is the
                // one to report, renew and delete.
                if (anyPort) outPort = reserved;
                mappedNow = true;
                break;
            }
            switch (afterUpnpRefusal(r, triedPermanent, anyPort)) {
                case upnpRetry::permanentLease:
                    triedPermanent = true;
                    leaseText = "0";
                    break;
                case upnpRetry::anyPort:
                    anyPort = true;
                    break;
                case upnpRetry::giveUp:
                    return failure{"UPnP-IGD: the port mapping was refused: " + std::to_string(r)};
            }
        }
        if (!mappedNow) return failure{"UPnP-IGD: the port mapping was refused: " + std::to_string(r)};
        made = mapping{outPort};
        std::int64_t port = 0, granted = 0;
        std::from_chars(outPort.data(), outPort.data() + outPort.size(), port);  // 0 if not a number: refused later
        // Reports the lease that was accepted as asked for: 0 after the fallback to a permanent
        // one, whatever the caller wanted.
        std::from_chars(leaseText.data(), leaseText.data() + leaseText.size(), granted);
        return routerAnswer{external, port, std::chrono::seconds(granted)};
    }

    void unmap() override {
        if (!made || !found) return;
        (void)UPNP_DeletePortMapping(urls.controlURL, data.first.servicetype, made->external.c_str(), "UDP", nullptr);
        // Forgotten even if the router refused the deletion, so the next map() starts again from
        // the internal port.
        made.reset();
    }

private:
    static constexpr const char* description = "quon-peer";

    std::optional<failure> discover() {
        int error = 0;
        // One search, for the gateway device: upnpDiscover would wait as
        // long again for each of four kinds of device that no one answers.
        // A later version of the device answers a search for version 1.
        UPNPDev* devices = upnpDiscoverDevice("urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                                              static_cast<int>(discoveryWait.count()), nullptr, nullptr,
                                              UPNP_LOCAL_PORT_ANY, 0, 2, &error);
        if (devices == nullptr) return failure{"UPnP-IGD: no device answered the discovery", errorKind::timeout};
#if MINIUPNPC_API_VERSION >= 18
        // The newer call needs a buffer for the WAN address too. The address map() reports still
        // comes from GetExternalIPAddress.
        char wanAddress[64] = {};
        int igd = UPNP_GetValidIGD(devices, &urls, &data, lanAddress, sizeof lanAddress, wanAddress, sizeof wanAddress);
#else
        int igd = UPNP_GetValidIGD(devices, &urls, &data, lanAddress, sizeof lanAddress);
#endif
        // The list can go now, because urls and data hold their own copies of what is needed.
        freeUPNPDevlist(devices);
        if (igd == 0) return failure{"UPnP-IGD: no gateway device among those that answered"};
        if (igd != 1) {
            // A device that is no connected IGD maps nothing useful.
            FreeUPNPUrls(&urls);
            // found stays false here, so the destructor does not free these strings a second time.
            urls = {};
            return failure{"UPnP-IGD: the gateway device is not connected"};
        }
        found = true;
        return std::nullopt;
    }

    std::chrono::milliseconds discoveryWait;
    // True exactly while urls owns strings to free and data and lanAddress describe a usable
    // gateway.
    bool found = false;
    UPNPUrls urls{};
    IGDdatas data{};
    // Our own address as seen towards the gateway, filled in by discover(); the router forwards
    // the mapped port to it.
    char lanAddress[64] = {};
    struct mapping {
        // Kept as text, the form in which the SOAP calls take and return ports.
        std::string external;
    };
    std::optional<mapping> made;
};

}  // namespace

std::unique_ptr<mappingProtocol> natPmpProtocol() { return std::make_unique<natPmp>(); }
std::unique_ptr<mappingProtocol> upnpProtocol(std::chrono::milliseconds discoveryWait) {
    return std::make_unique<upnpIgd>(discoveryWait);
}
#else
// Callers have to check for null before using the protocol.
std::unique_ptr<mappingProtocol> natPmpProtocol() { return nullptr; }
std::unique_ptr<mappingProtocol> upnpProtocol(std::chrono::milliseconds) { return nullptr; }
#endif

}  // namespace quon::client
