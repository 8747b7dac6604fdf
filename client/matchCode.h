#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quon/result.h"
#include "quon/shareCode.h"
#include "common/wireWords.h"

namespace quon::client {

// The characters the server draws match codes from, and how many.
constexpr std::string_view matchCodeAlphabet = codeAlphabet;
constexpr std::size_t matchCodeLength = codeLength;

bool isMatchCode(std::string_view text);

// A code as people retype it, compacted: spaces, tabs and dashes dropped,
// letters upper-cased.
std::string compactTypedCode(std::string_view typed);
// The error for a compacted code with a character no code has; nullopt when
// it has none. It names that character only, never the code.
std::optional<failure> outsideAlphabet(std::string_view compacted);

// A pool's share code leads with 1 to 3 characters that number its
// instance, the alphabet's first character being the zero digit.
constexpr std::size_t longestInstancePart = 3;
constexpr std::size_t shortestPoolCode = 1 + matchCodeLength + shareSecretLength;
constexpr std::size_t longestPoolCode = longestInstancePart + matchCodeLength + shareSecretLength;
// The instance a compacted code of a pool's length names; nullopt for any
// other length.
std::optional<std::size_t> poolInstanceOf(std::string_view compacted);

// People read codes aloud and retype them: upper-case, drop spaces and dashes,
// then refuse anything the server could never have issued, so a typo fails
// here with a clear message instead of as NOKEY.
result<std::string> normalizeMatchCode(std::string_view typed);

}  // namespace quon::client
