#include "quon/frame.h"

#include <gtest/gtest.h>

#include <cctype>

namespace quon::client {
namespace {

constexpr frameKind allKinds[] = {frameKind::data,     frameKind::keepAlive, frameKind::hello,
                                  frameKind::helloAck, frameKind::punch,     frameKind::punchAck};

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

TEST(frame, noFrameReadsAsAServerRequest) {
    const char* bodies[] = {"", "host", "host is away", "join ACD232", "rjoin|ACD232", "RPING 1", " host", "\nhost"};
    for (auto kind : allKinds) {
        for (const char* body : bodies) {
            SCOPED_TRACE(std::string(1, static_cast<char>(kind)) + body);
            auto bytes = encodeFrame(kind, body);
            EXPECT_FALSE(serverTakesAsRequest(bytes));
            EXPECT_FALSE(std::isalpha(static_cast<unsigned char>(bytes.front())));
            EXPECT_FALSE(std::isspace(static_cast<unsigned char>(bytes.front())));
        }
    }
}

TEST(frame, decodesWhatItEncodes) {
    struct {
        frameKind kind;
        std::string body, expectedBody;
    } cases[] = {
        {frameKind::data, "hello\n", "hello\n"},
        {frameKind::data, "", ""},
        {frameKind::data, std::string(maxDataSize, 'x'), std::string(maxDataSize, 'x')},
        {frameKind::data, std::string("a\0b", 3), std::string("a\0b", 3)},
        {frameKind::keepAlive, "", ""},
        {frameKind::hello, "", ""},
        {frameKind::helloAck, "", ""},
        {frameKind::punch, "1767225600-0042", "1767225600-0042"},
        {frameKind::punchAck, "1767225600-0042", "1767225600-0042"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<char>(c.kind));
        auto bytes = encodeFrame(c.kind, c.body);
        EXPECT_EQ(bytes.size(), c.body.size() + 1);
        auto f = decodeFrame(bytes);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->kind, c.kind);
        EXPECT_EQ(f->body, c.expectedBody);
    }
}

TEST(frame, refusesWhatNoPeerSends) {
    std::string tooLong = "#" + std::string(maxDataSize + 1, 'x');
    const std::string cases[] = {"", "hello", "START", "ACD232", ">", "<", "@x", tooLong};
    for (const auto& bytes : cases) {
        SCOPED_TRACE(bytes.substr(0, 10));
        EXPECT_FALSE(decodeFrame(bytes));
    }
}

}  // namespace
}  // namespace quon::client
