#pragma once

#include <cstdint>
#include <string>

#include "SonvexAudio/Core/System/FieldText.hpp"

namespace sonvex {

// Settings of a model download, passed through every loader unchanged.
struct DownloadConfig {
    // Time-out of each file request, in seconds.
    double timeout = 1800;
    // Fewest new bytes per stall window; below 1 the stall watchdog is off.
    std::int64_t minStallBytes = 1048576;
    // Period of the stall watchdog in seconds; 0 or less turns it off.
    double stallWindow = 120;
    // Files fetched at once by the subdirectory download.
    int maxConcurrentFiles = 4;

    static DownloadConfig defaultConfig() { return {}; }

    // Every field on one line, for logs.
    std::string toString() const {
        return FieldText("DownloadConfig")
            .field("timeout", timeout)
            .field("minStallBytes", minStallBytes)
            .field("stallWindow", stallWindow)
            .field("maxConcurrentFiles", maxConcurrentFiles)
            .str();
    }

    bool operator==(const DownloadConfig&) const = default;
};

}  // namespace sonvex
