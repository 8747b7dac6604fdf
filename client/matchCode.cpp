/*
 * Turns typed codes into one canonical form and checks them against the code alphabet. Lookups are
 * exact, so text goes through compactTypedCode first; outsideAlphabet and poolInstanceOf expect
 * its output, while normalizeMatchCode does both steps for a bare match code.
 */
#include "client/matchCode.h"

namespace quon::client {

bool isMatchCode(std::string_view text) {
    if (text.size() != matchCodeLength) return false;
    for (char c : text) {
        if (matchCodeAlphabet.find(c) == std::string_view::npos) return false;
    }
    return true;
}

// Characters other than separators and a to z pass through unchanged, for a later check to refuse.
std::string compactTypedCode(std::string_view typed) {
    std::string code;
    code.reserve(typed.size());  // it may hold a secret: growing would free a copy unwiped
    for (char c : typed) {
        if (c == ' ' || c == '-' || c == '\t') continue;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        code.push_back(c);
    }
    return code;
}

std::optional<failure> outsideAlphabet(std::string_view compacted) {
    for (char c : compacted) {
        if (matchCodeAlphabet.find(c) == std::string_view::npos) {
            return failure{"the share code has \"" + std::string(1, c) + "\", which no code contains (codes use " +
                               std::string{matchCodeAlphabet} + ")",
                           errorKind::badInput};
        }
    }
    return std::nullopt;
}

// Reads the leading part as a base-26 number: digits 1, 0, 3 give (1 * 26 + 0) * 26 + 3 = 679. The
// map's size is unknown here, so the caller must check the range.
std::optional<std::size_t> poolInstanceOf(std::string_view compacted) {
    if (compacted.size() < shortestPoolCode || compacted.size() > longestPoolCode) return std::nullopt;
    std::size_t index = 0;
    // What remains is 1 to 3 characters; the 14 after them are not examined.
    for (char c : compacted.substr(0, compacted.size() - matchCodeLength - shareSecretLength)) {
        auto digit = matchCodeAlphabet.find(c);
        if (digit == std::string_view::npos) return std::nullopt;
        index = index * matchCodeAlphabet.size() + digit;
    }
    return index;
}

result<std::string> normalizeMatchCode(std::string_view typed) {
    std::string code = compactTypedCode(typed);
    // Length is tested after compaction, so separators do not count. Both errors quote the typed
    // text, unlike outsideAlphabet's.
    if (code.size() != matchCodeLength) {
        return failure{"match code \"" + std::string{typed} + "\" must have 6 characters", errorKind::badInput};
    }
    for (char c : code) {
        if (matchCodeAlphabet.find(c) == std::string_view::npos) {
            return failure{"match code \"" + std::string{typed} + "\" has \"" + std::string(1, c) +
                           "\", which no code contains (codes use " + std::string{matchCodeAlphabet} + ")",
                           errorKind::badInput};
        }
    }
    return code;
}

}  // namespace quon::client
