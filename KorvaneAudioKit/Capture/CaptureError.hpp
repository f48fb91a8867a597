#pragma once

#include <stdexcept>
#include <string>

namespace korvane {

/// Failure of the capture device, the audio path or the lane converter.
/// `what()` (also `description()`) is the text that log lines and
/// "CaptureFailed" details show.
class CaptureError : public std::runtime_error {
public:
    explicit CaptureError(const std::string& description) : std::runtime_error(description) {}

    std::string description() const { return what(); }
};

}  // namespace korvane
