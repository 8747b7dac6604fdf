/*
 * Pins down the text rules of the relay protocol: trimming, splitting commands, parsing numbers,
 * printing addresses, packing them into hex keys and escaping text for the log. Most tests run a
 * table of inputs and expected results, with the input as trace so that a failure names its row.
 * Three helpers build the inputs: one hex-encodes text, one makes an address from eight IPv6
 * groups and one encodes a code point. The key tests check packing against literal keys first and
 * only then round trips, so that matching mistakes in packing and unpacking cannot cancel each
 * other out.
 */
#include "relay/protocol.h"

#include <gtest/gtest.h>

#include <vector>

#include "relay/relayServer.h"

namespace quon {
namespace {

// Gives two lower-case digits per byte, the form packAddr writes, so tests can state a key by its
// readable text.
std::string hex(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: where char is signed, a byte such as 0xC2 would be negative and
    // index before the digit table.
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Takes exactly eight groups, since the loop reads all eight without checking the vector's size.
// Each is stored high byte first: 0x2001 becomes 20 01. The zone keeps its default.
peerAddress v6(std::vector<unsigned> groups, std::int64_t port = 0) {
    peerAddress address;
    for (std::size_t i = 0; i < 8; ++i) {
        address.ip[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
        address.ip[2 * i + 1] = static_cast<std::uint8_t>(groups[i]);
    }
    address.port = port;
    return address;
}

// Picks the length by range and spreads the bits over the bytes, six to each continuation byte:
// U+2003 becomes E2 80 83. It does not reject surrogates or values beyond U+10FFFF, so callers
// must stay clear of them.
std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

TEST(trimWhiteSpace, trimsExactlyTheUnicodeWhiteSpaceCharacters) {
    const std::vector<char32_t> whiteSpace = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                              0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                              0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                              0x2029, 0x202F, 0x205F, 0x3000};
    // Every code point: alone it trims to nothing exactly when it is white space,
    // at either end of a word, and never inside one.
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        // Surrogates have no valid UTF-8 form, so the expectation for single characters does not
        // apply to them.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        bool expected = std::find(whiteSpace.begin(), whiteSpace.end(), c) != whiteSpace.end();
        auto encoded = utf8(c);
        // Reports only mismatches, with the code point in hex, because the loop passes over a
        // million values and the trimmed text alone would not identify the culprit.
        if (trimWhiteSpace(encoded).empty() != expected) ADD_FAILURE() << "code point " << std::hex << static_cast<std::uint32_t>(c);
        if (!expected) continue;
        EXPECT_EQ(trimWhiteSpace(encoded + "x" + encoded), "x");
        auto inner = "x" + encoded + "y";
        EXPECT_EQ(trimWhiteSpace(inner), inner);
    }
}

// Trimming works on whole, valid sequences from both ends and leaves the rest byte for byte. In
// the row with the stray lead, the back loses the space and then C2 85, the front loses its space,
// and the remaining C2 is no character, so it stays.
TEST(trimWhiteSpace, bytesThatAreNotValidUtf8StopTheTrimming) {
    struct {
        std::string_view text, trimmed;
    } cases[] = {
        {"\x85", "\x85"},                              // U+0085's code as a lone byte
        {"\xA0 host", "\xA0 host"},                    // U+00A0's code as a lone byte
        {" \xC2", "\xC2"},                             // truncated sequence
        {"\xC0\xA0x", "\xC0\xA0x"},                    // overlong space
        {"\xE2\x80", "\xE2\x80"},                      // two thirds of U+2000
        {" \xC2\xC2\x85 ", "\xC2"},                    // stray lead before a real U+0085
        {"\xE2\x80\x8B", "\xE2\x80\x8B"},              // zero width space is no white space
        {"\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},            // nor is U+180E
        {"\t\n\v\f\r host \r\n", "host"},
        {"", ""},
        {" \t ", ""},
        {"\xC2\x85\xC2\xA0\xE3\x80\x80RPING\xE2\x80\xA9", "RPING"},
    };
    for (const auto& c : cases) {
        // Traced as hex because many of these inputs are not valid UTF-8 and would be unreadable
        // in the output.
        SCOPED_TRACE(hex(c.text));
        EXPECT_EQ(trimWhiteSpace(c.text), c.trimmed);
    }
}

// The first space is looked for in the whole text before any bar counts. Exactly one separator is
// dropped and the rest is passed on untouched, so "RPING  42" keeps one leading space in its
// argument. With no separator the whole text is the word.
TEST(parseCommand, cutsAtFirstSpaceElseFirstBar) {
    struct {
        std::string_view text, word, argument;
    } cases[] = {
        {"host", "host", ""},
        {"host anything", "host", "anything"},
        {"host|x", "host", "x"},
        {"RPING  42", "RPING", " 42"},        // second space is argument
        {"RPING a b", "RPING", "a b"},
        {"join|AB C", "join|AB", "C"},        // any space beats a bar
        {"join|A|B", "join", "A|B"},
        {"host\tx", "host\tx", ""},           // a tab separates nothing
        {"", "", ""},
        {" ", "", ""},
        {"|", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto [word, argument] = relayServer::parseCommand(c.text);
        EXPECT_EQ(word, c.word);
        EXPECT_EQ(argument, c.argument);
    }
}

// The limit is on the value, not on the number of digits, so long runs of leading zeros pass.
// INT64_MIN has to parse although its magnitude is one more than INT64_MAX, so building the
// positive number first and negating it would overflow.
TEST(parseDecimal, signDigitsAndSixtyFourBitRangeOnly) {
    struct {
        std::string_view text;
        std::optional<std::int64_t> value;
    } cases[] = {
        {"8000", 8000},
        {"+8000", 8000},
        {"008000", 8000},
        {"0000000000000000000008000", 8000},
        {"-5", -5},
        {"0", 0},
        {"-0", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-5", std::nullopt},
        {"++5", std::nullopt},
        {" 8000", std::nullopt},
        {"8000 ", std::nullopt},
        {"8k", std::nullopt},
        {"0x1F40", std::nullopt},
        {"8_000", std::nullopt},
        {"8,000", std::nullopt},
        {"\xd9\xa8", std::nullopt},  // a non-ASCII digit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Compares optionals, so a refused text and a parsed 0 stay distinct.
        EXPECT_EQ(parseDecimal(c.text), c.value);
    }
}

// Groups lose their leading zeros (0x0EF0 prints as ef0) and the longest run of two or more zero
// groups becomes "::". Dotted form needs five zero groups followed by ffff; the compatible and
// translated rows each miss that pattern by their fifth or sixth group and print as plain IPv6.
TEST(ipText, dottedDecimalForIPv4AndRfc5952ForIPv6) {
    struct {
        peerAddress address;
        std::string_view text;
    } cases[] = {
        {peerAddress::fromIPv4({192, 0, 2, 10}, 0), "192.0.2.10"},
        {peerAddress::fromIPv4({0, 0, 0, 0}, 0), "0.0.0.0"},
        {peerAddress::fromIPv4({255, 255, 255, 255}, 0), "255.255.255.255"},
        {peerAddress::fromIPv4({10, 0, 100, 9}, 0), "10.0.100.9"},
        {v6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
        {v6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
        {v6({1, 0, 0, 0, 0, 0, 0, 0}), "1::"},
        {v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), "2001:db8::1"},
        {v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},       // leftmost of equal runs
        {v6({0x2001, 0, 0, 1, 0, 0, 0, 1}), "2001:0:0:1::1"},               // longest run wins
        {v6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},     // one zero group stays
        {v6({1, 2, 3, 4, 5, 6, 7, 0}), "1:2:3:4:5:6:7:0"},
        {v6({0, 1, 2, 3, 4, 5, 6, 7}), "0:1:2:3:4:5:6:7"},
        {v6({1, 0, 0, 2, 0, 0, 0, 3}), "1:0:0:2::3"},
        {v6({0, 0, 1, 0, 0, 0, 0, 0}), "0:0:1::"},
        {v6({0xABCD, 0x0EF0, 0x00a0, 0x000b, 0, 0, 0, 0}), "abcd:ef0:a0:b::"},
        {v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), "fe80::1"},
        {v6({0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}), "1.2.3.4"},           // mapped
        {v6({0, 0, 0, 0, 0, 0, 0x0102, 0x0304}), "::102:304"},              // compatible: not mapped
        {v6({0, 0, 0, 0, 0xffff, 0, 0x0102, 0x0304}), "::ffff:0:102:304"},   // translated: not mapped
        {v6({0, 0, 0, 0, 0, 0, 0, 0xffff}), "::ffff"},
        {v6({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}),
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ipText(c.address), c.text);
    }
}

TEST(addressText, bracketsIPv6AndNamesTheZone) {
    auto linkLocal = v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 5000);
    // The expected "%lo" comes from looking up this index's name, so the row relies on interface 1
    // being called lo, as on Linux.
    linkLocal.zone = 1;  // the loopback interface's index
    struct {
        peerAddress address;
        std::string_view text;
    } cases[] = {
        {peerAddress::fromIPv4({192, 0, 2, 10}, 5000), "192.0.2.10:5000"},
        {v6({0, 0, 0, 0, 0, 0, 0, 1}, 9000), "[::1]:9000"},
        {linkLocal, "[fe80::1%lo]:5000"},
    };
    for (const auto& c : cases) EXPECT_EQ(addressText(c.address), c.text);
}

// The key is the hex of the text "ip|port": in the first row 31 39 32 is "192", 2e the dot, 7c the
// bar and 35303030 is "5000".
TEST(packAddr, encodesIPTextBarAndPortInLowerCaseHex) {
    auto zoned = v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 5000);
    zoned.zone = 3;
    struct {
        peerAddress address;
        std::string key;
    } cases[] = {
        {peerAddress::fromIPv4({192, 0, 2, 10}, 5000), "3139322e302e322e31307c35303030"},
        {v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, 5000), "323030313a6462383a3a317c35303030"},
        {v6({0, 0, 0, 0, 0, 0, 0, 1}, 1), "3a3a317c31"},
        {zoned, hex("fe80::1|5000")},  // the zone is not part of the key
    };
    for (const auto& c : cases) EXPECT_EQ(relayServer::packAddr(c.address).view(), c.key);

    // Eight full groups take 32 digits and 7 colons, and the bar and a five-digit port add 6, so
    // 45 characters become 90 hex digits. The constant must match this longest key for a port up
    // to 65535.
    auto widest = relayServer::packAddr(
        v6({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}, 65535));
    EXPECT_EQ(widest.view().size(), maxAddressKeyLength);
}

// Only a decoded key carries such ports; they must come back unchanged, and
// the most negative one must not overflow on the way (UBSan catches that).
TEST(packAddr, writesAnyDecodedPortWithItsSignAndRoundTrips) {
    struct {
        std::int64_t port;
        std::string text;
    } cases[] = {
        {-1, "192.0.2.10|-1"},
        {INT64_MIN, "192.0.2.10|-9223372036854775808"},
        {INT64_MAX, "192.0.2.10|9223372036854775807"},
        {70000, "192.0.2.10|70000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto key = relayServer::packAddr(peerAddress::fromIPv4({192, 0, 2, 10}, c.port));
        EXPECT_EQ(key.view(), hex(c.text));
        auto back = relayServer::unpackAddr(key);
        // Must be an ASSERT: the next line reads the value, which exists only on success.
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(back.value().port, c.port);
    }
}

TEST(unpackAddr, decodesKeysInEitherCaseToTheMappedForm) {
    auto address = relayServer::unpackAddr("3139322e302e322e31307c35303030");
    ASSERT_TRUE(address.ok());
    EXPECT_EQ(address.value(), peerAddress::fromIPv4({192, 0, 2, 10}, 5000));
    // Only the letters differ, in the bytes for the dots (2E) and the bar (7C); the decoded
    // address must be the same.
    auto upper = relayServer::unpackAddr("3139322E302E322E31307C35303030");
    ASSERT_TRUE(upper.ok());
    EXPECT_EQ(upper.value(), address.value());

    auto zoneless = relayServer::unpackAddr(hex("fe80::1|5000"));
    ASSERT_TRUE(zoneless.ok());
    // Equality here covers a key that carries no zone: the result has to equal an address whose
    // zone was never set.
    EXPECT_EQ(zoneless.value(), v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 5000));
}

// Decoding the hex comes first, then splitting at the bar, then the port, then the IP. The "g0"
// row has no bar either, yet reports the bad byte, and "x|y" reports the port. Exactly one bar is
// required, so none or two give the packed error.
TEST(unpackAddr, testsInOrderAndFailsWithTheFirstError) {
    const std::string badHex = "invalid hex byte", oddHex = "odd length hex text",
                      badPort = "invalid port number", packed = "invalid packed address", ip = "invalid ip";
    struct {
        std::string key;
        std::string error;  // empty: success
        // Compared only in rows that expect success; failing rows leave it at 0.
        std::int64_t port = 0;
    } cases[] = {
        {"", packed},
        {"abc", oddHex},
        {"zz", badHex},
        {hex("1.2.3.4") + "g0", badHex},
        {hex("192.0.2.10"), packed},
        {hex("1.2.3.4|5|6"), packed},
        {hex("192.0.2.10|"), badPort},
        {hex("192.0.2.10|5000x"), badPort},
        {hex("192.0.2.10| 5000"), badPort},
        {hex("x|y"), badPort},  // the port is tested before the IP
        {hex("192.0.2.10|+5000"), "", 5000},
        {hex("192.0.2.10|05000"), "", 5000},
        {hex("192.0.2.10|70000"), "", 70000},  // no range test
        {hex("192.0.2.10|-1"), "", -1},
        {hex("192.0.2.010|5000"), ip},
        {hex("192.0.2|5000"), ip},
        {hex("192.0.2.256|5000"), ip},
        {hex("192.0.2.1.|5000"), ip},
        {hex("fe80::1%1|5000"), ip},
        {hex("fe80::1%eth0|5000"), ip},
        {hex("|5000"), ip},
        {hex("1::2::3|5000"), ip},
        {hex("1:2:3:4:5:6:7:8:9|5000"), ip},
        {hex("1:2:3:4:5:6:7:8::|5000"), ip},
        {hex("12345::|5000"), ip},
        {hex("1:2|5000"), ip},
        {hex(":1::|5000"), ip},
        {hex("1::|5000"), "", 5000},
        {hex("::|5000"), "", 5000},
        {hex("::FFFF:192.0.2.10|5000"), "", 5000},
        {hex("1:2:3:4:5:6:7::|5000"), "", 5000},
        {hex("::1.2.3.4|5000"), "", 5000},
        {hex("1:2:3:4:5:6:1.2.3.4|5000"), "", 5000},
        {hex("1:2:3:4:5:6:7:1.2.3.4|5000"), ip},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto address = relayServer::unpackAddr(c.key);
        if (c.error.empty()) {
            ASSERT_TRUE(address.ok()) << address.error().text;
            EXPECT_EQ(address.value().port, c.port);
            // Keys carry no zone, and the rows with "%" in the IP are refused, so a decoded
            // address has zone 0.
            EXPECT_EQ(address.value().zone, 0u);
        } else {
            ASSERT_FALSE(address.ok());
            EXPECT_EQ(address.error().text, c.error);
        }
    }
    // Reads the value without a check because the same key is a success row above, and a failed
    // ASSERT there would have left the test already.
    auto mapped = relayServer::unpackAddr(hex("::FFFF:192.0.2.10|5000"));
    EXPECT_EQ(ipText(mapped.value()), "192.0.2.10");
}

TEST(unpackAddr, roundTripsEveryKeyThatPackAddrMakes) {
    std::vector<peerAddress> addresses = {
        peerAddress::fromIPv4({0, 0, 0, 0}, 0),
        peerAddress::fromIPv4({255, 255, 255, 255}, 65535),
        peerAddress::fromIPv4({127, 0, 0, 1}, 9),
        v6({0, 0, 0, 0, 0, 0, 0, 0}, 1),
        v6({0, 0, 0, 0, 0, 0, 0x0102, 0x0304}, 80),
        v6({0, 0, 0, 0, 0xffff, 0, 0x0102, 0x0304}, 80),
        v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, 443),
        v6({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}, 65535),
    };
    // And a spread of groups with zero runs in every place.
    for (unsigned mask = 0; mask < 256; ++mask) {
        std::vector<unsigned> groups;
        // Each bit of mask decides whether its group is non-zero, so all 256 patterns of zero runs
        // occur. For mask 5, group 0 is 0x0005, group 2 is 0x2005 and the rest are 0. A set bit
        // never yields 0, as mask is then at least 1, and the largest value, 0x70ff, fits a group.
        for (unsigned i = 0; i < 8; ++i) groups.push_back(mask >> i & 1 ? 0x1000 * i + mask : 0);
        // The ports vary too and stay in range: 255 * 250 = 63750.
        addresses.push_back(v6(groups, mask * 250));
    }
    for (const auto& address : addresses) {
        auto key = relayServer::packAddr(address);
        auto back = relayServer::unpackAddr(key);
        ASSERT_TRUE(back.ok()) << key.view();
        EXPECT_EQ(back.value(), address);
        // Packing again must give the identical key, so an address has one spelling after a round
        // trip.
        EXPECT_EQ(relayServer::packAddr(back.value()).view(), key.view());
    }
}

// Valid UTF-8 passes whole unless it encodes a control character; otherwise each byte becomes its
// own \x escape, so C2 85 gives two. A newline must be escaped, or one input could add a line of
// its own to the log. Backslashes are doubled to keep literal text apart from escapes.
TEST(escapeForLog, keepsPrintableTextAndEscapesEverythingElse) {
    struct {
        // The row with the NUL byte gives its length, since a view made from the bare literal
        // would end at the NUL. The C1 row splits its literal because "31" would otherwise be read
        // as more digits of the hex escape.
        std::string_view text, logged;
    } cases[] = {
        {"ABC234", "ABC234"},
        {"", ""},
        {"a b|c~", "a b|c~"},
        {"x\n2026-01-01T00:00:00Z: forged", "x\\x0a2026-01-01T00:00:00Z: forged"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {std::string_view{"\0\x7f", 2}, "\\x00\\x7f"},
        {"back\\slash", "back\\\\slash"},
        {"\\x41", "\\\\x41"},  // cannot pass for an escape
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\xc2\x9b" "31m", "\\xc2\\x9b31m"},                // C1 control (CSI)
        {"\xc2\x85", "\\xc2\\x85"},
        {"\xc2\xa0", "\xc2\xa0"},                           // no-break space is printable
        {"\x9b", "\\x9b"},                                  // lone continuation byte
        {"\xc3", "\\xc3"},                                  // truncated
        {"\xc0\x80", "\\xc0\\x80"},                         // overlong
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                // surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},       // beyond U+10FFFF
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.text));
        EXPECT_EQ(escapeForLog(c.text), c.logged);
    }
}

}  // namespace
}  // namespace quon
