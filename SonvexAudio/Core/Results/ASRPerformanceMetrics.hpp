#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace platform::json {
class Reader;
}

namespace sonvex {

// Optional per-run timing figures a caller can attach to an ASRResult; the
// SDK's own recognisers leave them absent.
struct ASRPerformanceMetrics {
    double preprocessorTime = 0;     // seconds
    double encoderTime = 0;          // seconds
    double decoderTime = 0;          // seconds
    double totalProcessingTime = 0;  // seconds
    float rtfx = 0;                  // times faster than real time
    float peakMemoryMB = 0;
    std::optional<float> gpuUtilization{};  // percent

    // Eight lines ("Performance Metrics:", then one per figure), no final
    // line feed.
    std::string summary() const;

    // JSON under the field names; gpuUtilization is left out when absent and
    // may be missing or null when read.
    nlohmann::json toJson() const;
    static ASRPerformanceMetrics fromJson(const platform::json::Reader& reader);

    bool operator==(const ASRPerformanceMetrics&) const = default;
};

}  // namespace sonvex
