#pragma once

#include <string>
#include <string_view>

#include "quon/result.h"
#include "common/wireWords.h"

namespace quon::client {

// The characters the server draws match codes from, and how many.
constexpr std::string_view matchCodeAlphabet = codeAlphabet;
constexpr std::size_t matchCodeLength = codeLength;

bool isMatchCode(std::string_view text);

// People read codes aloud and retype them: upper-case, drop spaces and dashes,
// then refuse anything the server could never have issued, so a typo fails
// here with a clear message instead of as NOKEY.
result<std::string> normalizeMatchCode(std::string_view typed);

}  // namespace quon::client
