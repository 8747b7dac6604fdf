/*
 * Checks how the server's text answers are told apart and read. parseServerReply returns one of
 * several reply types, or nothing for text that is no answer. The partner's address has a parser
 * of its own, which reports errors and is tested both directly and behind the "OPPADDR " prefix.
 */
#include "client/serverReply.h"

#include <gtest/gtest.h>

namespace quon::client {
namespace {

// Just one space ends "RPONG": whatever follows is the token as it stands, so it may be empty or
// begin with a space.
TEST(serverReply, readsEveryAnswer) {
    EXPECT_TRUE(std::holds_alternative<startReply>(*parseServerReply("START")));
    EXPECT_TRUE(std::holds_alternative<unknownCodeReply>(*parseServerReply("NOKEY")));
    EXPECT_EQ(std::get<serverFullReply>(*parseServerReply("MAXCN:8")).text, "MAXCN:8");
    EXPECT_EQ(std::get<codeReply>(*parseServerReply("ACD234")).code, "ACD234");
    EXPECT_EQ(std::get<pongReply>(*parseServerReply("RPONG q1")).token, "q1");
    EXPECT_EQ(std::get<pongReply>(*parseServerReply("RPONG ")).token, "");
    EXPECT_EQ(std::get<pongReply>(*parseServerReply("RPONG  a b")).token, " a b");
}

TEST(serverReply, ignoresWhatIsNoAnswer) {
    // Near misses: wrong case, a code one character short or long, B, which codes do not use,
    // RPONG without its space, and a partner address that does not parse.
    for (std::string_view text : {"", "start", "acd234", "ACD23", "ACD2345", "ACB234", "RPONG", "OPPADDR x"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parseServerReply(text));
    }
}

// An IPv6 address has colons itself, so the cut is found from the right: "::1:4000:ID" gives ID,
// then 4000, and leaves "::1". An IPv4 address mapped into IPv6 reads back as plain IPv4.
TEST(serverReply, partnerAddressIsCutAtTheLastTwoColons) {
    struct {
        std::string_view text, ipText;
        std::uint16_t port;
        std::string_view id;
    } cases[] = {
        {"192.0.2.10:5000:1767225600-0042", "192.0.2.10", 5000, "1767225600-0042"},
        {"::1:4000:1767225600-0042", "::1", 4000, "1767225600-0042"},
        {"2001:db8::1:65535:1-0000", "2001:db8::1", 65535, "1-0000"},
        {"::ffff:192.0.2.10:1:x", "192.0.2.10", 1, "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = parsePartnerAddress(c.text);
        ASSERT_TRUE(got.ok()) << got.error().text;
        EXPECT_EQ(got.value().partner.ipText(), c.ipText);
        EXPECT_EQ(got.value().partner.port, c.port);
        EXPECT_EQ(got.value().sessionId, c.id);
        auto viaReply = parseServerReply("OPPADDR " + std::string{c.text});
        ASSERT_TRUE(viaReply);
        EXPECT_EQ(std::get<partnerReply>(*viaReply).partner, got.value().partner);
    }
}

TEST(serverReply, refusesBrokenPartnerAddresses) {
    // The port must be plain digits from 1 to 65535, the id must not be empty, and the host must
    // be a bare numeric address: no brackets, no names.
    for (std::string_view text : {"192.0.2.10:5000", "192.0.2.10:5000:", "192.0.2.10:0:id", "192.0.2.10:65536:id",
                                  "192.0.2.10:+5:id", "[::1]:4000:id", "example.net:4000:id", ":4000:id", ""}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parsePartnerAddress(text).ok());
    }
}

}  // namespace
}  // namespace quon::client
