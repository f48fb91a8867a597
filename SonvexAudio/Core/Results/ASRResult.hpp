#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace platform::json {
class Reader;
}

#include "SonvexAudio/Core/Results/ASRPerformanceMetrics.hpp"
#include "SonvexAudio/Core/Results/RescoringResult.hpp"
#include "SonvexAudio/Core/Results/TokenTiming.hpp"

namespace sonvex {

// The transcript of one piece of audio with its timings, confidence and the
// outcome of vocabulary boosting.
struct ASRResult {
    std::string text{};
    float confidence = 0;
    // Length of the transcribed audio in seconds.
    double duration = 0;
    // Wall-clock seconds the transcription took.
    double processingTime = 0;
    std::optional<std::vector<TokenTiming>> tokenTimings{};
    std::optional<ASRPerformanceMetrics> performanceMetrics{};
    std::optional<std::vector<std::string>> ctcDetectedTerms{};
    std::optional<std::vector<std::string>> ctcAppliedTerms{};
    std::optional<std::vector<RescoringResult>> ctcReplacements{};

    // Duration over processing time in single precision: +inf for an instant
    // run, NaN when the duration is zero too.
    float rtfx() const { return static_cast<float>(duration) / static_cast<float>(processingTime); }

    // A copy with the text and the three vocabulary fields replaced (absent
    // arguments clear the field); timings, confidence and metrics stay.
    ASRResult withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                            std::optional<std::vector<std::string>> applied,
                            std::optional<std::vector<RescoringResult>> replacements) const;

    // JSON under the field names. Absent optionals are left out; when read,
    // a missing or null optional is absent and the other four are required.
    nlohmann::json toJson() const;
    static ASRResult fromJson(const platform::json::Reader& reader);

    bool operator==(const ASRResult&) const = default;
};

}  // namespace sonvex
