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
    std::size_t line = 0;  // where the map names it; 0 for a plain HOST:PORT
    bool draining = false;  // marked drain: joins go on, new hostings never choose it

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
//   # REGION HOST PORT, or REGION HOST FIRST-LAST, then drain or nothing
//   eu   relay1.example.net 7000-7099
//   us   203.0.113.7        7000-7049
//   us   203.0.113.8        7000-7049 drain
//
// Instances are numbered in file order from 0, ports in order within a line.
// A plain HOST:PORT is a pool of one, whose codes have no instance part.
class relayPool {
public:
    static result<relayPool> parse(std::string_view text);
    // A file that exists is read as a map; a path that is no file but a
    // HOST:PORT is a pool of one; else the error says why it cannot be read.
    static result<relayPool> load(const std::string& path);

    std::size_t size() const { return list.size(); }
    const poolInstance& operator[](std::size_t i) const { return list[i]; }
    const std::vector<poolInstance>& instances() const { return list; }
    // In the order the map first names them.
    std::vector<std::string> regions() const;
    bool hasRegion(std::string_view name) const;

    // The instance part of a share code is its number in the code alphabet,
    // whose first character is the zero digit: 1 character up to instance
    // 25, 2 up to 675, 3 beyond. Read, it may have 1 to 3 characters
    // whatever the map's size ("26" and "6" both name instance 3), so a map
    // that grows never changes the codes of the instances it had.
    // prefixLength() is the longest in this map's codes: 0 for a pool of one.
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
