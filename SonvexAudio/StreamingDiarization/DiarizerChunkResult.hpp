#pragma once

#include <cstdint>
#include <vector>

namespace sonvex {

// One block of frame-major speaker probabilities (slot s of frame f at
// f × numSpeakers + s): `finalizedFrameCount` final frames from absolute
// frame `startFrame`, then `tentativeFrameCount` provisional frames that the
// next block replaces. The counts are stored as given, not checked against
// the arrays.
struct DiarizerChunkResult {
    DiarizerChunkResult(std::int64_t startFrame, std::vector<float> finalizedPredictions,
                        std::int64_t finalizedFrameCount, std::vector<float> tentativePredictions,
                        std::int64_t tentativeFrameCount);

    std::int64_t tentativeStartFrame() const { return startFrame + finalizedFrameCount; }

    // Slot `speaker` of finalized frame `frame` (relative to startFrame); 0
    // for a frame at or past finalizedFrameCount, a speaker at or past
    // numSpeakers, a negative argument or a position past the stored values.
    float probability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const;
    // The same over the tentative frames, frame relative to tentativeStartFrame.
    float tentativeProbability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const;

    std::vector<float> finalizedPredictions;
    std::int64_t finalizedFrameCount;
    std::int64_t startFrame;
    std::vector<float> tentativePredictions;
    std::int64_t tentativeFrameCount;
};

}  // namespace sonvex
