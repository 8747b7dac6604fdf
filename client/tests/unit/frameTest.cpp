/*
 * Pins down the byte layout of what peers send each other: one tag byte followed by a body whose
 * permitted size depends on the kind. Bodies go through encodeFrame and decodeFrame, the typed
 * encoders are compared with hand-written bytes, and malformed frames must decode to nothing. A
 * small model of the server's parser also shows that no tag lets a peer datagram pass for a server
 * command.
 */
#include "client/frame.h"

#include <gtest/gtest.h>

#include <cctype>

namespace quon::client {
namespace {

// The list is kept by hand: a tag that is missing here is not checked against the server's
// commands.
constexpr wireTag allTags[] = {wireTag::offer, wireTag::answer, wireTag::confirm, wireTag::sealed};

// The server's reading of a datagram, reduced to what matters here: trim,
// cut at the first space (else the first bar), compare the command word.
bool serverTakesAsRequest(std::string_view datagram) {
    // The cast matters because isspace is undefined for negative values, which a plain char above
    // 0x7f can have.
    auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!datagram.empty() && isSpace(datagram.front())) datagram.remove_prefix(1);
    while (!datagram.empty() && isSpace(datagram.back())) datagram.remove_suffix(1);
    // The bar counts only when there is no space: "rjoin|ACD232" gives "rjoin", but "join|A B"
    // would give "join|A", which is no command. With neither, cut stays npos and substr takes the
    // whole text.
    auto cut = datagram.find(' ');
    if (cut == std::string_view::npos) cut = datagram.find('|');
    auto word = datagram.substr(0, cut);
    return word == "host" || word == "join" || word == "rjoin" || word == "RPING";
}

TEST(frame, noDatagramBetweenPeersReadsAsAServerRequest) {
    // Each body but the empty one would read as a command on its own, two of them after trimming,
    // so the tag byte alone has to prevent it.
    const char* bodies[] = {"", "host", "host is away", "join ACD232", "rjoin|ACD232", "RPING 1", " host", "\nhost"};
    for (auto tag : allTags) {
        for (const char* body : bodies) {
            SCOPED_TRACE(std::string(1, static_cast<char>(tag)) + body);
            std::string bytes = static_cast<char>(tag) + std::string{body};
            EXPECT_FALSE(serverTakesAsRequest(bytes));
            // The commands start with letters, and trimming would strip a leading space and expose
            // the body. A tag that is neither rules out both.
            EXPECT_FALSE(std::isalpha(static_cast<unsigned char>(bytes.front())));
            EXPECT_FALSE(std::isspace(static_cast<unsigned char>(bytes.front())));
        }
    }
}

TEST(frame, decodesWhatItEncodes) {
    // The explicit length is needed because the literal holds zero bytes, at which a plain
    // conversion would stop.
    std::string seq = std::string("\0\0\0\7", 4);
    std::string counter(8, '\1');
    // These are the sizes at the edges: a transport body may be just its 4-byte sequence number or
    // reach 4 + 7 + maxDataSize, and a candidate list may be empty or hold maxCandidates entries
    // of 18 bytes.
    struct {
        frameKind kind;
        std::string body;
    } cases[] = {
        {frameKind::transport, seq + "hello\n"},
        {frameKind::transport, seq},
        {frameKind::transport, seq + std::string(maxDataSize + 7, 'x')},
        {frameKind::transport, seq + std::string("a\0b", 3)},
        {frameKind::keepAlive, seq},
        {frameKind::bye, seq},
        {frameKind::punch, ""},
        {frameKind::fallback, ""},
        {frameKind::punchAck, counter},
        {frameKind::candidates, ""},
        {frameKind::candidates, std::string(18 * maxCandidates, '\2')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<char>(c.kind));
        auto bytes = encodeFrame(c.kind, c.body);
        EXPECT_EQ(bytes.size(), c.body.size() + 1);
        auto f = decodeFrame(bytes);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->kind, c.kind);
        EXPECT_EQ(f->body, c.body);
    }
    // The largest unreliable message, sealed in a transport frame, is exactly the frame limit.
    EXPECT_EQ(sealedChannel::overhead + dataHeaderSize + maxDataSize, maxFrameSize);
}

TEST(frame, typedEncodersWriteTheLayoutTheDecoderReads) {
    std::vector<peerAddress> two{peerAddress::fromIpText("192.0.2.2", 4000).value(),
                                 peerAddress::fromIpText("2001:db8::7", 65535).value()};
    struct {
        const char* name;
        std::string bytes;
        frameKind kind;
        // For example, 300 is 0x12c and so travels as 00 00 01 2c.
        std::string body;  // as the decoder hands it out, big-endian numbers
    } cases[] = {
        {"keep-alive", encodeKeepAlive(0xfffffffe), frameKind::keepAlive, "\xff\xff\xff\xfe"},
        {"punch", encodePunch(), frameKind::punch, ""},
        {"punch ack", encodePunchAck(0x0102030405060708), frameKind::punchAck, "\1\2\3\4\5\6\7\x08"},
        {"candidates", encodeCandidatesFrame(two), frameKind::candidates, encodeCandidates(two)},
        {"no candidates", encodeCandidatesFrame({}), frameKind::candidates, ""},
        {"fallback", encodeFallback(), frameKind::fallback, ""},
        {"bye", encodeBye(300), frameKind::bye, std::string("\0\0\1\x2c", 4)},
        {"move", encodeMove({"ACD232"}), frameKind::move, "ACD232"},
        {"move, two codes", encodeMove({"ACD232", "ACD233"}), frameKind::move, "ACD232ACD233"},
        {"move failed", encodeMoveFailed(), frameKind::moveFailed, ""},
        {"way back", encodeReturnCode("ACD232"), frameKind::returnCode, "ACD232"},
        {"resend", encodeResend(), frameKind::resend, ""},
        {"moved", encodeMoved("ZYX976"), frameKind::moved, "ZYX976"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = decodeFrame(c.bytes);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->kind, c.kind);
        EXPECT_EQ(f->body, c.body);
        // A typed encoder may add nothing of its own beyond what encodeFrame writes for the same
        // kind and body.
        EXPECT_EQ(c.bytes, encodeFrame(c.kind, c.body));
    }
    // The set top bit would show a reader that sign-extends its bytes, since char may be signed.
    EXPECT_EQ(readU32(decodeFrame(encodeBye(0x8000000a))->body), 0x8000000au);
    EXPECT_EQ(readU64(decodeFrame(encodePunchAck(~std::uint64_t{0}))->body), ~std::uint64_t{0});
    EXPECT_EQ(decodeCandidates(decodeFrame(encodeCandidatesFrame(two))->body), two);
}

TEST(frame, keyExchangeMessagesCarryTheirTagAndTheMessageAsIs) {
    // The zero byte in the middle shows that the message is carried by length and not as a C
    // string.
    std::string message("Y\0a", 3);
    struct {
        std::string bytes;
        wireTag tag;
    } cases[] = {
        {encodeOffer(message), wireTag::offer},
        {encodeAnswer(message), wireTag::answer},
        {encodeConfirm(message), wireTag::confirm},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<char>(c.tag));
        // This has to stop the case on failure, as front() and substr(1) below need at least one
        // byte.
        ASSERT_EQ(c.bytes.size(), 1 + message.size());
        EXPECT_EQ(c.bytes.front(), static_cast<char>(c.tag));
        EXPECT_EQ(c.bytes.substr(1), message);
    }
}

TEST(frame, refusesWhatNoPeerSends) {
    // One byte more than the largest transport body that decodes in the round trip above.
    std::string tooLong = "%" + std::string(4 + 7 + maxDataSize + 1, 'x');
    // The two "@" entries fail for different reasons: 17 bytes are not a whole 18-byte entry,
    // while the longer one has whole entries but one too many.
    const std::string cases[] = {"",     "hello", "#abcde", "%abc", ".", ".12345", ">x", "<1234567", "@" + std::string(17, 'a'),
                                 "@" + std::string(18 * (maxCandidates + 1), 'a'), "~x", "/", tooLong,
                                 // The code goes into a join request: six characters the server could issue.
                                 "^", "^ACD23", "^ACD2322", "^acd232", "^ACD 32", "+ACD23\n", "+ACDB32"};
    for (const auto& bytes : cases) {
        SCOPED_TRACE(bytes.substr(0, 10));
        EXPECT_FALSE(decodeFrame(bytes));
    }
}

TEST(frame, candidatesRoundTripBothFamilies) {
    std::vector<peerAddress> addresses{peerAddress::fromIpText("192.0.2.2", 4000).value(),
                                       peerAddress::fromIpText("2001:db8::7", 65535).value()};
    // Both families share one entry size, 16 address bytes and 2 port bytes, so the decoder must
    // still tell IPv4 from IPv6 to give back equal addresses.
    EXPECT_EQ(decodeCandidates(encodeCandidates(addresses)), addresses);
    // Port 0 leads nowhere and is skipped.
    EXPECT_TRUE(decodeCandidates(std::string(18, '\0')).empty());
}

}  // namespace
}  // namespace quon::client
