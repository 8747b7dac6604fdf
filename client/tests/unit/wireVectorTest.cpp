// The known-answer vectors of client/tests/vectors/wire.txt against the
// library's own encoders and decoders: the sealed envelope, the key
// exchange's messages and keys, every control frame and transport packets.
// The table was computed from the written format (scripts/wireVectors.py),
// not by this library, so a change of byte order or layout fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "client/frame.h"
#include "client/keyExchange.h"
#include "client/peerSessionAccess.h"
#include "client/sealedChannel.h"
#include "client/transportWire.h"
#include "tests/support/hexText.h"

namespace quon::client {
namespace {

using quon::testing::hex;
using quon::testing::unhex;

// Keeps empty parts: "a,,b" gives "a", "" and "b", and an empty text gives one empty part, so
// front() on the result is always valid. The end of the text counts as a separator and is tested
// first, before text[i] could be read past the end.
std::vector<std::string> split(std::string_view text, char at) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == at) {
            out.emplace_back(text.substr(from, i - from));
            from = i + 1;
        }
    }
    return out;
}

struct wireVector {
    int line = 0;
    std::string kind;
    std::vector<std::pair<std::string, std::string>> fields;  // in order; chunks repeat
    std::string expect;                                       // bytes

    // Returns the first field of that name, so repeated chunks are read from fields directly. A
    // missing field is recorded as a failure and gives an empty string, on which number() then
    // throws from stoull.
    std::string text(const std::string& name) const {
        for (const auto& [k, v] : fields)
            if (k == name) return v;
        ADD_FAILURE() << "line " << line << ": no field " << name;
        return {};
    }
    std::string bytes(const std::string& name) const { return unhex(text(name)); }
    std::uint64_t number(const std::string& name) const { return std::stoull(text(name)); }
};

std::vector<wireVector> readTable() {
    std::ifstream in{QUON_WIRE_VECTORS};
    // A fatal assertion can't be used in a function that returns a value. If the file can't be
    // read the table stays empty, and the check for each kind at the end fails too.
    EXPECT_TRUE(in) << "cannot read " << QUON_WIRE_VECTORS;
    std::vector<wireVector> out;
    std::string line;
    // Blank and comment lines are counted before they are skipped, so a failure names the line an
    // editor shows.
    for (int number = 1; std::getline(in, line); ++number) {
        if (line.empty() || line.front() == '#') continue;
        wireVector v;
        v.line = number;
        auto tokens = split(line, ' ');
        v.kind = tokens.front();
        for (std::size_t i = 1; i < tokens.size(); ++i) {
            // Only the first '=' splits, so a value may hold more of them. Without one, eq + 1
            // wraps round to 0 and the whole token becomes both name and value, after the failure
            // is noted.
            auto eq = tokens[i].find('=');
            EXPECT_NE(eq, std::string::npos) << "line " << number;
            std::string name = tokens[i].substr(0, eq), value = tokens[i].substr(eq + 1);
            if (name == "expect") {
                v.expect = unhex(value);
            } else {
                v.fields.emplace_back(name, value);
            }
        }
        out.push_back(std::move(v));
    }
    return out;
}

channelKey keyOf(std::string_view bytes) {
    channelKey k{};
    EXPECT_EQ(bytes.size(), k.size());
    // Copies no more than the key holds; a short input leaves the rest of the key zero and has
    // already failed the size check.
    std::copy_n(bytes.begin(), std::min(bytes.size(), k.size()), reinterpret_cast<char*>(k.data()));
    return k;
}

std::string keyBytes(const channelKey& k) { return {reinterpret_cast<const char*>(k.data()), k.size()}; }

// The sealed datagram, and what the receiving side opens from the expected one.
void checkSealed(const wireVector& v) {
    // Only one direction is set up: the sender's send key is the receiver's receive key.
    directionKeys sender, receiver;
    sender.send = keyOf(v.bytes("key"));
    receiver.receive = sender.send;
    sealedChannel out{sender}, in{receiver};
    EXPECT_EQ(hex(peerSessionAccess::sealAt(out, v.number("counter"), v.bytes("plain"))), hex(v.expect));
    // Opens the table's bytes rather than the ones just sealed, so an error shared by sealing and
    // opening can't cancel out.
    auto opened = in.open(v.expect);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->counter, v.number("counter"));
    EXPECT_EQ(hex(opened->plain), hex(v.bytes("plain")));
}

// One whole exchange from the vector's scalars and nonces; both sides agree.
void checkExchange(const wireVector& v) {
    // With scalars and nonces from the table the exchange repeats exactly. It runs whole for each
    // of the four kinds, since the later messages and the keys depend on the earlier ones; only
    // the part named by kind is compared.
    keyExchange guest{keyExchange::role::guest, v.text("secret"), v.text("code"), v.bytes("guestScalar"),
                      v.bytes("guestNonce")};
    keyExchange host{keyExchange::role::host, v.text("secret"), v.text("code"), v.bytes("hostScalar"),
                     v.bytes("hostNonce")};
    std::string offer = guest.offer();
    auto answer = host.answer(offer);
    ASSERT_TRUE(answer);
    auto confirmation = guest.confirm(*answer);
    ASSERT_TRUE(confirmation);
    EXPECT_TRUE(host.checkConfirmation(*confirmation));
    // What one side sends with, the other must receive with. The table lists the guest's send key
    // first, then its receive key.
    EXPECT_EQ(guest.keys().send, host.keys().receive);
    EXPECT_EQ(guest.keys().receive, host.keys().send);
    std::string got;
    if (v.kind == "offer") got = encodeOffer(offer);
    if (v.kind == "answer") got = encodeAnswer(*answer);
    if (v.kind == "confirm") got = encodeConfirm(*confirmation);
    if (v.kind == "keys") got = keyBytes(guest.keys().send) + keyBytes(guest.keys().receive);
    EXPECT_EQ(hex(got), hex(v.expect));
}

// Reads a list such as "<hex>:4000,<hex>:4001": commas between addresses, a colon between the
// address bytes and the port.
std::vector<peerAddress> addressesOf(const std::string& text) {
    std::vector<peerAddress> out;
    for (const auto& item : split(text, ',')) {
        auto parts = split(item, ':');
        peerAddress a;
        std::string ip = unhex(parts.at(0));
        std::copy_n(ip.begin(), std::min(ip.size(), a.ip.size()), reinterpret_cast<char*>(a.ip.data()));
        a.port = std::stoll(parts.at(1));
        out.push_back(a);
    }
    return out;
}

// The control frame's encoder, and the decoder taking the expected bytes whole.
void checkControl(const wireVector& v) {
    // A kind that matches none of these leaves the result empty, which then fails against the
    // expected bytes.
    std::string got;
    if (v.kind == "keepAlive") got = encodeKeepAlive(static_cast<std::uint32_t>(v.number("value")));
    if (v.kind == "punch") got = encodePunch();
    if (v.kind == "punchAck") got = encodePunchAck(v.number("counter"));
    if (v.kind == "candidates") got = encodeCandidatesFrame(addressesOf(v.text("addresses")));
    if (v.kind == "fallback") got = encodeFallback();
    if (v.kind == "bye") got = encodeBye(static_cast<std::uint32_t>(v.number("value")));
    if (v.kind == "move") got = encodeMove({v.text("code")});
    if (v.kind == "moved") got = encodeMoved(v.text("code"));
    EXPECT_EQ(hex(got), hex(v.expect));
    auto decoded = decodeFrame(v.expect);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(static_cast<char>(decoded->kind), v.expect.front());
    if (v.kind == "candidates") {
        EXPECT_EQ(decodeCandidates(decoded->body), addressesOf(v.text("addresses")));
    }
}

struct ackOf {
    std::uint64_t largest;
    std::chrono::microseconds delay;
    std::vector<transportWire::packetRange> ranges;
};

// "100:800:90-100/70-80" gives largest 100, a delay of 800 us and the ranges 90 to 100 and 70 to
// 80, in the order written.
ackOf parseAck(const std::string& text) {
    auto parts = split(text, ':');
    ackOf a{std::stoull(parts.at(0)), std::chrono::microseconds{std::stoll(parts.at(1))}, {}};
    for (const auto& range : split(parts.at(2), '/')) {
        auto ends = split(range, '-');
        a.ranges.push_back({std::stoull(ends.at(0)), std::stoull(ends.at(1))});
    }
    return a;
}

// Holds the decoded bytes next to the piece that refers to them, so they live as long as the piece
// is used.
struct pieceOf {
    std::string bytes;
    transportWire::messagePiece piece;
};

pieceOf parsePiece(const std::string& name, const std::string& text) {
    auto parts = split(text, ':');
    bool fragment = name == "frag";
    // The bytes come last in both forms: channel, kind, number, bytes for a whole message, with
    // fragment index and count before the bytes for a fragment. The view in the piece stays unset
    // here, because the string is still going to move.
    pieceOf p{unhex(parts.back()), {}};
    p.piece.channel = std::stoul(parts.at(0));
    p.piece.kind = static_cast<delivery>(std::stoi(parts.at(1)));
    p.piece.number = static_cast<std::uint32_t>(std::stoull(parts.at(2)));
    p.piece.fragmented = fragment;
    if (fragment) {
        p.piece.fragment = static_cast<std::uint16_t>(std::stoul(parts.at(3)));
        p.piece.fragments = static_cast<std::uint16_t>(std::stoul(parts.at(4)));
    }
    return p;
}

// The packet from putAck and putPiece, and decode's reading of the expected one.
void checkTransport(const wireVector& v) {
    std::string got(1, static_cast<char>(frameKind::transport));
    putU32(got, static_cast<std::uint32_t>(v.number("packet")));
    std::optional<ackOf> ack;
    std::vector<pieceOf> pieces;
    pieces.reserve(v.fields.size());  // each piece's view points into its own string: no reallocation
    // Chunks are appended in the order of the table, since that order is part of the expected
    // bytes.
    for (const auto& [name, value] : v.fields) {
        if (name == "ack") {
            ack = parseAck(value);
            transportWire::putAck(got, ack->largest, ack->delay, ack->ranges);
        } else if (name == "msg" || name == "frag") {
            pieces.push_back(parsePiece(name, value));
            // Set only once the string is in its final place: moving a short string can move its
            // characters too, which would leave an earlier view dangling.
            pieces.back().piece.bytes = pieces.back().bytes;
            EXPECT_EQ(transportWire::pieceSize(pieces.back().piece),
                      (name == "frag" ? transportWire::fragmentHeaderSize : transportWire::messageHeaderSize) +
                          pieces.back().bytes.size());
            transportWire::putPiece(got, pieces.back().piece);
        }
    }
    EXPECT_EQ(hex(got), hex(v.expect));

    auto frame = decodeFrame(v.expect);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->kind, frameKind::transport);
    auto decoded = transportWire::decode(frame->body);
    ASSERT_TRUE(decoded);
    // The wire carries only the low 32 bits of the packet number, so the table's number is cut
    // down before comparing.
    EXPECT_EQ(decoded->number, static_cast<std::uint32_t>(v.number("packet")));
    ASSERT_EQ(decoded->ack.has_value(), ack.has_value());
    if (ack) {
        EXPECT_EQ(decoded->ack->largest, static_cast<std::uint32_t>(ack->largest));
        EXPECT_EQ(decoded->ack->delay, ack->delay);
        // Takes the full 64-bit largest from the table, not the shortened one in the packet, to
        // rebuild full range numbers.
        auto ranges = transportWire::rangesOf(*decoded->ack, ack->largest);
        ASSERT_EQ(ranges.size(), ack->ranges.size());
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            EXPECT_EQ(ranges[i].smallest, ack->ranges[i].smallest) << "range " << i;
            EXPECT_EQ(ranges[i].largest, ack->ranges[i].largest) << "range " << i;
        }
    }
    // Must end the check on a mismatch, as the loop indexes the decoded pieces by the expected
    // count.
    ASSERT_EQ(decoded->pieces.size(), pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const auto& want = pieces[i].piece;
        const auto& have = decoded->pieces[i];
        SCOPED_TRACE("piece " + std::to_string(i));
        EXPECT_EQ(have.channel, want.channel);
        EXPECT_EQ(have.kind, want.kind);
        EXPECT_EQ(have.number, want.number);
        EXPECT_EQ(have.fragmented, want.fragmented);
        if (want.fragmented) {
            EXPECT_EQ(have.fragment, want.fragment);
            EXPECT_EQ(have.fragments, want.fragments);
        }
        EXPECT_EQ(hex(have.bytes), hex(want.bytes));
    }
}

TEST(wireVectors, everyVectorOfTheTableMatchesTheLibrary) {
    ASSERT_TRUE(sodiumReady());
    auto table = readTable();
    std::size_t checked = 0;
    for (const auto& v : table) {
        // The helpers' fatal assertions leave only the helper, so the loop goes on to the next
        // vector; this trace tells which table line a failure belongs to.
        SCOPED_TRACE("wire.txt line " + std::to_string(v.line) + ": " + v.kind);
        if (v.kind == "sealed") {
            checkSealed(v);
        } else if (v.kind == "offer" || v.kind == "answer" || v.kind == "confirm" || v.kind == "keys") {
            checkExchange(v);
        } else if (v.kind == "transport") {
            checkTransport(v);
        } else {
            // Any other kind lands here, a misspelt one included, and fails there if its expected
            // bytes are not empty.
            checkControl(v);
        }
        ++checked;
    }
    // Every kind the table is meant to hold is there: a table cut short fails.
    for (const char* kind : {"sealed", "offer", "answer", "confirm", "keys", "keepAlive", "punch", "punchAck",
                             "candidates", "fallback", "bye", "move", "moved", "transport"}) {
        EXPECT_TRUE(std::any_of(table.begin(), table.end(), [&](const wireVector& v) { return v.kind == kind; }))
            << "no " << kind << " vector";
    }
    EXPECT_EQ(checked, table.size());
}

}  // namespace
}  // namespace quon::client
