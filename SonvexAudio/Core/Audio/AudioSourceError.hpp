#pragma once

#include <stdexcept>
#include <string>

namespace sonvex {

/// Failure of the sample-source factory. Its one case, processingFailed,
/// carries a text; what() is "Processing failed: " followed by that text.
class AudioSourceError : public std::runtime_error {
public:
    static AudioSourceError processingFailed(std::string detail) { return AudioSourceError(std::move(detail)); }

    const std::string& detail() const { return detail_; }

private:
    explicit AudioSourceError(std::string detail)
        : std::runtime_error("Processing failed: " + detail), detail_(std::move(detail)) {}

    std::string detail_;
};

}  // namespace sonvex
