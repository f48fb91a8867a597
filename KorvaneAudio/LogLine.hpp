#pragma once

#include <string_view>

namespace korvane {

/// One line on standard error, written in one call so that lines from
/// different threads never mix. Callable from any thread; a line that cannot
/// be written is lost.
void logLine(std::string_view text);

}  // namespace korvane
