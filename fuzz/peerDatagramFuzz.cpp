// The peer's datagram handling, driven into its states by a real partner.
//
// A host and a guest meet through the real server on the fake network with
// a manual clock; the first input byte picks which of them is the target and
// the state it is brought to:
//   0 host waiting for its partner: it answered the guest's offer, but the
//     guest's confirmation and sealed frames are held back
//   1 guest confirming: the host's answers to it are held back
//   2, 3 host, guest connected on the relay; 4, 5 the same on a direct path
// Then records of one control byte (bits 0-3 the action, 4-6 a source address
// or amount, bit 7 tampering) and their operands feed the target: raw bytes,
// frames sealed with the partner's own channel at a chosen counter (so they
// pass the AEAD), datagrams seen on the wire replayed, a third party's key
// exchange messages, server replies, the clock's moves, sends on either side.
//
// After every record: nothing unsealed went from the target to an address
// other than the relay's; the counters of its sealed datagrams strictly
// increase; a guest that joined for the relay alone sent nothing to any other
// address; and every dataEvent carries data the partner sealed, each at most
// as often as it was sealed under distinct sequence numbers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <sodium.h>

#include "client/frame.h"
#include "client/keyExchange.h"
#include "client/peerSessionAccess.h"
#include "client/sealedChannel.h"
#include "client/transportWire.h"
#include "quon/peerSession.h"
#include "tests/support/fakeNetwork.h"
#include "tests/support/manualClock.h"

namespace {

using namespace std::chrono_literals;
using namespace quon::client;

void check(bool condition) {
    if (!condition) std::abort();
}

// Every key, nonce and share secret comes from a stream that starts anew
// with each input, so an input replays the same way every time.
std::uint64_t drawn = 0;

void deterministicBytes(void* const buf, const std::size_t size) {
    unsigned char seed[randombytes_SEEDBYTES] = {'q', 'u', 'o', 'n'};
    std::uint64_t n = drawn++;
    std::memcpy(seed + 8, &n, sizeof n);
    randombytes_buf_deterministic(buf, size, seed);
}

std::uint32_t deterministicRandom() {
    std::uint32_t v = 0;
    deterministicBytes(&v, sizeof v);
    return v;
}

const char* deterministicName() { return "fuzz-deterministic"; }

randombytes_implementation deterministic = {deterministicName, deterministicRandom, nullptr, nullptr,
                                            deterministicBytes, nullptr};

peerAddress at(const char* ip, std::uint16_t port) { return peerAddress::fromIpText(ip, port).value(); }

const peerAddress serverAt = at("203.0.113.1", 7000);
const peerAddress hostAt = at("192.0.2.10", 4000);
const peerAddress guestAt = at("198.51.100.20", 5000);

// A third party's key exchange, under another secret: well-formed messages
// that prove nothing here.
struct strangerMessages {
    std::string offer, answer, confirm;
};

const strangerMessages& stranger() {
    static const strangerMessages messages = [] {
        keyExchange guest{keyExchange::role::guest, "ACDEFGHJ", "ACDEFG"};
        keyExchange host{keyExchange::role::host, "ACDEFGHJ", "ACDEFG"};
        auto answer = host.answer(guest.offer());
        check(answer.has_value());
        auto confirm = guest.confirm(*answer);
        check(confirm.has_value());
        return strangerMessages{encodeOffer(guest.offer()), encodeAnswer(*answer), encodeConfirm(*confirm)};
    }();
    return messages;
}

class reader {
public:
    reader(const std::uint8_t* d, std::size_t n) : data(d), size(n) {}
    bool more() const { return at < size; }
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::string bytes(std::size_t n) {
        n = std::min(n, size - at);
        std::string out(reinterpret_cast<const char*>(data + at), n);
        at += n;
        return out;
    }

private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
};

constexpr std::size_t maxRecords = 64;
constexpr int maxSetupSteps = 400;  // of 50 ms: 20 s of fake time

const frameKind kinds[8] = {frameKind::transport, frameKind::keepAlive, frameKind::punch,    frameKind::punchAck,
                            frameKind::candidates, frameKind::fallback, frameKind::bye, frameKind::transport};
const std::chrono::milliseconds moves[8] = {0ms, 10ms, 50ms, 200ms, 500ms, 1000ms, 5000ms, 12000ms};

struct harness {
    manualClock clock;
    fakeNetwork net{clock, serverAt};
    drivenSession host{net.socketFor(hostAt), clock, serverAt};
    drivenSession guest{net.socketFor(guestAt), clock, serverAt};
    drivenSession* target = &host;
    drivenSession* partner = &guest;
    peerAddress targetAt = hostAt, partnerAt = guestAt;
    bool relayOnlyGuest = false;

    std::size_t scanned = 0;
    std::uint64_t lastCounter = 0;
    // Data the partner sealed, with the message numbers it went under (its
    // own sends get numbers above 2^32; an unreliable message, one per
    // sealing): each may be delivered once per number.
    std::map<std::string, std::set<std::uint64_t>> sealedByPartner;
    // A message put together from fragments the input made up is not checked.
    bool fragmentsMadeUp = false;
    std::uint64_t sealings = 0;
    std::map<std::string, std::size_t> delivered;
    std::uint64_t partnerSends = 0;

    harness() {
        net.attach(hostAt, host);
        net.attach(guestAt, guest);
    }

    template <class Done>
    bool runUntil(Done done) {
        net.deliverAll();
        for (int i = 0; i < maxSetupSteps; ++i) {
            if (done()) return true;
            net.run(50ms);
        }
        return done();
    }

    bool answeredGuest() const {
        for (const auto& d : net.wire)
            if (d.to == guestAt && d.from == serverAt && d.bytes.starts_with('!')) return true;
        return false;
    }

    bool setUp(int state) {
        bool direct = state >= 4;
        if (state == 1 || state == 3 || state == 5) {
            target = &guest;
            partner = &host;
            targetAt = guestAt;
            partnerAt = hostAt;
            relayOnlyGuest = !direct;
        }
        host.host();
        if (!runUntil([&] { return host.phase() == sessionPhase::waitingForPartner; })) return false;
        if (state == 0) {
            net.drop([](const datagramOnWire& d) {
                return d.from == guestAt && (d.bytes.starts_with('=') || d.bytes.starts_with('*'));
            }, -1);
        }
        if (state == 1) {
            net.drop([](const datagramOnWire& d) { return d.to == guestAt && d.bytes.starts_with('!'); }, -1);
        }
        if (guest.join(host.shareText(), direct ? joinMode::direct : joinMode::relay)) return false;
        switch (state) {
            case 0:
                return runUntil([&] { return guest.phase() == sessionPhase::connected; }) &&
                       host.phase() == sessionPhase::waitingForPartner;
            case 1:
                return runUntil([&] { return guest.phase() == sessionPhase::confirming && answeredGuest(); });
            default:
                return runUntil([&] {
                    bool both = host.phase() == sessionPhase::connected && guest.phase() == sessionPhase::connected;
                    return both && (!direct || (host.path() == pathKind::direct && guest.path() == pathKind::direct));
                });
        }
    }

    peerAddress source(int which) const {
        switch (which & 7) {
            case 0: return serverAt;
            case 1: return partnerAt;
            case 2: return at("192.0.2.99", 4000);
            case 3: return targetAt;
            case 4: return at("2001:db8::99", 4000);
            case 5: return at(partnerAt == hostAt ? "192.0.2.10" : "198.51.100.20", 6001);  // partner, new port
            case 6: return at("203.0.113.1", 7001);  // the relay's host, another port
            default: return at("198.51.100.66", 6000);
        }
    }

    // The checks on what the target sent and reported since the last call.
    void checkAll() {
        net.deliverAll();
        for (; scanned < net.wire.size(); ++scanned) {
            const auto& d = net.wire[scanned];
            if (!(d.from == targetAt)) continue;
            bool sealed = d.bytes.size() >= sealedChannel::overhead && d.bytes.front() == sealedChannel::tag;
            if (!(d.to == serverAt)) {
                check(sealed);
                check(!relayOnlyGuest);
            }
            if (sealed) {
                std::uint64_t counter = readU64(std::string_view{d.bytes}.substr(1, 8));
                check(counter > lastCounter);
                lastCounter = counter;
            }
        }
        while (auto e = target->nextEvent()) {
            if (auto* data = std::get_if<dataEvent>(&*e)) {
                auto it = sealedByPartner.find(data->data);
                if (it == sealedByPartner.end() && fragmentsMadeUp) continue;
                check(it != sealedByPartner.end());
                check(++delivered[data->data] <= it->second.size());
            }
        }
        while (partner->nextEvent()) {
        }
    }

    void step(reader& in) {
        std::uint8_t control = in.byte();
        int which = (control >> 4) & 7;
        bool tamper = (control & 0x80) != 0;
        switch (control & 0x0f) {
            case 0: {  // raw bytes
                std::string bytes = in.bytes(in.byte());
                target->handleDatagram(bytes, source(which));
                break;
            }
            case 1: {  // a frame sealed with the partner's channel
                std::uint8_t kind = in.byte(), jump = in.byte(), where = in.byte();
                std::string plain = in.bytes(in.byte());
                if (kind < 0xf0) plain.insert(plain.begin(), static_cast<char>(kinds[kind & 7]));
                sealedChannel* channel = peerSessionAccess::channel(*partner);
                if (channel == nullptr) break;
                std::uint64_t counter = peerSessionAccess::nextCounter(*channel);
                if (jump >= 0x80) counter += jump == 0xff ? 5000 : jump - 0x7f;  // 0xff: beyond the replay window
                std::string sealed = peerSessionAccess::sealAt(*channel, counter, plain);
                if (tamper && !sealed.empty()) {
                    sealed[where % sealed.size()] = static_cast<char>(sealed[where % sealed.size()] ^ (1 << (kind % 8)));
                } else if (auto f = decodeFrame(plain); f && f->kind == frameKind::transport) {
                    if (auto packet = transportWire::decode(f->body)) {
                        ++sealings;
                        for (const auto& piece : packet->pieces) {
                            if (piece.fragmented) fragmentsMadeUp = true;
                            std::uint64_t id = isReliable(piece.kind)
                                                   ? (std::uint64_t{piece.channel} << 40 | piece.number)
                                                   : (std::uint64_t{1} << 63 | sealings);
                            if (!piece.fragmented) sealedByPartner[std::string{piece.bytes}].insert(id);
                        }
                    }
                }
                target->handleDatagram(sealed, source(which));
                break;
            }
            case 2: {  // something seen on the wire, again
                std::size_t high = in.byte();
                std::size_t wireIndex = high << 8 | in.byte();
                std::uint8_t flip = in.byte();
                if (net.wire.empty()) break;
                datagramOnWire d = net.wire[wireIndex % net.wire.size()];
                if (tamper && !d.bytes.empty()) {
                    d.bytes[flip % d.bytes.size()] = static_cast<char>(d.bytes[flip % d.bytes.size()] ^ 1);
                }
                target->handleDatagram(d.bytes, which == 0 ? d.from : source(which));
                break;
            }
            case 3:
            case 10:
            case 11:
            case 12: {  // time passes
                auto move = moves[which];
                net.run(move, std::min(move, std::chrono::milliseconds(100)));
                break;
            }
            case 4:
                (void)target->send(in.bytes(in.byte()));
                break;
            case 5: {
                std::string data = "partner " + std::to_string(++partnerSends) + in.bytes(in.byte() % 64);
                if (!partner->send(data)) sealedByPartner[data].insert((std::uint64_t{1} << 32) + partnerSends);
                break;
            }
            case 6: {  // a third party's key exchange
                const auto& s = stranger();
                const std::string* pick[4] = {&s.offer, &s.answer, &s.confirm, &s.offer};
                std::string bytes = *pick[which & 3];
                if (tamper) bytes.back() = static_cast<char>(bytes.back() ^ 1);
                target->handleDatagram(bytes, which < 4 ? serverAt : source(which));
                break;
            }
            case 7: {  // what the server says, or something made up in its name
                static const char* replies[8] = {"START", "NOKEY", "MAXCN:8", "ACDEFG",
                                                 "OPPADDR 192.0.2.99:4000:1767225600-0099",
                                                 "OPPADDR 198.51.100.20:5000:1767225600-0097",
                                                 "OPPADDR 192.0.2.10:4000:1767225600-0098", "RPONG 1"};
                target->handleDatagram(replies[which], tamper ? source(in.byte()) : serverAt);
                break;
            }
            case 8:
                if (which & 1) net.clearDrops();
                if (which & 2) net.directOpen = !net.directOpen;
                if (which & 4) net.serverUp = !net.serverUp;
                break;
            case 9:
                if (which == 7 && tamper) {
                    target->close();
                } else {
                    target->ping();
                }
                break;
            default: {  // the partner's own datagrams reach the target through the network
                net.deliverAll();
                break;
            }
        }
        checkAll();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool installed = [] {
        check(randombytes_set_implementation(&deterministic) == 0);
        return true;
    }();
    (void)installed;
    drawn = 0;
    (void)stranger();
    drawn = 1u << 20;

    reader in{data, size};
    harness h;
    check(h.setUp(in.byte() % 6));
    h.checkAll();
    for (std::size_t records = 0; records < maxRecords && in.more(); ++records) h.step(in);
    return 0;
}
