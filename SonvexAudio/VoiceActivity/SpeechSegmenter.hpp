#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "SonvexAudio/VoiceActivity/VadSegmentationConfig.hpp"

namespace sonvex {

// Turns the speech probabilities of consecutive 4096-sample chunks into
// padded speech segments: hysteresis between an onset and a lower offset,
// a minimum silence before a segment closes, a minimum speech length, a
// maximum length enforced by splitting at the best silence seen inside the
// segment, and padding that splits the gap between close segments in half.
// A pure computation; positions are samples at 16 kHz.
struct SpeechSegmenter {
    static constexpr std::int64_t chunkSize = 4096;

    struct Range {
        std::int64_t start = 0;
        std::int64_t end = 0;
        bool operator==(const Range&) const = default;
    };

    // The padded sample ranges, in order, each within [0, totalSamples] and
    // not empty. The configuration must be valid (see
    // VadSegmentationConfig::invalidField); no probabilities or totalSamples
    // below 1 give no ranges.
    static std::vector<Range> segment(std::span<const float> probabilities, std::int64_t totalSamples,
                                      const VadSegmentationConfig& config, float defaultThreshold);

    // The raw ranges before padding.
    static std::vector<Range> rawRanges(std::span<const float> probabilities, std::int64_t totalSamples,
                                        const VadSegmentationConfig& config, float defaultThreshold);
    // Pads raw ranges as segment() does.
    static std::vector<Range> padded(std::vector<Range> ranges, std::int64_t padding, std::int64_t totalSamples);
};

}  // namespace sonvex
