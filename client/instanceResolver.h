#pragma once

#include <map>
#include <string>

#include "quon/endpoint.h"
#include "quon/relayPool.h"

namespace quon::client {

// The addresses of a pool's instances: one lookup per host name, however
// many ports the map gives it, remembered with its failure.
class instanceResolver {
public:
    result<peerAddress> operator()(const poolInstance& instance) {
        auto it = hosts.find(instance.host);
        if (it == hosts.end()) {
            poolInstance anyPort = instance;
            anyPort.port = 1;
            auto found = resolveEndpoint(anyPort.endpoint());
            if (!found.ok() && found.error().kind == errorKind::nameResolution) {
                // "relay9.example.net does not resolve: Name or service not known"
                std::string why = found.error().text;
                std::string said = "cannot resolve " + instance.host + ": ";
                if (why.starts_with(said)) why.erase(0, said.size());
                found = failure{instance.host + " does not resolve: " + why, errorKind::nameResolution};
            }
            it = hosts.emplace(instance.host, std::move(found)).first;
        }
        if (!it->second.ok()) return it->second.error();
        peerAddress address = it->second.value();
        address.port = instance.port;
        return address;
    }

private:
    std::map<std::string, result<peerAddress>> hosts;
};

}  // namespace quon::client
