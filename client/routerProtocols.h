#pragma once

#include <chrono>
#include <memory>

#include "client/portMapping.h"

namespace quon::client {

// The two ways of asking a router, over Debian's libnatpmp (NAT-PMP; that
// library has no PCP) and libminiupnpc (UPnP-IGD). Built only where
// QUON_PORT_MAPPING is on; elsewhere these make nothing.
std::unique_ptr<mappingProtocol> natPmpProtocol();
std::unique_ptr<mappingProtocol> upnpProtocol(std::chrono::milliseconds discoveryWait);

// What an IGD's refusal of AddPortMapping leads to.
enum class upnpRetry {
    permanentLease,  // 725 OnlyPermanentLeasesSupported: ask again with a lease of 0
    anyPort,         // 718 ConflictInMappingEntry: the port is taken, AddAnyPortMapping lets the router pick
    giveUp,          // anything else, and a second refusal of the same kind
};
// triedPermanent, triedAnyPort: what was already asked for.
upnpRetry afterUpnpRefusal(int code, bool triedPermanent, bool triedAnyPort);

}  // namespace quon::client
