#include "SonvexAudio/StreamingRecognition/UnifiedBatchLayout.hpp"

#include <algorithm>

namespace sonvex {

std::int64_t UnifiedBatchLayout::windowSamples() const {
    return config.frameSamples * (blockSamples() / config.frameSamples);
}

std::int64_t UnifiedBatchLayout::overlapSamples() const {
    const std::int64_t overlap = std::min(windowSamples() / 2, 2 * config.sampleRate);
    return config.frameSamples * (overlap / config.frameSamples);
}

std::vector<std::int64_t> UnifiedBatchLayout::windowStarts(std::int64_t totalSamples) const {
    std::vector<std::int64_t> starts;
    if (totalSamples < 1) return starts;
    starts.push_back(0);
    const std::int64_t stride = strideSamples();
    const std::int64_t overlap = overlapSamples();
    // The stride is at least half a window, so the starts stay far from the
    // 64-bit limit for any recording held in memory.
    for (std::int64_t start = stride; start < totalSamples; start += stride) {
        if (start + overlap >= totalSamples) break;
        starts.push_back(start);
    }
    return starts;
}

}  // namespace sonvex
