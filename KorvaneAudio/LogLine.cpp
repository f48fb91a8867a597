#include "KorvaneAudio/LogLine.hpp"

#include "Platform/Log/LogSink.hpp"

namespace korvane {

void logLine(std::string_view text) {
    // Nowhere is left to report a failing standard error.
    (void)platform::writeStandardErrorLine(text);
}

}  // namespace korvane
