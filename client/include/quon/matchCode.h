#pragma once

#include <string>
#include <string_view>

#include "quon/result.h"

namespace quon::client {

// The characters the server draws match codes from: no 0/O, 1/I/L, 5/S, 8/B, U.
constexpr std::string_view matchCodeAlphabet = "234679ACDEFGHJKMNPQRTVWXYZ";
constexpr std::size_t matchCodeLength = 6;

bool isMatchCode(std::string_view text);

// People read codes aloud and retype them: upper-case, drop spaces and dashes,
// then refuse anything the server could never have issued, so a typo fails
// here with a clear message instead of as NOKEY.
result<std::string> normalizeMatchCode(std::string_view typed);

}  // namespace quon::client
