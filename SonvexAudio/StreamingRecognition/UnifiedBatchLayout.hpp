#pragma once

#include <cstdint>
#include <vector>

#include "SonvexAudio/StreamingRecognition/UnifiedConfig.hpp"

namespace sonvex {

// How the unified offline recogniser cuts a recording: windows of a whole
// number of encoder frames within 15 s, overlapping by 2 s (or by at most
// half a window), each given to the front end as one 15 s block.
struct UnifiedBatchLayout {
    UnifiedConfig config;

    // frameSamples × (15 s / frameSamples): 239360 samples at 16 kHz.
    std::int64_t windowSamples() const;
    // Whole frames of min(window / 2, 2 s): 32000 samples at 16 kHz.
    std::int64_t overlapSamples() const;
    std::int64_t strideSamples() const { return windowSamples() - overlapSamples(); }
    // 15 s of samples: the front end's fixed block.
    std::int64_t blockSamples() const { return config.offlineWindowSamples(); }

    // The first sample of every window, ascending. Window i covers
    // [start, min(start + windowSamples(), totalSamples)); a window that
    // would hold nothing but overlap is not made.
    std::vector<std::int64_t> windowStarts(std::int64_t totalSamples) const;
};

}  // namespace sonvex
