#include "quon/frame.h"

#include <gtest/gtest.h>

#include <cctype>

namespace quon::client {
namespace {

constexpr wireTag allTags[] = {wireTag::offer, wireTag::answer, wireTag::confirm, wireTag::sealed};

// The server's reading of a datagram, reduced to what matters here: trim,
// cut at the first space (else the first bar), compare the command word.
bool serverTakesAsRequest(std::string_view datagram) {
    auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!datagram.empty() && isSpace(datagram.front())) datagram.remove_prefix(1);
    while (!datagram.empty() && isSpace(datagram.back())) datagram.remove_suffix(1);
    auto cut = datagram.find(' ');
    if (cut == std::string_view::npos) cut = datagram.find('|');
    auto word = datagram.substr(0, cut);
    return word == "host" || word == "join" || word == "rjoin" || word == "RPING";
}

TEST(frame, noDatagramBetweenPeersReadsAsAServerRequest) {
    const char* bodies[] = {"", "host", "host is away", "join ACD232", "rjoin|ACD232", "RPING 1", " host", "\nhost"};
    for (auto tag : allTags) {
        for (const char* body : bodies) {
            SCOPED_TRACE(std::string(1, static_cast<char>(tag)) + body);
            std::string bytes = static_cast<char>(tag) + std::string{body};
            EXPECT_FALSE(serverTakesAsRequest(bytes));
            EXPECT_FALSE(std::isalpha(static_cast<unsigned char>(bytes.front())));
            EXPECT_FALSE(std::isspace(static_cast<unsigned char>(bytes.front())));
        }
    }
}

TEST(frame, decodesWhatItEncodes) {
    std::string seq = std::string("\0\0\0\7", 4);
    std::string counter(8, '\1');
    struct {
        frameKind kind;
        std::string body;
    } cases[] = {
        {frameKind::data, seq + "hello\n"},
        {frameKind::data, seq},
        {frameKind::data, seq + std::string(maxDataSize, 'x')},
        {frameKind::data, seq + std::string("a\0b", 3)},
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
    // The largest data frame, sealed, is exactly the frame limit.
    EXPECT_EQ(sealedChannel::overhead + dataHeaderSize + maxDataSize, maxFrameSize);
}

TEST(frame, refusesWhatNoPeerSends) {
    std::string tooLong = "#" + std::string(4 + maxDataSize + 1, 'x');
    const std::string cases[] = {"",     "hello", "#abc", ".", ".12345", ">x", "<1234567", "@" + std::string(17, 'a'),
                                 "@" + std::string(18 * (maxCandidates + 1), 'a'), "~x", "/", tooLong};
    for (const auto& bytes : cases) {
        SCOPED_TRACE(bytes.substr(0, 10));
        EXPECT_FALSE(decodeFrame(bytes));
    }
}

TEST(frame, candidatesRoundTripBothFamilies) {
    std::vector<peerAddress> addresses{peerAddress::fromIpText("192.0.2.2", 4000).value(),
                                       peerAddress::fromIpText("2001:db8::7", 65535).value()};
    EXPECT_EQ(decodeCandidates(encodeCandidates(addresses)), addresses);
    // Port 0 leads nowhere and is skipped.
    EXPECT_TRUE(decodeCandidates(std::string(18, '\0')).empty());
}

}  // namespace
}  // namespace quon::client
