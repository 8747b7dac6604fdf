#pragma once

#include <cstddef>
#include <string_view>

// The words of the datagram protocol, for the server that answers them and
// the peer that sends and reads them. Every datagram stands alone: no
// terminator, no line feed, the lengths exact.
namespace quon {

// Requests: the word alone, or followed by " " (or, in a text without
// spaces, "|") and the argument. The comparison is exact, letter case included.
inline constexpr std::string_view hostWord = "host";
inline constexpr std::string_view joinWord = "join";
inline constexpr std::string_view rjoinWord = "rjoin";
inline constexpr std::string_view pingWord = "RPING";

// Answers. START and NOKEY stand alone; the others carry a tail after the
// separator that belongs to them.
inline constexpr std::string_view startWord = "START";
inline constexpr std::string_view unknownCodeWord = "NOKEY";
inline constexpr std::string_view pongPrefix = "RPONG ";             // then the ping's argument
inline constexpr std::string_view serverFullPrefix = "MAXCN:";       // then the session limit
inline constexpr std::string_view partnerNoticePrefix = "OPPADDR ";  // then ip:port:session id

// Match codes: six characters from this alphabet, which leaves out what is
// easily misread (0/O, 1/I/L, 5/S, 8/B, U).
inline constexpr std::string_view codeAlphabet = "234679ACDEFGHJKMNPQRTVWXYZ";
inline constexpr std::size_t codeLength = 6;

}  // namespace quon
