/*
 * Reads single probabilities out of a chunk's finalized and tentative frame-major arrays. Both
 * accessors share one helper that returns 0 for any position it cannot read.
 */
#include "SonvexAudio/StreamingDiarization/DiarizerChunkResult.hpp"

namespace sonvex {
namespace {

float lookup(const std::vector<float>& values, std::int64_t frameCount, std::int64_t speaker, std::int64_t frame,
             std::int64_t numSpeakers) {
    // Positions past the stated frame count or the slot count read as 0.
    if (frame >= frameCount || speaker >= numSpeakers) return 0;
    if (frame < 0 || speaker < 0 || numSpeakers <= 0) return 0;
    std::int64_t index = 0;
    // Example: frame 2, speaker 1 with 3 slots gives index 2 × 3 + 1 = 7. Overflow in either step
    // returns 0 instead of a wrapped index.
    if (__builtin_mul_overflow(frame, numSpeakers, &index) || __builtin_add_overflow(index, speaker, &index)) {
        return 0;
    }
    // The counts are stored unchecked, so the index is also checked against the real array size.
    if (index >= static_cast<std::int64_t>(values.size())) return 0;
    return values[static_cast<std::size_t>(index)];
}

}  // namespace

DiarizerChunkResult::DiarizerChunkResult(std::int64_t startFrame_, std::vector<float> finalizedPredictions_,
                                         std::int64_t finalizedFrameCount_, std::vector<float> tentativePredictions_,
                                         std::int64_t tentativeFrameCount_)
    : finalizedPredictions(std::move(finalizedPredictions_)),
      finalizedFrameCount(finalizedFrameCount_),
      startFrame(startFrame_),
      tentativePredictions(std::move(tentativePredictions_)),
      tentativeFrameCount(tentativeFrameCount_) {}

float DiarizerChunkResult::probability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const {
    return lookup(finalizedPredictions, finalizedFrameCount, speaker, frame, numSpeakers);
}

float DiarizerChunkResult::tentativeProbability(std::int64_t speaker, std::int64_t frame,
                                                std::int64_t numSpeakers) const {
    return lookup(tentativePredictions, tentativeFrameCount, speaker, frame, numSpeakers);
}

}  // namespace sonvex
