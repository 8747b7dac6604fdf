#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quon/endpoint.h"
#include "quon/relayPool.h"

namespace quon::client {

// The addresses of a pool's instances: one lookup per host name, however
// many ports the map gives it, remembered with its failure. Every name of
// the map is looked up at the first call, so that two names of one server
// are found whichever instance is asked for first: answers come by address,
// and one server's would be credited to either instance. The later of the
// two in the map gets the error.
class instanceResolver {
public:
    explicit instanceResolver(relayPool p) : pool(std::move(p)) {}

    result<peerAddress> operator()(std::size_t instance) {
        if (!addresses) resolveAll();
        return (*addresses)[instance];
    }
    result<peerAddress> operator()(const poolInstance& instance) {
        if (!addresses) resolveAll();
        auto it = numbers.find({instance.host, instance.port});
        if (it == numbers.end()) return failure{instance.endpoint() + " is no instance of the pool map", errorKind::badInput};
        return (*addresses)[it->second];
    }

private:
    // "relay9.example.net does not resolve: Name or service not known"
    static result<peerAddress> named(const std::string& host, result<peerAddress> found) {
        if (found.ok() || found.error().kind != errorKind::nameResolution) return found;
        std::string why = found.error().text;
        std::string said = "cannot resolve " + host + ": ";
        if (why.starts_with(said)) why.erase(0, said.size());
        return failure{host + " does not resolve: " + why, errorKind::nameResolution};
    }

    void resolveAll() {
        std::map<std::string, result<peerAddress>> hosts;
        std::map<std::string, std::size_t> byAddress;  // address text -> the first instance there
        addresses.emplace();
        addresses->reserve(pool.size());
        for (std::size_t i = 0; i < pool.size(); ++i) {
            const poolInstance& instance = pool[i];
            numbers.emplace(std::pair{instance.host, instance.port}, i);
            auto host = hosts.find(instance.host);
            if (host == hosts.end()) {
                poolInstance anyPort = instance;
                anyPort.port = 1;
                host = hosts.emplace(instance.host, named(instance.host, resolveEndpoint(anyPort.endpoint()))).first;
            }
            if (!host->second.ok()) {
                addresses->push_back(host->second.error());
                continue;
            }
            peerAddress address = host->second.value();
            address.port = instance.port;
            auto [first, fresh] = byAddress.try_emplace(address.text(), i);
            if (fresh) {
                addresses->push_back(address);
                continue;
            }
            const poolInstance& earlier = pool[first->second];
            addresses->push_back(failure{"pool map lines " + std::to_string(earlier.line) + " and " +
                                             std::to_string(instance.line) + ": " + earlier.endpoint() + " and " +
                                             instance.endpoint() + " are the same server (" + address.text() + ")",
                                         errorKind::badPoolMap});
        }
    }

    relayPool pool;
    std::optional<std::vector<result<peerAddress>>> addresses;  // by instance
    std::map<std::pair<std::string, std::uint16_t>, std::size_t> numbers;  // host and port as the map has them
};

}  // namespace quon::client
