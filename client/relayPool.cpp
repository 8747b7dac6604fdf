#include "quon/relayPool.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <optional>

#include <sodium.h>

#include "client/instanceHealth.h"
#include "client/matchCode.h"
#include "quon/endpoint.h"
#include "quon/peerAddress.h"
#include "quon/shareCode.h"

namespace quon::client {
namespace {

constexpr std::size_t largestMapFile = 4 << 20;

failure badMap(std::size_t line, std::string why) {
    return failure{"pool map line " + std::to_string(line) + ": " + std::move(why), errorKind::badPoolMap};
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

bool isRegionName(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_' || c == '.';
    });
}

bool isHostName(std::string_view s) {
    if (s.empty() || s.size() > 253 || s.front() == '-' || s.front() == '.') return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

// The host as the map's instances are compared: an IP address in its one
// written form, a name in lower case. nullopt for neither.
std::optional<std::string> hostKey(std::string_view host) {
    std::array<std::uint8_t, 16> ip;
    if (parseIPText(host, ip)) {
        auto literal = peerAddress::fromIpText(host, 1);
        if (literal.ok()) return literal.value().ipText();
    }
    if (host.find(':') != std::string_view::npos || !isHostName(host)) return std::nullopt;
    std::string lower{host};
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// "7000" or "7000-7099".
result<std::pair<std::uint16_t, std::uint16_t>> portRange(std::string_view text, std::size_t line) {
    auto dash = text.find('-');
    auto first = parsePort(text.substr(0, dash));
    if (!first.ok()) return badMap(line, first.error().text);
    if (dash == std::string_view::npos) return std::pair{first.value(), first.value()};
    auto last = parsePort(text.substr(dash + 1));
    if (!last.ok()) return badMap(line, last.error().text);
    if (last.value() < first.value()) {
        return badMap(line, "the range " + std::string{text} + " runs backwards (want FIRST-LAST, FIRST <= LAST)");
    }
    return std::pair{first.value(), last.value()};
}

}  // namespace

pooledCode::~pooledCode() { wipeText(code); }

std::string poolInstance::endpoint() const {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

result<relayPool> relayPool::parse(std::string_view text) {
    relayPool pool;
    pool.memory = std::make_shared<instanceHealth>();

    // A plain HOST:PORT: a pool of one.
    auto whole = words(text);
    if (whole.size() == 1 && text.find('\n') == std::string_view::npos && text.find('#') == std::string_view::npos) {
        auto split = splitHostPort(whole.front());
        if (!split.ok()) return failure{split.error().text, errorKind::badPoolMap};
        pool.list.push_back({"default", split.value().first, split.value().second, 1});
        return pool;
    }

    std::map<std::pair<std::string, std::uint16_t>, std::size_t> seen;  // -> instance
    std::size_t lineNumber = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        line = line.substr(0, line.find('#'));
        auto fields = words(line);
        if (fields.empty()) continue;
        if (fields.size() != 3) {
            return badMap(lineNumber, "expected REGION HOST PORT or REGION HOST FIRST-LAST, got \"" +
                                          std::string{line.substr(line.find_first_not_of(" \t"))} + "\"");
        }
        std::string_view region = fields[0];
        std::string_view host = fields[1];
        if (!isRegionName(region)) {
            return badMap(lineNumber, "the region \"" + std::string{region} +
                                          "\" may hold only letters, digits, '-', '_' and '.'");
        }
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        auto key = hostKey(host);
        if (!key) return badMap(lineNumber, "\"" + std::string{host} + "\" is neither a host name nor an IP address");
        auto ports = portRange(fields[2], lineNumber);
        if (!ports.ok()) return ports.error();
        auto [first, last] = ports.value();
        for (unsigned port = first; port <= last; ++port) {
            if (pool.list.size() >= maxPoolInstances) {
                return badMap(lineNumber, "more than " + std::to_string(maxPoolInstances) +
                                              " instances, more than a share code can name; split the pool");
            }
            auto [it, fresh] = seen.try_emplace({*key, static_cast<std::uint16_t>(port)}, pool.list.size());
            if (!fresh) {
                const poolInstance& earlier = pool.list[it->second];
                return badMap(lineNumber, earlier.endpoint() + " is already instance " + std::to_string(it->second) +
                                              " (line " + std::to_string(earlier.line) + ")");
            }
            pool.list.push_back({std::string{region}, std::string{host}, static_cast<std::uint16_t>(port), lineNumber});
        }
    }
    if (pool.list.empty()) return failure{"the pool map names no instances", errorKind::badPoolMap};
    return pool;
}

result<relayPool> relayPool::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return failure{"cannot read the pool map " + path, errorKind::badPoolMap};
    std::string text(largestMapFile + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) return failure{"cannot read the pool map " + path, errorKind::badPoolMap};
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > largestMapFile) {
        return failure{"the pool map " + path + " is larger than 4 MiB", errorKind::badPoolMap};
    }
    auto parsed = parse(text);
    if (!parsed.ok()) return failure{path + ": " + parsed.error().text, errorKind::badPoolMap};
    return parsed;
}

std::vector<std::string> relayPool::regions() const {
    std::vector<std::string> out;
    for (const auto& i : list) {
        if (std::find(out.begin(), out.end(), i.region) == out.end()) out.push_back(i.region);
    }
    return out;
}

bool relayPool::hasRegion(std::string_view name) const {
    return std::any_of(list.begin(), list.end(), [&](const poolInstance& i) { return i.region == name; });
}

std::size_t relayPool::prefixLength() const {
    if (list.size() <= 1) return 0;
    if (list.size() <= 26) return 1;
    if (list.size() <= 26 * 26) return 2;
    return 3;
}

std::string relayPool::instanceCode(std::size_t index) const {
    std::string out(prefixLength(), matchCodeAlphabet[0]);
    for (std::size_t i = out.size(); i-- > 0;) {
        out[i] = matchCodeAlphabet[index % matchCodeAlphabet.size()];
        index /= matchCodeAlphabet.size();
    }
    return out;
}

result<pooledCode> relayPool::splitShareCode(std::string_view typed) const {
    if (prefixLength() == 0) return pooledCode{0, std::string{typed}};
    pooledCode out{0, compactTypedCode(typed)};  // wiped on every return
    if (auto bad = outsideAlphabet(out.code)) return *bad;
    std::size_t wanted = prefixLength() + matchCodeLength + shareSecretLength;
    if (out.code.size() != wanted) {
        return failure{"the share code has " + std::to_string(out.code.size()) + " characters, but codes of this pool map have " +
                           std::to_string(wanted) + " (" + std::to_string(prefixLength()) +
                           " for the instance, like " + instanceCode(size() - 1) +
                           "-7KQ2MX-4F9AQ7KM); both sides must use the same pool map",
                       errorKind::badInput};
    }
    std::size_t index = 0;
    for (std::size_t i = 0; i < prefixLength(); ++i) {
        index = index * matchCodeAlphabet.size() + matchCodeAlphabet.find(out.code[i]);
    }
    if (index >= size()) {
        return failure{"the share code names instance " + std::to_string(index) + ", but this pool map has " +
                           std::to_string(size()) + " (0 to " + std::to_string(size() - 1) +
                           "); both sides must use the same pool map",
                       errorKind::badInput};
    }
    out.instance = index;
    std::string rest = out.code.substr(prefixLength());
    sodium_memzero(out.code.data(), out.code.size());
    out.code = std::move(rest);
    return out;
}

}  // namespace quon::client
