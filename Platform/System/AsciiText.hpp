#pragma once

#include <string>
#include <string_view>

// Text helpers for protocol words, header values, file names and bundle
// identifiers: ASCII only, whatever the process locale, so that other bytes
// (UTF-8 included) pass through unchanged.
namespace platform {

/// The text with A-Z turned into a-z.
std::string lowercased(std::string_view text);

/// Space, tab, line feed, carriage return, vertical tab or form feed.
bool isAsciiSpace(char c);

/// The text without leading and trailing spaces, tabs, line feeds, carriage
/// returns, vertical tabs and form feeds.
std::string_view trimmed(std::string_view text);

/// Whether the texts are equal once A-Z count as a-z.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace platform
