// The whole per-datagram step against a plain model of the session records.
//
// Input: records of
//   one control byte: bits 0-2 the source (a pool of IPv4, IPv6, link-local
//     and odd addresses), bits 3-5 how far the clock moves first, bit 6 makes
//     the next send fail, bit 7 a two-byte length;
//   the length (one or two bytes), then the datagram's bytes, in which "%C"
//   stands for the last match code issued and "%D" for the one before, so
//   that joins reach live sessions.
//
// After every step: the sends and log lines are exactly those the model
// predicts, so nothing lapsed is returned or counted; at most 8 sessions
// live; every send is one of the server's own forms or the datagram itself;
// every log line is one line with a time stamp and no raw control byte.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/protocol.h"
#include "relay/relayServer.h"
#include "relay/sessionKeys.h"
#include "store/memoryStore.h"
#include "tests/support/manualClock.h"
#include "tests/support/recordingLog.h"
#include "tests/support/recordingSocket.h"
#include "tests/support/scriptedRandom.h"
#include "tests/support/testHashKey.h"

namespace {

using namespace std::chrono_literals;
using quon::peerAddress;
using quon::relayServer;

void check(bool condition) {
    if (!condition) std::abort();
}

peerAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::int64_t port) {
    return peerAddress::fromIPv4({a, b, c, d}, port);
}

peerAddress v6(std::initializer_list<std::uint8_t> ip, std::int64_t port, std::uint32_t zone = 0) {
    peerAddress address;
    std::size_t i = 0;
    for (auto byte : ip) address.ip[i++] = byte;
    address.port = port;
    address.zone = zone;
    return address;
}

// Two link-local peers differ only in zone, so they share one address key.
const peerAddress pool[8] = {
    v4(192, 0, 2, 10, 5000),
    v4(192, 0, 2, 11, 5000),
    v4(198, 51, 100, 7, 65535),
    v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 5000),
    v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 1),
    v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 5000, 1),
    v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 5000, 2),
    v4(10, 0, 0, 1, 0),
};

const std::chrono::nanoseconds advances[8] = {0ns, 1ns, 1s, 10s, 29s, 30s, 90s, 120s};

constexpr std::size_t maxSteps = 64;

// The records as plain entries with their expiry, written only from what the
// rules say each request does.
class sessionModel {
public:
    explicit sessionModel(const quon::manualClock& monotonic) : clock(monotonic) {}

    std::optional<std::string> get(const std::string& key) const {
        auto it = entries.find(key);
        if (it == entries.end() || clock.monotonicNow() > it->second.expiresAt) return std::nullopt;
        return it->second.value;
    }
    void set(const std::string& key, const std::string& value, std::chrono::nanoseconds lifetime) {
        entries[key] = {value, clock.monotonicNow() + lifetime};
    }
    void renew(const std::string& key) {
        if (get(key)) entries[key].expiresAt = clock.monotonicNow() + quon::activeLifetime;
    }
    void erase(const std::string& key) { entries.erase(key); }
    std::int64_t count(std::string_view prefix) const {
        std::int64_t n = 0;
        for (const auto& [key, held] : entries)
            if (key.starts_with(prefix) && get(key)) ++n;
        return n;
    }
    const auto& all() const { return entries; }

private:
    struct entry {
        std::string value;
        std::chrono::steady_clock::time_point expiresAt;
    };
    std::map<std::string, entry> entries;
    const quon::manualClock& clock;
};

std::string prefixed(std::string_view prefix, std::string_view rest) { return std::string{prefix}.append(rest); }

bool isCode(std::string_view text) {
    if (text.size() != quon::codeLength) return false;
    for (char c : text)
        if (quon::codeAlphabet.find(c) == std::string_view::npos) return false;
    return true;
}

bool isDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// "OPPADDR ip:port:seconds-NNNN"; the IP may itself hold colons.
bool isOppaddr(std::string_view bytes) {
    if (!bytes.starts_with("OPPADDR ")) return false;
    auto idAt = bytes.rfind(':');
    if (idAt == std::string_view::npos || idAt < 8) return false;
    auto portAt = bytes.rfind(':', idAt - 1);
    if (portAt == std::string_view::npos || portAt <= 8) return false;
    auto id = bytes.substr(idAt + 1);
    auto dash = id.find('-');
    return isDigits(bytes.substr(portAt + 1, idAt - portAt - 1)) && dash != std::string_view::npos &&
           isDigits(id.substr(0, dash)) && id.size() - dash - 1 == 4 && isDigits(id.substr(dash + 1));
}

bool isOwnForm(std::string_view bytes, std::string_view datagram) {
    return bytes == datagram || bytes.starts_with("RPONG ") || isCode(bytes) || bytes == "MAXCN:8" ||
           bytes == "NOKEY" || bytes == "START" || isOppaddr(bytes);
}

// One line: time stamp, ": ", a message of valid UTF-8 without a C0 or C1
// control or DEL, and one line feed at the end.
bool isCleanLogLine(std::string_view line) {
    if (line.size() < 23 || line[19] != 'Z' || line.substr(20, 2) != ": " || line.back() != '\n') return false;
    line.remove_suffix(1);
    for (std::size_t i = 0; i < line.size();) {
        auto c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c == 0x7F) return false;
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t size = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        if (size == 0 || c > 0xF4 || i + size > line.size()) return false;
        for (std::size_t k = 1; k < size; ++k)
            if ((static_cast<unsigned char>(line[i + k]) & 0xC0) != 0x80) return false;
        if (c == 0xC2 && static_cast<unsigned char>(line[i + 1]) < 0xA0) return false;  // U+0080..U+009F
        i += size;
    }
    return true;
}

std::string replaceTokens(std::string_view raw, const std::string& last, const std::string& before) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 1 < raw.size() && (raw[i + 1] == 'C' || raw[i + 1] == 'D')) {
            out += raw[i + 1] == 'C' ? last : before;
            ++i;
            continue;
        }
        out += raw[i];
    }
    return out.size() > quon::receiveBufferSize ? out.substr(0, quon::receiveBufferSize) : out;
}

peerAddress unpacked(std::string_view key) {
    auto address = relayServer::unpackAddr(key);
    check(address.ok());
    return address.value();
}

struct expectedSend {
    std::string bytes;
    peerAddress to;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quon::manualClock clock;
    quon::memoryStore store{clock, quon::testHashKey};
    quon::scriptedRandom random;
    quon::recordingLog log;
    quon::recordingSocket socket;
    relayServer server{4242, store, quon::defaultMaxActiveSessions, clock, random, log};
    sessionModel model{clock};
    std::string lastCode = "222222", codeBefore = "222222";
    bool sendWillFail = false;

    std::size_t at = 0;
    for (std::size_t steps = 0; steps < maxSteps && at < size; ++steps) {
        std::uint8_t control = data[at++];
        std::size_t length = at < size ? data[at++] : 0;
        if ((control & 0x80) && at < size) length = length << 8 | data[at++];
        length = std::min(length, size - at);
        auto datagram = replaceTokens({reinterpret_cast<const char*>(data + at), length}, lastCode, codeBefore);
        at += length;

        const peerAddress& from = pool[control & 7];
        clock.advance(advances[(control >> 3) & 7]);
        if (control & 0x40) {
            socket.failNext("refused");
            sendWillFail = true;
        }

        // What the model says this datagram does.
        std::vector<std::string> logs;
        std::vector<expectedSend> sends;
        std::string key{relayServer::packAddr(from).view()};
        auto [word, argument] = relayServer::parseCommand(quon::trimWhiteSpace(datagram));
        std::optional<std::string> oppaddrFor;  // rjoin: the code whose notices carry an id
        if (word == "host") {
            if (auto previous = model.get(prefixed("hosts_code:", key))) {
                auto host = model.get(prefixed("code_hosts:", *previous));
                auto guest = model.get(prefixed("code_guests:", *previous));
                if (host) model.erase(prefixed("hosts_code:", *host));
                if (guest) model.erase(prefixed("guests_code:", *guest));
                model.erase(prefixed("code_hosts:", *previous));
                model.erase(prefixed("code_guests:", *previous));
                logs.push_back(*previous + ": Session Deleted");
            }
            if (model.count("code_hosts:") < 8) {
                logs.push_back("");  // the new code is known only from the server's reply
                sends.push_back({"", from});
            } else {
                logs.push_back(key + ": Max Active Sessions Hit (8)");
                sends.push_back({"MAXCN:8", from});
            }
        } else if (word == "join" || word == "rjoin") {
            std::string code{argument};
            auto host = model.get(prefixed("code_hosts:", code));
            if (!host) {
                // At most 64 bytes of the peer's text, then its full length.
                std::string shown = code.size() <= 64 ? quon::escapeForLog(code)
                                                      : quon::escapeForLog(code.substr(0, 64)) + "...(" +
                                                            std::to_string(code.size()) + " bytes)";
                logs.push_back("No host assigned to " + std::string{word} + "|" + shown);
                sends.push_back({"NOKEY", from});
            } else if (*host != key && !model.get(prefixed("guests_code:", key))) {
                model.set(prefixed("guests_code:", key), code, quon::activeLifetime);
                model.set(prefixed("code_guests:", code), key, quon::activeLifetime);
                logs.push_back(code + ": " + key + " assigned to P2");
                if (word == "join") {
                    sends.push_back({"START", from});
                } else {
                    auto guestAddress = unpacked(key), hostAddress = unpacked(*host);
                    logs.push_back(code + " GUEST: " + quon::addressText(guestAddress));
                    logs.push_back(code + " HOST: " + quon::addressText(hostAddress));
                    auto notice = [](const peerAddress& other) {
                        return "OPPADDR " + quon::ipText(other) + ":" + std::to_string(other.port) + ":";
                    };
                    sends.push_back({notice(hostAddress), guestAddress});
                    sends.push_back({notice(guestAddress), hostAddress});
                    oppaddrFor = code;
                }
            }
        } else if (word == "RPING") {
            sends.push_back({"RPONG " + std::string{argument}, from});
        } else {
            std::optional<std::string> code, peer;
            auto hosted = model.get(prefixed("hosts_code:", key));
            auto joined = model.get(prefixed("guests_code:", key));
            if (hosted && model.get(prefixed("code_guests:", *hosted))) {
                code = hosted;
                peer = model.get(prefixed("code_guests:", *hosted));
            } else if (joined && model.get(prefixed("code_hosts:", *joined))) {
                code = joined;
                peer = model.get(prefixed("code_hosts:", *joined));
            }
            if (code) {
                sends.push_back({datagram, unpacked(*peer)});
                auto host = model.get(prefixed("code_hosts:", *code));
                auto guest = model.get(prefixed("code_guests:", *code));
                if (host) model.renew(prefixed("hosts_code:", *host));
                if (guest) model.renew(prefixed("guests_code:", *guest));
                model.renew(prefixed("code_hosts:", *code));
                model.renew(prefixed("code_guests:", *code));
            }
        }

        auto sentBefore = socket.sent.size();
        auto loggedBefore = log.file.size();
        server.step(socket, datagram, from);

        // Sends: forms first, then exactly as predicted.
        std::vector<quon::sentDatagram> sent(socket.sent.begin() + static_cast<std::ptrdiff_t>(sentBefore),
                                             socket.sent.end());
        for (const auto& s : sent) check(isOwnForm(s.bytes, datagram));
        check(sent.size() == sends.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            check(sent[i].to == sends[i].to);
            if (word == "host" && sends[i].bytes.empty()) {
                // A fresh code that names no live session yet.
                check(isCode(sent[i].bytes));
                check(!model.get(prefixed("code_hosts:", sent[i].bytes)));
                codeBefore = lastCode;
                lastCode = sent[i].bytes;
                model.set(prefixed("code_hosts:", lastCode), key, quon::hostLifetime);
                model.set(prefixed("hosts_code:", key), lastCode, quon::hostLifetime);
                for (auto& line : logs)
                    if (line.empty()) line = lastCode + ": " + key + " assigned to P1";
            } else if (oppaddrFor) {
                check(sent[i].bytes.starts_with(sends[i].bytes));
                check(sent[i].bytes.size() == sends[i].bytes.size() + 15);  // ten-digit seconds, "-", four digits
            } else {
                check(sent[i].bytes == sends[i].bytes);
            }
        }
        if (oppaddrFor) check(sent[0].bytes.substr(sends[0].bytes.size()) == sent[1].bytes.substr(sends[1].bytes.size()));
        if (sendWillFail && !sent.empty()) {
            logs.push_back("udp send error to " + quon::addressText(sent[0].to) + ": refused");
            sendWillFail = false;
        }

        // Log lines: clean, on console and in the file alike, exactly as predicted.
        check(log.console == log.file);
        std::vector<std::string> lines(log.file.begin() + static_cast<std::ptrdiff_t>(loggedBefore), log.file.end());
        check(lines.size() == logs.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            check(isCleanLogLine(lines[i]));
            check(std::string_view{lines[i]}.substr(22, lines[i].size() - 23) == logs[i]);
        }

        check(model.count("code_hosts:") <= quon::defaultMaxActiveSessions);
        for (auto bound : random.bounds) check(bound == 26 || bound == 10000);
        random.bounds.clear();
    }

    // The store holds exactly the model's live entries, no lapsed one among them.
    check(store.countPrefix("code_hosts:") == model.count("code_hosts:"));
    check(store.countPrefix("") == model.count(""));
    for (const auto& [key, held] : model.all()) {
        std::string value;
        auto expected = model.get(key);
        check(store.get(key, value) == expected.has_value());
        if (expected) check(value == *expected);
    }
    return 0;
}
