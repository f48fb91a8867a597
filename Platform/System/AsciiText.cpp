/*
 * ASCII-only case folding, whitespace trimming and case-insensitive comparison, all built on the
 * one byte mapping lower(), so bytes outside A-Z, UTF-8 included, stay as they are.
 */
#include "Platform/System/AsciiText.hpp"

#include <algorithm>

namespace platform {
namespace {

// Only A-Z change: 'Q' becomes 'q', while '1' or any byte above 127 comes back unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string lowercased(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), lower);
    return result;
}

// The result is a narrower view into the caller's text and must not outlive it; text made only of
// spaces gives an empty view.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isAsciiSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isAsciiSpace(text.back())) text.remove_suffix(1);
    return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal with three iterators reads b for a.size()
    // elements.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace platform
