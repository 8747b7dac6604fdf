#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quon/result.h"

namespace quon::client {

class instanceHealth;

// A share code names its instance with up to three characters of the code
// alphabet: 26^3 instances at most in one map.
inline constexpr std::size_t maxPoolInstances = 26 * 26 * 26;

struct poolInstance {
    std::string region;
    std::string host;  // a name or an IP address, as the map has it
    std::uint16_t port = 0;
    std::size_t line = 0;  // where the map names it
    bool draining = false;  // joins work as ever; new hostings never choose it

    std::string endpoint() const;  // "host:port", "[v6]:port"
};

// What a typed share code says in a pool: which instance, and the rest of
// the code (the server's six characters and the secret, normalized).
struct pooledCode {
    std::size_t instance = 0;
    std::string code;
    pooledCode() = default;
    pooledCode(std::size_t i, std::string c) : instance(i), code(std::move(c)) {}
    pooledCode(pooledCode&&) = default;
    pooledCode& operator=(pooledCode&&) = default;
    ~pooledCode();  // wipes the secret
};

// Many servers behind one share code: a map that both peers have. The
// servers know nothing of it; the host picks an instance and the share code
// tells the guest which one.
//
//   # REGION HOST PORT, or REGION HOST FIRST-LAST
//   eu   relay1.example.net 7000-7099
//   us   203.0.113.7        7000-7049
//
// Instances are numbered in file order from 0, ports in order within a line.
// A plain HOST:PORT is a pool of one, whose codes have no instance part.
class relayPool {
public:
    static result<relayPool> parse(std::string_view text);
    static result<relayPool> load(const std::string& path);

    std::size_t size() const { return list.size(); }
    const poolInstance& operator[](std::size_t i) const { return list[i]; }
    const std::vector<poolInstance>& instances() const { return list; }
    // In the order the map first names them.
    std::vector<std::string> regions() const;
    bool hasRegion(std::string_view name) const;

    // How many characters name an instance in a share code: 0 for a pool of
    // one, then 1 up to 26 instances, 2 up to 676, 3 up to 17,576.
    std::size_t prefixLength() const;
    std::string instanceCode(std::size_t index) const;
    // Any case, spaces and dashes, as parseShareCode takes them. The errors
    // never repeat what was typed: it holds the secret.
    result<pooledCode> splitShareCode(std::string_view typed) const;

    // Which instances went silent lately; shared by every copy of this pool,
    // so later hostings skip them.
    instanceHealth& health() const { return *memory; }

private:
    std::vector<poolInstance> list;
    std::shared_ptr<instanceHealth> memory;
};

}  // namespace quon::client
