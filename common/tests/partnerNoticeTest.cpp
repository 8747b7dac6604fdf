/*
 * Tests the partner notice, the text by which the server tells a peer its partner's address, port
 * and session identifier. Writer and parser are checked against each other and against fixed
 * texts, so a change to both sides at once still shows. The parser is given what follows the
 * prefix, and a separate table lists texts it must refuse.
 */
#include "common/partnerNotice.h"

#include <gtest/gtest.h>

#include "common/wireWords.h"

namespace quon {
namespace {

// Only for valid addresses, as the result is taken without a check.
peerAddress at(std::string_view ip, std::int64_t port) { return peerAddress::fromIpText(ip, port).value(); }

// What the server writes, the peer reads back: address, port and identifier.
TEST(partnerNotice, writtenThenParsedGivesTheSameAddressAndIdentifier) {
    // The address brings its own colons, so the port and identifier are the last two fields:
    // 2001:db8::1:0:0:1:443:9-9999 ends in port 443 and identifier 9-9999. That case also shows
    // lower case and, of two equally long zero runs, the first one shortened.
    struct {
        peerAddress partner;
        std::string_view id, datagram;
    } cases[] = {
        {at("192.0.2.10", 5000), "1767225600-0042", "OPPADDR 192.0.2.10:5000:1767225600-0042"},
        {at("::ffff:192.0.2.10", 1), "1-0000", "OPPADDR 192.0.2.10:1:1-0000"},  // mapped: dotted decimal
        {at("::1", 4000), "1767225600-0042", "OPPADDR ::1:4000:1767225600-0042"},
        {at("2001:db8::1", 65535), "x", "OPPADDR 2001:db8::1:65535:x"},
        {at("2001:DB8:0:0:1:0:0:1", 443), "9-9999", "OPPADDR 2001:db8::1:0:0:1:443:9-9999"},
        {at("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535), "1767225600-0001",
         "OPPADDR ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff:65535:1767225600-0001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.datagram);
        auto written = writePartnerNotice(c.partner, c.id);
        EXPECT_EQ(written, c.datagram);
        // Asserted, because the substr below would otherwise cut at the wrong place.
        ASSERT_TRUE(written.starts_with(partnerNoticePrefix));
        auto parsed = parsePartnerNotice(std::string_view{written}.substr(partnerNoticePrefix.size()));
        // Stops here on a refusal, since value() needs a parsed notice.
        ASSERT_TRUE(parsed.ok()) << parsed.error().text;
        EXPECT_EQ(parsed.value().partner, c.partner);
        EXPECT_EQ(parsed.value().sessionId, c.id);
    }
}

// The zone is never written: a link-local partner comes back without it.
TEST(partnerNotice, aZoneIsNotWrittenAndDoesNotComeBack) {
    // The zone is set by hand because the text form takes none.
    auto linkLocal = at("fe80::1", 7000);
    linkLocal.zone = 3;
    auto written = writePartnerNotice(linkLocal, "1-0001");
    EXPECT_EQ(written, "OPPADDR fe80::1:7000:1-0001");
    auto parsed = parsePartnerNotice(std::string_view{written}.substr(partnerNoticePrefix.size()));
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed.value().partner.zone, 0u);
    // Plain equality would fail here, 3 against 0; sameEndpoint compares without the zone.
    EXPECT_TRUE(sameEndpoint(parsed.value().partner, linkLocal));
}

// Each text stands where the prefix has already been removed, and most differ from a valid notice
// in one detail, so that a refusal points to one rule.
TEST(partnerNotice, parserRefusesWhatTheServerNeverWrites) {
    for (std::string_view text : {
             "",
             ":",
             "::",
             "192.0.2.10",
             "192.0.2.10:5000",        // no identifier
             "192.0.2.10:5000:",       // empty identifier
             "192.0.2.10:0:id",        // port 0
             "192.0.2.10:65536:id",    // beyond 16 bits
             "192.0.2.10:99999999999999999999:id",
             "192.0.2.10:+5:id",       // the server writes no sign
             "192.0.2.10:-5:id",
             "192.0.2.10: 5:id",
             "192.0.2.10::id",         // empty port
             "[::1]:4000:id",          // no brackets
             "fe80::1%1:4000:id",      // no zone
             "example.net:4000:id",    // no names
             "192.0.2.010:4000:id",    // no leading zeros
             ":4000:id",               // no IP
         }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parsePartnerNotice(text).ok());
    }
}

}  // namespace
}  // namespace quon
