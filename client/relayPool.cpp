/*
 * Turns a pool map, text with REGION HOST PORT lines, into a numbered list of relay instances, and
 * ties those numbers to the prefix of a share code. load reads the file and hands its text to
 * parse, which checks each line and expands port ranges into list. An instance's number is its
 * position in that list, so the order of the map decides what a prefix means and both peers need
 * the same map. splitShareCode goes the other way, from a typed code to an instance and the code
 * without its prefix. Bad input comes back as a failure, with no partial pool.
 */
#include "quon/relayPool.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <system_error>

#include <sodium.h>

#include "client/instanceHealth.h"
#include "client/matchCode.h"
#include "quon/endpoint.h"
#include "quon/peerAddress.h"
#include "quon/shareCode.h"

namespace quon::client {
namespace {

constexpr std::size_t largestMapFile = 4 << 20;
constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view drainMark = "drain";

failure badMap(std::size_t line, std::string why) {
    return failure{"pool map line " + std::to_string(line) + ": " + std::move(why), errorKind::badPoolMap};
}

// The words are views into line, so the text behind it must outlive them. A carriage return counts
// as a blank, which lets CRLF files through.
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

// An empty name would pass, but parse hands in only what words() returned, and that is never
// empty.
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
    // DNS names ignore case, so Relay.example and relay.example must give one key.
    std::string lower{host};
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// "7000" or "7000-7099".
result<std::pair<std::uint16_t, std::uint16_t>> portRange(std::string_view text, std::size_t line) {
    // Without a dash, find gives npos and substr keeps the whole text. "7000-7099" is cut at 4
    // into "7000" and "7099".
    auto dash = text.find('-');
    auto first = parsePort(text.substr(0, dash));
    if (!first.ok()) return badMap(line, first.error().text);
    if (dash == std::string_view::npos) return std::pair{first.value(), first.value()};
    auto last = parsePort(text.substr(dash + 1));
    if (!last.ok()) return badMap(line, last.error().text);
    // Equal ends are fine: 7000-7000 is one port.
    if (last.value() < first.value()) {
        return badMap(line, "the range " + std::string{text} + " runs backwards (want FIRST-LAST, FIRST <= LAST)");
    }
    return std::pair{first.value(), last.value()};
}

}  // namespace

pooledCode::~pooledCode() { wipeText(code); }

std::string poolInstance::endpoint() const {
    // An IPv6 address has colons of its own, so brackets set the port apart: ::1 with port 7000
    // becomes [::1]:7000.
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

result<relayPool> relayPool::parse(std::string_view text) {
    relayPool pool;
    pool.memory = std::make_shared<instanceHealth>();
    // Editors on some systems begin UTF-8 files with a byte-order mark.
    if (text.starts_with(byteOrderMark)) text.remove_prefix(byteOrderMark.size());

    // Both views point into parse's argument, so nothing here may outlive the call.
    struct mapLine {
        std::size_t number;
        std::string_view text;  // without its comment
        std::vector<std::string_view> fields;
    };
    std::vector<mapLine> lines;
    std::size_t fieldCount = 0;
    std::size_t lineNumber = 0;
    // The <= makes whatever follows the last newline a line too, even when empty: "a:1" counts one
    // line, "a:1\n" two. The loop still ends, as start then becomes size + 1.
    for (std::size_t start = 0; start <= text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        line = line.substr(0, line.find('#'));
        auto fields = words(line);
        // Skipped lines were already counted, so reported numbers match what an editor shows.
        if (fields.empty()) continue;
        fieldCount += fields.size();
        lines.push_back({lineNumber, line, std::move(fields)});
    }

    // A lone HOST:PORT, whatever ends its line: a pool of one.
    if (fieldCount == 1) {
        auto split = splitHostPort(lines.front().fields.front());
        if (!split.ok()) {
            // Text of a single line is most likely a typed argument, where a line number would
            // only confuse.
            if (lineNumber == 1) return failure{split.error().text, errorKind::badPoolMap};
            return badMap(lines.front().number, split.error().text);
        }
        pool.list.push_back({"default", split.value().first, split.value().second, 0});
        return pool;
    }

    // Keyed by the compared form of the host, so a repeat is caught across spellings, regions and
    // overlapping ranges.
    std::map<std::pair<std::string, std::uint16_t>, std::size_t> seen;  // -> instance
    for (const auto& [number, line, fields] : lines) {
        bool draining = fields.size() == 4 && fields[3] == drainMark;
        if (fields.size() != 3 && !draining) {
            std::string got{line.substr(line.find_first_not_of(" \t"))};
            while (!got.empty() && (got.back() == ' ' || got.back() == '\t' || got.back() == '\r')) got.pop_back();
            return badMap(number, std::string{"expected REGION HOST PORT or REGION HOST FIRST-LAST"} +
                                      (fields.size() == 4 ? ", then nothing or drain" : "") + ", got \"" + got + "\"");
        }
        std::string_view region = fields[0];
        std::string_view host = fields[1];
        if (!isRegionName(region)) {
            return badMap(number, "the region \"" + std::string{region} +
                                      "\" may hold only letters, digits, '-', '_' and '.'");
        }
        // The host is kept bare, and endpoint() puts brackets back where needed. "[]" is left as
        // it is and fails the host check.
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        auto key = hostKey(host);
        if (!key) return badMap(number, "\"" + std::string{host} + "\" is neither a host name nor an IP address");
        auto ports = portRange(fields[2], number);
        if (!ports.ok()) return ports.error();
        auto [first, last] = ports.value();
        // The counter is wider than a port: a 16-bit one would wrap from 65535 to 0 and never pass
        // a last port of 65535.
        for (unsigned port = first; port <= last; ++port) {
            if (pool.list.size() >= maxPoolInstances) {
                return badMap(number, "more than " + std::to_string(maxPoolInstances) +
                                          " instances, more than a share code can name; split the pool");
            }
            // The size before the push is the index this instance is about to get. For a
            // duplicate, try_emplace leaves the earlier index in place for the message.
            auto [it, fresh] = seen.try_emplace({*key, static_cast<std::uint16_t>(port)}, pool.list.size());
            if (!fresh) {
                const poolInstance& earlier = pool.list[it->second];
                return badMap(number, earlier.endpoint() + " is already instance " + std::to_string(it->second) +
                                          " (line " + std::to_string(earlier.line) + ")");
            }
            // Draining instances are listed too, so marking one does not renumber those after it
            // and codes already shared keep their meaning.
            pool.list.push_back(
                {std::string{region}, std::string{host}, static_cast<std::uint16_t>(port), number, draining});
        }
    }
    if (pool.list.empty()) return failure{"the pool map names no instances", errorKind::badPoolMap};
    return pool;
}

result<relayPool> relayPool::load(const std::string& path) {
    auto cannotRead = [&path](int error) {
        return failure{"cannot read the pool map " + path + ": " + std::generic_category().message(error),
                       errorKind::badPoolMap};
    };
    // fopen need not set errno on every platform; a zero left here is reported as ENOENT below.
    errno = 0;
    struct closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, closer> in(std::fopen(path.c_str(), "rb"));
    if (!in) {
        // Saved at once, because the calls below may overwrite errno.
        int error = errno;
        // No such file: the argument may be the one server itself.
        bool oneWord = path.find_first_of(" \t\r\n#") == std::string::npos;
        if (error == ENOENT && oneWord && splitHostPort(path).ok()) return parse(path);
        // Windows refuses to open a directory as "permission denied".
        std::error_code ignored;
        if (error == EACCES && std::filesystem::is_directory(path, ignored)) error = EISDIR;
        return cannotRead(error != 0 ? error : ENOENT);
    }
    // One byte over the limit tells a file of exactly 4 MiB, which passes, from a larger one,
    // which fills the buffer.
    std::string text(largestMapFile + 1, '\0');
    errno = 0;
    std::size_t got = std::fread(text.data(), 1, text.size(), in.get());
    // A short read may be the end of the file or an error, and only ferror tells them apart. On
    // Linux a directory opens without complaint and fails here.
    if (std::ferror(in.get())) return cannotRead(errno != 0 ? errno : EIO);
    text.resize(got);
    if (text.size() > largestMapFile) {
        return failure{"the pool map " + path + " is larger than 4 MiB", errorKind::badPoolMap};
    }
    auto parsed = parse(text);
    if (!parsed.ok()) return failure{path + ": " + parsed.error().text, errorKind::badPoolMap};
    return parsed;
}

// Regions come in order of first appearance, the order in which poolHosting tries those it could
// not measure.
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

// The last index has the longest prefix; lower ones may be shorter, since instanceCode does not
// pad.
std::size_t relayPool::prefixLength() const {
    if (list.size() <= 1) return 0;
    return instanceCode(list.size() - 1).size();
}

std::string relayPool::instanceCode(std::size_t index) const {
    if (list.size() <= 1) return "";
    std::string out;
    // Writes the index in base N, N being the alphabet's size, highest digit first. Index 0 still
    // yields one character, hence do-while; index N yields two, the alphabet's second and then its
    // first.
    do {
        out.insert(out.begin(), matchCodeAlphabet[index % matchCodeAlphabet.size()]);
        index /= matchCodeAlphabet.size();
    } while (index > 0);
    return out;
}

result<pooledCode> relayPool::splitShareCode(std::string_view typed) const {
    // A pool of one puts no prefix in its codes, so the text passes through as typed.
    if (prefixLength() == 0) return pooledCode{0, std::string{typed}};
    pooledCode out{0, compactTypedCode(typed)};  // wiped on every return
    if (auto bad = outsideAlphabet(out.code)) return *bad;
    auto index = poolInstanceOf(out.code);
    if (!index) {
        return failure{"the share code has " + std::to_string(out.code.size()) + " characters, but codes of a pool have " +
                           std::to_string(shortestPoolCode) + " to " + std::to_string(longestPoolCode) +
                           " (1 to 3 for the instance, like " + instanceCode(size() - 1) +
                           "-7KQ2MX-4F9AQ7KM); both sides must use the same pool map",
                       errorKind::badInput};
    }
    // A prefix can spell numbers beyond the end of the list, so this check must come before anyone
    // indexes the pool with it.
    if (*index >= size()) {
        return failure{"the share code names instance " + std::to_string(*index) + ", but this pool map has only " +
                           std::to_string(size()) + " (0 to " + std::to_string(size() - 1) +
                           "): it is older than the host's map, or another map; both sides must use the same pool map",
                       errorKind::badInput};
    }
    out.instance = *index;
    // Cut from the back, because the prefix varies in length while the match code and secret do
    // not.
    std::string rest = out.code.substr(out.code.size() - matchCodeLength - shareSecretLength);
    // Wiped before the assignment, which may release the old buffer; the destructor sees only what
    // code holds at the end.
    sodium_memzero(out.code.data(), out.code.size());
    out.code = std::move(rest);
    return out;
}

}  // namespace quon::client
